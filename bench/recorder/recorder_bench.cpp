// CPU time of recording the desktop with sound: libVidrex.so (loaded by name
// in a child process, as the client loads it) against the ffmpeg command line
// doing the same capture (x11grab at 8 pictures a second, PulseAudio), scaling
// (960x540 with the sinc filter) and encoding (libx264 fast/zerolatency with
// the recorder's rate settings, AAC). The scaling runs in one thread on both
// sides (the command line's filters would otherwise take a thread per core);
// the encoders take x264's own thread count on both. Runs alternate in order; each
// figure is the child process's user + system time. Goal: the library at most
// 1.1x the command line. Also prints the start offset between the first audio
// and the first video packet of each file (ffprobe), and the pictures each
// command line run grabbed and scaled (its progress report): it writes 8 a
// second but repeats its first picture over the sound its input hands over
// from before the start, and repeats and leaves out others against its frame
// grid, so it scales fewer pictures than the library, which scales every one.
//
// Needs a PulseAudio server (PULSE_SERVER); run beside one with
//   scripts/pulse.sh build-bench/bin/recorder_bench [--runs N] [--seconds S] [--peer-against-itself]
// --peer-against-itself runs the command line in the library's place too: its
// per-run ratios are what the machine alone gives two identical recordings.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "xvfb_server.h"

extern char** environ;

namespace {

constexpr const char* kScreen = "1920x1080x24";
constexpr int kDefaultRuns = 5;
constexpr int kDefaultSeconds = 60;
constexpr int kToneHz = 440;
constexpr double kGoalRatio = 1.1;

using recorderbench::Output;
using recorderbench::ProgramFolder;

pid_t Spawn(const std::vector<std::string>& args, bool quiet, bool ownGroup = false) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a child to its end; its user + system CPU seconds, or -1.
double CpuSecondsOf(const std::vector<std::string>& args) {
    const pid_t pid = Spawn(args, true);
    if (pid <= 0) return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Child mode: one recording through the library's exports.
int RecordWithLibrary(const char* file, const char* device, int seconds) {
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
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop(false);
    return 0;
}

std::vector<std::string> FfmpegCommand(const std::string& display, const std::string& device, int seconds,
                                       const std::string& file) {
    return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-progress", file + ".progress",
            "-f", "x11grab", "-framerate", "8", "-i", display,
            "-f", "pulse", "-i", device,
            "-map", "0:v", "-map", "1:a", "-filter_threads", "1",
            "-vf", "scale=960:540:flags=sinc", "-pix_fmt", "yuv420p",
            "-c:v", "libx264", "-preset", "fast", "-tune", "zerolatency",
            "-b:v", "200k", "-bt", "300k", "-minrate", "100k", "-maxrate", "300k", "-bufsize", "300k",
            "-rc_init_occupancy", "450k", "-qmin", "15", "-qmax", "35", "-qdiff", "4", "-qcomp", "0",
            "-g", "200", "-bf", "0", "-me_range", "16",
            "-c:a", "aac", "-ac", "2",
            "-t", std::to_string(seconds), file};
}

// The pictures a command line run grabbed and scaled, from its last progress
// report: the frames it wrote, less those it repeated to keep its frame rate,
// plus those it left out; -1 when there is no report.
int PicturesScaledBy(const std::string& file) {
    FILE* progress = std::fopen((file + ".progress").c_str(), "r");
    if (progress == nullptr) return -1;
    long frames = -1, repeated = 0, dropped = 0;
    char line[256];
    while (std::fgets(line, sizeof line, progress) != nullptr) {
        std::sscanf(line, "frame=%ld", &frames);
        std::sscanf(line, "dup_frames=%ld", &repeated);
        std::sscanf(line, "drop_frames=%ld", &dropped);
    }
    std::fclose(progress);
    std::remove((file + ".progress").c_str());
    return frames < 0 ? -1 : int(frames - repeated + dropped);
}

double DurationOf(const std::string& file) {
    return std::atof(Output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'").c_str());
}

std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

// Start time of each stream and the offset of audio against video, seconds.
std::string StartOffset(const std::string& file) {
    const std::string video =
        Output("ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 '" + file + "'");
    const std::string audio =
        Output("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 '" + file + "'");
    const std::string duration =
        Output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'");
    char text[160];
    std::snprintf(text, sizeof(text), "video starts %s s, audio %s s: audio - video = %+.4f s (duration %s s)",
                  video.c_str(), audio.c_str(), std::atof(audio.c_str()) - std::atof(video.c_str()),
                  duration.c_str());
    return text;
}

void Report(const char* name, std::vector<double> figures, const char* unit = "CPU s") {
    std::sort(figures.begin(), figures.end());
    std::printf("%-8s %s: min %.3f  median %.3f  max %.3f  (", name, unit, figures.front(),
                figures[figures.size() / 2], figures.back());
    for (size_t i = 0; i < figures.size(); ++i) std::printf("%s%.3f", i ? " " : "", figures[i]);
    std::printf(")\n");
}

// Each run's ratio, in run order.
void PrintRuns(const std::vector<double>& ratios) {
    std::printf("  each run:");
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf("\n");
}

double Median(std::vector<double> figures) {
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--library-child") == 0) {
        return RecordWithLibrary(argv[2], argv[3], std::atoi(argv[4]));
    }
    int runs = kDefaultRuns;
    int seconds = kDefaultSeconds;
    bool itself = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--peer-against-itself") == 0) itself = true;
        if (i + 1 == argc) break;
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[++i]));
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
    const std::string device = sink + ".monitor";

    testsupport::XvfbServer xvfb(kScreen);
    std::string error;
    if (!xvfb.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    // A textured desktop, and a tone flowing into the sink for both recorders.
    if (std::system("xsetroot -mod 16 16 -fg '#3060c0' -bg '#f0e0a0'") != 0) {
        std::fprintf(stderr, "xsetroot failed\n");
        return 1;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("recorder-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string tone = (folder / "tone.wav").string();
    if (std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(kToneHz) +
                     ":duration=30 -ac 1 -ar 44100 '" + tone + "'").c_str()) != 0) {
        std::fprintf(stderr, "the tone could not be made\n");
        return 1;
    }
    // The player loops in its own process group, ended as a whole at the end.
    const pid_t player =
        Spawn({"sh", "-c", "while paplay -d \"$0\" \"$1\"; do :; done", sink, tone}, true, true);

    const std::string libraryFile = (folder / "library.mp4").string();
    const std::string commandFile = (folder / "ffmpeg.mp4").string();
    const std::vector<std::string> command = FfmpegCommand(xvfb.display(), device, seconds, commandFile);
    const std::vector<std::string> library =
        itself ? FfmpegCommand(xvfb.display(), device, seconds, libraryFile)
               : std::vector<std::string>{ProgramFolder() + "recorder_bench", "--library-child", libraryFile, device,
                                          std::to_string(seconds)};
    if (itself) std::printf("the command line against itself: a second ffmpeg in the library's place\n");
    std::printf("desktop %s on %s, audio %s, %d s per recording, %d runs each, alternating; peer: the ffmpeg "
                "command line; goal: library CPU at most %.1fx\n",
                kScreen, xvfb.display().c_str(), device.c_str(), seconds, runs, kGoalRatio);
    std::printf("library: %s\nffmpeg:  %s\n", Joined(library).c_str(), Joined(command).c_str());

    // Raw CPU seconds, and CPU seconds per second of recording in the file:
    // the library's file also holds what was grabbed while it was starting.
    std::vector<double> libraryCpu, commandCpu, libraryRate, commandRate;
    for (int run = 0; run < runs; ++run) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool libraryTurn = (run + turn) % 2 == 0;
            const double cpu = CpuSecondsOf(libraryTurn ? library : command);
            if (cpu < 0) {
                std::fprintf(stderr, "%s run %d failed\n", libraryTurn ? "library" : "ffmpeg", run + 1);
                return 1;
            }
            const double recorded = DurationOf(libraryTurn ? libraryFile : commandFile);
            (libraryTurn ? libraryCpu : commandCpu).push_back(cpu);
            (libraryTurn ? libraryRate : commandRate).push_back(recorded > 0 ? cpu / recorded : 0);
            const int pictures = libraryTurn && !itself ? -1 : PicturesScaledBy(libraryTurn ? libraryFile : commandFile);
            std::printf("run %d %-7s %.2f CPU s for %.2f s recorded", run + 1, libraryTurn ? "library" : "ffmpeg", cpu,
                        recorded);
            if (pictures >= 0) std::printf(" (%d pictures grabbed and scaled)", pictures);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    Report("library", libraryCpu);
    Report("ffmpeg", commandCpu);
    std::vector<double> ratios, rateRatios;
    for (int run = 0; run < runs; ++run) {
        ratios.push_back(libraryCpu[run] / commandCpu[run]);
        rateRatios.push_back(libraryRate[run] / commandRate[run]);
    }
    std::printf("ratio library/ffmpeg (medians): %.3f (goal at most %.1f)\n", Median(libraryCpu) / Median(commandCpu),
                kGoalRatio);
    PrintRuns(ratios);
    Report("ratio", ratios, "per run");
    Report("library", libraryRate, "CPU s per recorded s");
    Report("ffmpeg", commandRate, "CPU s per recorded s");
    std::printf("ratio library/ffmpeg per recorded second (medians): %.3f\n",
                Median(libraryRate) / Median(commandRate));
    PrintRuns(rateRatios);
    std::printf("start offset, library file: %s\n", StartOffset(libraryFile).c_str());
    std::printf("start offset, ffmpeg file:  %s\n", StartOffset(commandFile).c_str());

    if (player > 0) {
        ::kill(-player, SIGTERM);
        ::waitpid(player, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
