// Sound against picture in a desktop-with-sound recording: libVidrex.so
// (loaded by name in a child process, as the client loads it) and the ffmpeg
// command line (x11grab at 8 pictures a second and PulseAudio, scaled and
// encoded as the library does) record the same private Xvfb desktop and the
// monitor of the same sink at once, while a window lights up at the instants
// the sink plays a beep. Each file is read back: flash onsets from the
// pictures (the window's grey level tells the time since the flash), beep
// onsets from the sound, paired by their intervals, which differ on purpose.
// Per run: the offsets (beep - flash; negative when the sound is early), their
// median and largest size, and their drift (least squares over the run).
// Runs idle, then beside one busy loop per core.
//
// Needs a PulseAudio server (PULSE_SERVER); run beside one with
//   scripts/pulse.sh build-bench/bin/avsync_bench [--runs N] [--seconds S] [--load idle|busy|both]
// With AVSYNC_KEEP set the last run's files stay in the temporary folder;
// `avsync_bench --read FILE` prints one file's onsets.
#include <dlfcn.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "flash_beep.h"
#include "xvfb_server.h"

extern char** environ;

namespace {

constexpr const char* kScreen = "1920x1080x24";
constexpr double kScale = 960.0 / 1920;
constexpr int kDefaultRuns = 5;
constexpr int kDefaultSeconds = 60;
constexpr double kGoalOffset = 0.125;        // one picture at 8 a second
constexpr double kGoalDriftPerMinute = 0.001;

using recorderbench::Output;
using recorderbench::ProgramFolder;

// A child with its standard input and output on pipes when asked for.
struct Child {
    pid_t pid = -1;
    int input = -1;   // the child's standard input, written by us
    int output = -1;  // the child's standard output, read by us
};

Child Spawn(const std::vector<std::string>& args, bool pipes) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes && ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    Child child;
    if (::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) {
        ::close(in[0]);
        ::close(out[1]);
        child.input = in[1];
        child.output = out[0];
    }
    return child;
}

bool Ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Child mode: one recording through the library's exports, from its start
// (reported with a line on standard output) until standard input closes.
int RecordWithLibrary(const char* file, const char* device) {
    void* library = ::dlopen((ProgramFolder() + "libVidrex.so").c_str(), RTLD_NOW);
    if (library == nullptr) return 1;
    auto start = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(library, "StartMediaRecord"));
    auto stop = reinterpret_cast<void (*)(bool)>(::dlsym(library, "StopMediaRecord"));
    if (start == nullptr || stop == nullptr) return 1;
    const int result = start(file, device);
    if (result != 0) {
        std::fprintf(stderr, "StartMediaRecord gave %d\n", result);
        return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    stop(false);
    return 0;
}

std::vector<std::string> FfmpegCommand(const std::string& display, const std::string& device,
                                       const std::string& file) {
    return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
            "-thread_queue_size", "64", "-f", "x11grab", "-framerate", "8", "-i", display,
            "-thread_queue_size", "64", "-f", "pulse", "-i", device,
            "-map", "0:v", "-map", "1:a",
            "-vf", "scale=960:540:flags=sinc", "-pix_fmt", "yuv420p",
            "-c:v", "libx264", "-preset", "fast", "-tune", "zerolatency",
            "-b:v", "200k", "-bt", "300k", "-minrate", "100k", "-maxrate", "300k", "-bufsize", "300k",
            "-rc_init_occupancy", "450k", "-qmin", "15", "-qmax", "35", "-qdiff", "4", "-qcomp", "0",
            "-g", "200", "-bf", "0", "-me_range", "16",
            "-c:a", "aac", "-ac", "2", file};
}

struct RunFigures {
    size_t events = 0;
    testsupport::AvSync sync;
    std::string error;
};

struct Series {
    std::vector<double> medians, largest, drifts;
    size_t runs = 0, met = 0;
    void add(const RunFigures& r) {
        ++runs;
        if (!r.error.empty() || r.sync.pairs == 0) return;
        medians.push_back(r.sync.medianOffset * 1000);
        largest.push_back(r.sync.largestOffset * 1000);
        drifts.push_back(r.sync.driftPerMinute * 1000);
        if (r.sync.pairs == r.events && r.sync.largestOffset <= kGoalOffset &&
            std::fabs(r.sync.driftPerMinute) < kGoalDriftPerMinute) {
            ++met;
        }
    }
};

void PrintSpread(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("    %-30s none\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("    %-30s min %8.1f  median %8.1f  max %8.1f\n", what, v.front(), v[v.size() / 2], v.back());
}

// One recording by each recorder at once, with the stimulus running.
bool RecordBoth(const std::string& sink, const std::string& display, int seconds, const std::string& libraryFile,
                const std::string& commandFile, size_t* events) {
    std::filesystem::remove(libraryFile);
    std::filesystem::remove(commandFile);
    testsupport::FlashBeep stimulus;
    std::string error;
    if (!stimulus.open(sink, &error)) {
        std::fprintf(stderr, "stimulus: %s\n", error.c_str());
        return false;
    }
    const std::string device = sink + ".monitor";
    Child library = Spawn({ProgramFolder() + "avsync_bench", "--library-child", libraryFile, device}, true);
    Child command = Spawn(FfmpegCommand(display, device, commandFile), false);
    if (library.pid <= 0 || command.pid <= 0) {
        std::fprintf(stderr, "a recorder did not start\n");
        return false;
    }
    // Both record before the first event: the library says so, ffmpeg has
    // written its header once both inputs deliver.
    char line[16] = {};
    const bool libraryStarted = ::read(library.output, line, sizeof(line) - 1) > 0;
    bool commandStarted = false;
    for (int i = 0; i < 600 && !commandStarted; ++i) {
        std::error_code ec;
        commandStarted = std::filesystem::file_size(commandFile, ec) > 0 && !ec;
        if (!commandStarted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<double> schedule = testsupport::FlashBeepSchedule(1.0, seconds - 1.0);
    *events = schedule.size();
    bool played = libraryStarted && commandStarted && stimulus.play(schedule, &error);
    if (!played) std::fprintf(stderr, "run failed: %s\n", error.empty() ? "a recorder did not start" : error.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(library.input);
    ::kill(command.pid, SIGINT);
    const bool libraryEnded = Ended(library.pid);
    // ffmpeg ends an interrupted run with 255 after writing the trailer.
    int commandStatus = 0;
    const bool commandEnded = ::waitpid(command.pid, &commandStatus, 0) == command.pid && WIFEXITED(commandStatus);
    ::close(library.output);
    stimulus.close();
    if (!libraryEnded || !commandEnded) std::fprintf(stderr, "run failed: a recorder did not end cleanly\n");
    return played && libraryEnded && commandEnded;
}

RunFigures Measure(const std::string& file, size_t events) {
    RunFigures figures;
    figures.events = events;
    const testsupport::AvOnsets onsets = testsupport::ReadOnsets(file, kScale);
    figures.error = onsets.error;
    figures.sync = testsupport::PairOnsets(onsets);
    return figures;
}

void PrintRun(const char* recorder, const RunFigures& r) {
    if (!r.error.empty()) {
        std::printf("  %-8s %s\n", recorder, r.error.c_str());
        return;
    }
    double low = 0, high = 0;
    if (!r.sync.offsets.empty()) {
        low = *std::min_element(r.sync.offsets.begin(), r.sync.offsets.end());
        high = *std::max_element(r.sync.offsets.begin(), r.sync.offsets.end());
    }
    std::printf("  %-8s %2zu/%2zu paired  offset median %7.1f ms  [%7.1f, %7.1f]  largest |%6.1f|  "
                "drift %6.2f ms/min\n",
                recorder, r.sync.pairs, r.events, r.sync.medianOffset * 1000, low * 1000, high * 1000,
                r.sync.largestOffset * 1000, r.sync.driftPerMinute * 1000);
}

// The X server is part of the world the recorders observe, as the stimulus
// is: real-time where allowed, so the busy loops load the recorders and not
// the instants they record. The sound server is left as it is: run real-time
// it ends itself when a busy machine keeps it from sleeping for long.
bool GivePrecedence(pid_t pid) {
    sched_param param{};
    param.sched_priority = 10;
    return pid > 0 && ::sched_setscheduler(pid, SCHED_FIFO, &param) == 0;
}

std::vector<pid_t> StartBusyLoops() {
    std::vector<pid_t> loops;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) loops.push_back(pid);
    }
    return loops;
}

void StopBusyLoops(const std::vector<pid_t>& loops) {
    for (pid_t pid : loops) ::kill(pid, SIGKILL);
    for (pid_t pid : loops) ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--library-child") == 0) return RecordWithLibrary(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
        // The onsets of one recording, for a look at a run's file by hand.
        const testsupport::AvOnsets onsets = testsupport::ReadOnsets(argv[2], kScale);
        if (!onsets.error.empty()) std::printf("%s\n", onsets.error.c_str());
        for (double f : onsets.flashes) std::printf("flash %.4f\n", f);
        for (double b : onsets.beeps) std::printf("beep  %.4f\n", b);
        return onsets.error.empty() ? 0 : 1;
    }
    int runs = kDefaultRuns;
    int seconds = kDefaultSeconds;
    std::string load = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(5, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--load") == 0) load = argv[i + 1];
    }
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "needs a PulseAudio server: scripts/pulse.sh %s\n", argv[0]);
        return 2;
    }
    const std::string sink = Output("pactl get-default-sink");
    if (sink.empty()) {
        std::fprintf(stderr, "the PulseAudio server has no default sink\n");
        return 2;
    }
    testsupport::XvfbServer xvfb(kScreen);
    std::string error;
    if (!xvfb.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    const bool xPrecedes = GivePrecedence(xvfb.pid());
    // A textured desktop around the window.
    if (std::system("xsetroot -mod 16 16 -fg '#3060c0' -bg '#f0e0a0'") != 0) {
        std::fprintf(stderr, "xsetroot failed\n");
        return 1;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("avsync-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string libraryFile = (folder / "library.mp4").string();
    const std::string commandFile = (folder / "ffmpeg.mp4").string();
    std::printf("desktop %s on %s, sound %s.monitor, %d s per recording, %d runs per load; offsets are\n"
                "beep - flash (negative: sound early); goal |offset| <= %.0f ms, |drift| < %.0f ms/min\n",
                kScreen, xvfb.display().c_str(), sink.c_str(), seconds, runs, kGoalOffset * 1000,
                kGoalDriftPerMinute * 1000);
    std::printf("real-time priority: X server %s\n", xPrecedes ? "yes" : "no");

    int status = 0;
    for (const char* condition : {"idle", "busy"}) {
        if (load != "both" && load != condition) continue;
        const bool busy = std::strcmp(condition, "busy") == 0;
        std::printf("%s%s\n", condition, busy ? " (one busy loop per core)" : "");
        Series library, command;
        const std::vector<pid_t> loops = busy ? StartBusyLoops() : std::vector<pid_t>{};
        for (int run = 0; run < runs; ++run) {
            size_t events = 0;
            if (!RecordBoth(sink, xvfb.display(), seconds, libraryFile, commandFile, &events)) {
                status = 1;
                continue;
            }
            std::printf(" run %d\n", run + 1);
            const RunFigures l = Measure(libraryFile, events);
            const RunFigures c = Measure(commandFile, events);
            PrintRun("library", l);
            PrintRun("ffmpeg", c);
            std::fflush(stdout);
            library.add(l);
            command.add(c);
        }
        StopBusyLoops(loops);
        const std::pair<const char*, Series*> both[] = {{"library", &library}, {"ffmpeg", &command}};
        for (const auto& [name, series] : both) {
            std::printf("  %s, %s: goal met in %zu of %zu runs\n", condition, name, series->met, series->runs);
            PrintSpread("median offset per run, ms", series->medians);
            PrintSpread("largest |offset| per run, ms", series->largest);
            PrintSpread("drift per run, ms/min", series->drifts);
        }
    }
    if (std::getenv("AVSYNC_KEEP") == nullptr) std::filesystem::remove_all(folder);
    return status;
}
