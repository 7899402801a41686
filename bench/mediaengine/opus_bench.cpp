// CPU time of the media engine's capture path (20 ms of tone made and coded
// with Opus, VOIP at 32 kbit/s, per period) over a stretch of tone, against
// opusenc coding the same PCM at the same rate and frame length; and the
// engine's decode time per frame of its own packets. The engine's figure is
// this process's CPU time over the loop, opusenc's its child's. Min, median
// and max of the runs.
//
//   build-bench/bin/opus_bench [--runs N] [--seconds S]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio_codec.h"

extern char** environ;

namespace {

using namespace orvex::engine;

constexpr int kDefaultRuns = 5;
constexpr int kDefaultSeconds = 60;
constexpr double kToneHz = 440.0;
constexpr double kAmplitude = 8000.0;

double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The engine's path: each period's tone made, then coded. Its packets in *packets.
double EngineRun(int seconds, std::vector<std::vector<uint8_t>>* packets) {
    packets->clear();
    const double start = CpuSeconds();
    ToneGenerator tone;
    tone.setFrequency(kToneHz);
    AudioEncoder encoder;
    if (!encoder.ok()) return -1;
    int16_t frame[kFrameSamples];
    uint8_t packet[kMaxPacketBytes];
    for (int i = 0; i < seconds * 50; ++i) {
        tone.fill(frame, kFrameSamples, kAmplitude);
        const int size = encoder.encode(frame, kFrameSamples, packet, sizeof packet);
        if (size <= 0) return -1;
        packets->emplace_back(packet, packet + size);
    }
    return CpuSeconds() - start;
}

// Microseconds of CPU per decoded 20 ms frame.
double DecodeRun(const std::vector<std::vector<uint8_t>>& packets) {
    AudioDecoder decoder;
    if (!decoder.ok() || packets.empty()) return -1;
    int16_t pcm[kMaxPacketSamples];
    const double start = CpuSeconds();
    for (const auto& p : packets) {
        if (decoder.decode(p.data(), static_cast<int>(p.size()), pcm, kMaxPacketSamples) <= 0) return -1;
    }
    return (CpuSeconds() - start) * 1e6 / static_cast<double>(packets.size());
}

double CommandRun(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

struct Spread {
    double min, median, max;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = kDefaultRuns, seconds = kDefaultSeconds;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    char folder[] = "/tmp/opus-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string raw = std::string(folder) + "/tone.raw";
    const std::string ogg = std::string(folder) + "/tone.opus";
    {
        // The same PCM the engine codes, for opusenc.
        std::vector<int16_t> pcm(static_cast<size_t>(seconds) * kSampleRate);
        ToneGenerator tone;
        tone.setFrequency(kToneHz);
        tone.fill(pcm.data(), static_cast<int>(pcm.size()), kAmplitude);
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    }
    std::vector<double> engine, command, decode;
    size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
        std::vector<std::vector<uint8_t>> packets;
        engine.push_back(EngineRun(seconds, &packets));
        bytes = 0;
        for (const auto& p : packets) bytes += p.size();
        decode.push_back(DecodeRun(packets));
        command.push_back(CommandRun({"opusenc", "--quiet", "--raw", "--raw-rate", "48000", "--raw-chan", "1",
                                      "--bitrate", "32", "--framesize", "20", raw, ogg}));
    }
    const Spread e = SpreadOf(engine), c = SpreadOf(command), d = SpreadOf(decode);
    std::printf("%d s of a %.0f Hz tone, %d runs (CPU seconds: min / median / max)\n", seconds, kToneHz, runs);
    std::printf("engine   %.3f / %.3f / %.3f s  (%zu bytes of packets)\n", e.min, e.median, e.max, bytes);
    std::printf("opusenc  %.3f / %.3f / %.3f s\n", c.min, c.median, c.max);
    std::printf("ratio    %.2f (median engine / median opusenc)\n", c.median > 0 ? e.median / c.median : 0);
    std::printf("decode   %.1f / %.1f / %.1f us per 20 ms frame\n", d.min, d.median, d.max);
    std::remove(raw.c_str());
    std::remove(ogg.c_str());
    rmdir(folder);
    return 0;
}
