// CPU time of the voice recorder's processing path (both devices resampled,
// mixed, and encoded by one LAME stream cut into chunks a second at a time:
// each second's complete frames flushed and padded to 4000 bytes, the
// stream's end flushed into the last) against the lame command line encoding
// the same PCM at the same rate, bit rate, mode and quality in one stream. The
// command line is told to do no more than the library: no bit reservoir, no
// ReplayGain analysis, no Info frame; and it is given the library's header
// bits (copyright). It reads the PCM from memory (a memory file as its
// standard input) and writes to /dev/null, as the library keeps its chunks
// in memory. The library's figure is split into that encoding and the rest
// (resampling and mixing). The library's figures are the CPU time of the
// thread that runs its loop, the command line's that of its process (its
// start, a few milliseconds, and its front end's reading included).
//
// Both sides of a run share one CPU at the same time, the scheduler handing
// it to each in turn every few milliseconds. On a shared machine a CPU's speed
// swings by a third within seconds: one side run after the other met another
// speed than the other did, and a run's ratio said more about that than about
// the two sides. Runs take the CPUs this process may use in turn, and
// alternate which side starts first.
//
//   build-bench/bin/voice_bench [--runs N] [--seconds S]
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mp3_stream.h"
#include "output_format.h"
#include "second_mixer.h"

extern char** environ;

namespace {

constexpr int kDefaultRuns = 5;
constexpr int kDefaultSeconds = 600;

// The calling thread's CPU time: the library's side runs on a thread of its own.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<int16_t> Tone(int rate, int channels, int seconds, double hz) {
    std::vector<int16_t> pcm(static_cast<size_t>(rate) * channels * seconds);
    for (size_t i = 0; i < pcm.size() / channels; ++i) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / rate));
        for (int c = 0; c < channels; ++c) pcm[i * channels + c] = v;
    }
    return pcm;
}

// The library's path over `seconds` of both devices; the mixed PCM appended
// to *mixed when given, the CPU time spent encoding in *encoding.
double LibraryRun(const sonrex::DeviceFormat& device, int seconds, const std::vector<int16_t>& mic,
                  const std::vector<int16_t>& card, std::vector<int16_t>* mixed, size_t* bytes, double* encoding) {
    const sonrex::OutputFormat out = sonrex::OutputFormatOf(device, device);
    const double start = CpuSeconds();
    sonrex::SecondMixer mixer;
    if (mixer.Init(device, device, out) != 0) return -1;
    std::vector<uint8_t> chunk;
    // The recorder mixes watching its stop flag.
    const std::atomic<bool> stop{false};
    *bytes = 0;
    *encoding = 0;
    const size_t perSecond = static_cast<size_t>(device.bytesPerSecond) / 2;
    double encodeStart = CpuSeconds();
    sonrex::Mp3Stream stream;
    if (!stream.Open(out.rate, out.rate, out.mode)) return -1;
    *encoding += CpuSeconds() - encodeStart;
    for (int s = 0; s < seconds; ++s) {
        bool micOk, cardOk;
        mixer.Convert(reinterpret_cast<const uint8_t*>(mic.data() + s * perSecond),
                      reinterpret_cast<const uint8_t*>(card.data() + s * perSecond), &micOk, &cardOk);
        mixer.Mix(&stop);
        encodeStart = CpuSeconds();
        if (!sonrex::EncodeSecond(&stream, mixer.mixed(), mixer.samples(), &chunk)) return -1;
        // The recorder writes the stream's end into the last chunk's padding.
        if (s + 1 == seconds && !stream.Flush(&chunk)) return -1;
        sonrex::PadChunk(&chunk);
        *encoding += CpuSeconds() - encodeStart;
        *bytes += chunk.size();
        if (mixed) mixed->insert(mixed->end(), mixer.mixed(), mixer.mixed() + mixer.samples());
        mixer.Clear();
    }
    return CpuSeconds() - start;
}

// Starts the command line reading `input` (rewound); its pid, or -1.
pid_t StartCommand(const std::vector<std::string>& args, int input) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The command line warns about raw input on stderr; the figures are all we print.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    if (lseek(input, 0, SEEK_SET) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// The command line's CPU time once it has ended; -1 when it failed.
double WaitCommand(pid_t pid) {
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// "min / median / max" of the values with `digits` decimals (an even
// count's median lies between its two middle ones).
std::string Spread(std::vector<double> values, int digits) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    const double median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    char out[128];
    std::snprintf(out, sizeof out, "%.*f / %.*f / %.*f", digits, values.front(), digits, median, digits, values.back());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = kDefaultRuns, seconds = kDefaultSeconds;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
    }

    struct Case {
        const char* name;
        int rate, channels;
        const char* mode;
    } cases[] = {{"16 kHz mono", 16000, 1, "m"}, {"32 kHz stereo", 32000, 2, "j"}};
    int raw = -1;  // what the library mixed, the command line's input
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    std::printf("%d s of PCM, %d runs, both sides sharing one CPU in each run (%zu CPUs in turn), the side started "
                "first alternating (CPU seconds, min / median / max; goal: library at most 1.0x lame in every run)\n",
                seconds, runs, cpus.size());
    for (const Case& c : cases) {
        const sonrex::DeviceFormat device{c.channels * 2, c.rate * c.channels * 2, c.channels, c.rate};
        const std::vector<int16_t> mic = Tone(c.rate, c.channels, seconds, 1000);
        const std::vector<int16_t> card = Tone(c.rate, c.channels, seconds, 440);
        std::vector<double> library, command, encoding;
        size_t bytes = 0;
        {
            // The command line codes what the library mixed, written once before the runs.
            std::vector<int16_t> mixed;
            double unused = 0;
            if (LibraryRun(device, seconds, mic, card, &mixed, &bytes, &unused) < 0) return 1;
            if (raw >= 0) close(raw);
            raw = memfd_create("voice-bench-mixed", MFD_CLOEXEC);
            const auto size = static_cast<ssize_t>(mixed.size() * 2);
            if (raw < 0 || write(raw, mixed.data(), static_cast<size_t>(size)) != size) return 1;
        }
        const int encoded = sonrex::Mp3Stream::EncodedRate(c.rate);
        const std::vector<std::string> lame = {"lame", "--quiet", "-r", "-s", std::to_string(c.rate / 1000.0),
                                               "--bitwidth", "16", "--signed", "--little-endian", "-m", c.mode,
                                               "--cbr", "-b", "16", "--resample", std::to_string(encoded / 1000.0),
                                               "--nores", "--noreplaygain", "-t", "-c", "-", "-"};
        if (&c == cases) {
            std::string words;
            for (const std::string& w : lame) words += " " + w;
            std::printf("peer:%s (from a memory file on its standard input to /dev/null)\n", words.c_str());
        }
        for (int r = 0; r < runs; ++r) {
            // The command line and the library's thread inherit this CPU.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus[r % cpus.size()], &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) return 1;
            pid_t pid = r % 2 == 0 ? StartCommand(lame, raw) : -1;
            double ours = -1, encodingRun = 0;
            std::thread librarySide(
                [&] { ours = LibraryRun(device, seconds, mic, card, nullptr, &bytes, &encodingRun); });
            if (r % 2 == 1) pid = StartCommand(lame, raw);
            librarySide.join();
            command.push_back(WaitCommand(pid));
            library.push_back(ours);
            encoding.push_back(encodingRun);
        }
        if (sched_setaffinity(0, sizeof allowed, &allowed) != 0) return 1;
        std::vector<double> ratios;
        std::string each;
        for (int r = 0; r < runs; ++r) {
            ratios.push_back(command[r] > 0 ? library[r] / command[r] : 0);
            char one[16];
            std::snprintf(one, sizeof one, "%s%.2f", r ? " " : "", ratios.back());
            each += one;
        }
        std::printf("%-14s library %s s (%zu bytes)  lame %s s\n", c.name, Spread(library, 3).c_str(), bytes,
                    Spread(command, 3).c_str());
        std::printf("%-14s ratio %s; each run: %s\n", "", Spread(ratios, 2).c_str(), each.c_str());
        std::printf("%-14s of the library's: the encoding %s s\n", "", Spread(encoding, 3).c_str());
    }
    if (raw >= 0) close(raw);
    return 0;
}
