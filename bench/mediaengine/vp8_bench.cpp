// Frames per second of the media engine's video send path (the VP8 encoder
// as the capture thread sets it up, real-time deadline, plus fragmenting) over
// 600 pattern frames of 640x480, against the ffmpeg command line coding the
// same frames with libvpx set up as the engine sets it up (real-time
// deadline, speed 8, CBR at the same rate, static threshold 1, intra cap
// 600 %, no lag, error resilience, no dropping, a key frame every 75 frames,
// the same threads), reading them from memory (a memory file as its standard
// input, so no disk and no writer beside it); and the receive side's decode
// plus BGRA conversion time per frame. Runs alternate engine / ffmpeg.
// Wall-clock figures: ffmpeg's include its start and end, printed apart as
// the time of a one-frame run. Min, median and max of the runs.
//
//   build-bench/bin/vp8_bench [--runs N] [--threads T] [--ffmpeg-threads F]
//
// ffmpeg gets the engine's thread count unless --ffmpeg-threads says
// otherwise (0: ffmpeg picks its own, one per core; libvpx's threads wait by
// spinning, so on a loaded machine that costs it more than it gains).
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "video_codec.h"
#include "video_convert.h"
#include "video_pattern.h"
#include "video_receiver.h"

extern char** environ;

namespace {

using namespace orvex::engine;

constexpr int kFrames = 600;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFps = 15;
constexpr int kBitrate = 500000;

double Seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Timing {
    double wall = -1;
    double cpu = -1;
};

// The engine's send path over the frames; the encoded frames in *frames and
// the picture each came from in *sources.
Timing EngineRun(const std::vector<std::vector<uint8_t>>& pictures, int threads, std::vector<EncodedFrame>* frames,
                 std::vector<size_t>* sources) {
    frames->clear();
    sources->clear();
    const double wall = Seconds(CLOCK_MONOTONIC), cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    VideoEncoder encoder;
    VideoEncoderSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.fps = kFps;
    settings.bitsPerSecond = kBitrate;
    settings.threads = threads;
    if (!encoder.configure(settings)) return {};
    std::vector<EncodedFrame> out;
    std::vector<std::vector<uint8_t>> fragments;
    for (size_t i = 0; i < pictures.size(); ++i) {
        // A key frame at the start and every 5 s, as the capture thread asks.
        if (!encoder.encode(pictures[i].data(), i % (5 * kFps) == 0, out)) return {};
        for (EncodedFrame& frame : out) {
            if (!fragmentFrame(frame.data.data(), frame.data.size(), frame.key, fragments)) return {};
            frames->push_back(std::move(frame));
            sources->push_back(i);
        }
    }
    return {Seconds(CLOCK_MONOTONIC) - wall, Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu};
}

// Microseconds per frame to decode it and convert it to BGRA for a view.
double DecodeRun(const std::vector<EncodedFrame>& frames) {
    VideoDecoder decoder;
    BgraConverter converter;
    if (!decoder.ok() || frames.empty()) return -1;
    const double start = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (const EncodedFrame& frame : frames) {
        const vpx_image_t* image = decoder.decode(frame.data.data(), frame.data.size());
        if (image == nullptr) return -1;
        const uint8_t* const planes[3] = {image->planes[0], image->planes[1], image->planes[2]};
        const int strides[3] = {image->stride[0], image->stride[1], image->stride[2]};
        if (!converter.convert(planes, strides, static_cast<int>(image->d_w), static_cast<int>(image->d_h))) return -1;
    }
    return (Seconds(CLOCK_PROCESS_CPUTIME_ID) - start) * 1e6 / static_cast<double>(frames.size());
}

// Mean luma PSNR (dB) of coded frames decoded against the pictures they
// came from; -1 when one does not decode.
double LumaPsnr(const std::vector<std::vector<uint8_t>>& coded, const std::vector<size_t>& sources,
                const std::vector<std::vector<uint8_t>>& pictures) {
    VideoDecoder decoder;
    if (!decoder.ok() || coded.empty()) return -1;
    double sum = 0;
    for (size_t k = 0; k < coded.size(); ++k) {
        const vpx_image_t* image = decoder.decode(coded[k].data(), coded[k].size());
        if (image == nullptr || sources[k] >= pictures.size()) return -1;
        const uint8_t* source = pictures[sources[k]].data();
        double squares = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const double d = double(image->planes[0][y * image->stride[0] + x]) - source[y * kWidth + x];
                squares += d * d;
            }
        const double mse = squares / (kWidth * kHeight);
        sum += mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
    }
    return sum / static_cast<double>(coded.size());
}

// The frames of an IVF file, with each frame's presentation number.
bool ReadIvf(const std::string& path, std::vector<std::vector<uint8_t>>* frames, std::vector<size_t>* numbers) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() < 32 || std::memcmp(all.data(), "DKIF", 4) != 0) return false;
    size_t at = all[6] | (all[7] << 8);
    while (at + 12 <= all.size()) {
        const size_t size = all[at] | (all[at + 1] << 8) | (all[at + 2] << 16) | (size_t(all[at + 3]) << 24);
        uint64_t pts = 0;
        for (int b = 7; b >= 0; --b) pts = (pts << 8) | all[at + 4 + b];
        at += 12;
        if (at + size > all.size()) return false;
        frames->emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size));
        numbers->push_back(static_cast<size_t>(pts));
        at += size;
    }
    return !frames->empty();
}

// Runs the command with `input` (rewound) as its standard input.
Timing CommandRun(const std::vector<std::string>& args, int input) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    pid_t pid = -1;
    if (lseek(input, 0, SEEK_SET) != 0) return {};
    const double wall = Seconds(CLOCK_MONOTONIC);
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return {Seconds(CLOCK_MONOTONIC) - wall, usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                                                 usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6};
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
    int runs = 5, threads = 1, ffmpegThreads = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--threads")) threads = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--ffmpeg-threads")) ffmpegThreads = std::max(0, std::atoi(argv[i + 1]));
    }
    if (ffmpegThreads < 0) ffmpegThreads = threads;
    // The engine's encoder settings (video_codec.cpp) in ffmpeg's words:
    // equal minimum, maximum and target rates make it CBR, and a fixed key
    // frame distance stands for the key frames the capture thread asks for.
    const std::string rate = std::to_string(kBitrate / 1000) + "k";
    const std::string keyEvery = std::to_string(5 * kFps);
    std::vector<std::string> command = {
        "ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "640x480", "-r", "15",
        "-i", "pipe:0", "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", rate, "-minrate", rate,
        "-maxrate", rate, "-static-thresh", "1", "-max-intra-rate", "600", "-lag-in-frames", "0", "-error-resilient",
        "default", "-drop-threshold", "0", "-g", keyEvery, "-keyint_min", keyEvery};
    if (ffmpegThreads > 0) command.insert(command.end(), {"-threads", std::to_string(ffmpegThreads)});
    command.insert(command.end(), {"-f", "null", "-"});
    char folder[] = "/tmp/vp8-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const int yuv = memfd_create("vp8-bench-pattern", MFD_CLOEXEC);
    if (yuv < 0) return 1;
    std::vector<std::vector<uint8_t>> pictures(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        drawPattern(static_cast<uint32_t>(i), kWidth, kHeight, pictures[i]);
        if (write(yuv, pictures[i].data(), pictures[i].size()) != static_cast<ssize_t>(pictures[i].size())) return 1;
    }
    std::vector<double> engineFps, engineCpu, commandFps, commandCpu, decode;
    size_t bytes = 0;
    std::vector<EncodedFrame> frames;
    std::vector<size_t> sources;
    for (int r = 0; r < runs; ++r) {
        // Odd runs start with ffmpeg, so neither side always finds the caches
        // and the clock's boost as the other left them.
        Timing e, c;
        if (r % 2 == 0) {
            e = EngineRun(pictures, threads, &frames, &sources);
            c = CommandRun(command, yuv);
        } else {
            c = CommandRun(command, yuv);
            e = EngineRun(pictures, threads, &frames, &sources);
        }
        if (e.wall <= 0 || c.wall <= 0) {
            std::fprintf(stderr, "a run failed (engine %.3f, ffmpeg %.3f)\n", e.wall, c.wall);
            return 1;
        }
        engineFps.push_back(kFrames / e.wall);
        engineCpu.push_back(e.cpu);
        commandFps.push_back(kFrames / c.wall);
        commandCpu.push_back(c.cpu);
        bytes = 0;
        for (const EncodedFrame& f : frames) bytes += f.data.size();
        decode.push_back(DecodeRun(frames));
    }
    // What each side made of the frames (untimed): ffmpeg's once more, into a
    // file, and both decoded by the engine's decoder against the pictures.
    std::vector<std::vector<uint8_t>> engineCoded;
    for (const EncodedFrame& f : frames) engineCoded.push_back(f.data);
    const double enginePsnr = LumaPsnr(engineCoded, sources, pictures);
    const std::string ivf = std::string(folder) + "/ffmpeg.ivf";
    std::vector<std::string> toFile(command.begin(), command.end() - 3);
    toFile.insert(toFile.end(), {"-y", "-f", "ivf", ivf});
    std::vector<std::vector<uint8_t>> commandCoded;
    std::vector<size_t> numbers;
    size_t commandBytes = 0;
    double commandPsnr = -1;
    if (CommandRun(toFile, yuv).wall > 0 && ReadIvf(ivf, &commandCoded, &numbers)) {
        for (const auto& f : commandCoded) commandBytes += f.size();
        commandPsnr = LumaPsnr(commandCoded, numbers, pictures);
    }
    std::remove(ivf.c_str());
    // ffmpeg's start and end: the same command coding one frame.
    std::vector<std::string> oneFrame(command.begin(), command.end() - 3);
    oneFrame.insert(oneFrame.end(), {"-frames:v", "1", "-f", "null", "-"});
    std::vector<double> startUp;
    for (int r = 0; r < 3; ++r) startUp.push_back(CommandRun(oneFrame, yuv).wall * 1e3);
    const double seconds = double(kFrames) / kFps;
    const Spread ef = SpreadOf(engineFps), ec = SpreadOf(engineCpu), cf = SpreadOf(commandFps), cc = SpreadOf(commandCpu),
                 d = SpreadOf(decode);
    std::printf("%d pattern frames %dx%d, %d runs, encoder threads %d, ffmpeg threads %s (min / median / max)\n",
                kFrames, kWidth, kHeight, runs, threads, ffmpegThreads > 0 ? std::to_string(ffmpegThreads).c_str() : "its own");
    std::string words;
    for (size_t i = 1; i < command.size(); ++i) words += " " + command[i];
    std::printf("peer: ffmpeg%s, the frames from a memory file on its standard input\n", words.c_str());
    std::printf("engine   %.0f / %.0f / %.0f frames/s   CPU %.3f / %.3f / %.3f s  (%zu bytes coded)\n", ef.min,
                ef.median, ef.max, ec.min, ec.median, ec.max, bytes);
    std::printf("ffmpeg   %.0f / %.0f / %.0f frames/s   CPU %.3f / %.3f / %.3f s\n", cf.min, cf.median, cf.max, cc.min,
                cc.median, cc.max);
    std::vector<double> ratios;
    for (size_t r = 0; r < engineFps.size(); ++r) ratios.push_back(engineFps[r] / commandFps[r]);
    const Spread rr = SpreadOf(ratios);
    std::printf("ratio    %.2f / %.2f / %.2f per run (engine frames/s / ffmpeg's); of the medians %.2f\n", rr.min,
                rr.median, rr.max, cf.median > 0 ? ef.median / cf.median : 0);
    const Spread su = SpreadOf(startUp);
    const double commandMs = cf.median > 0 ? kFrames / cf.median * 1e3 : 0;
    std::printf("ffmpeg's start and end (one frame coded): %.0f / %.0f / %.0f ms of its %.0f ms median run; less "
                "the median of those, %.0f frames/s (engine / that %.2f)\n",
                su.min, su.median, su.max, commandMs,
                commandMs > su.median ? kFrames * 1e3 / (commandMs - su.median) : 0,
                commandMs > su.median ? ef.median * (commandMs - su.median) / (kFrames * 1e3) : 0);
    std::printf("decode + BGRA   %.0f / %.0f / %.0f us per frame\n", d.min, d.median, d.max);
    std::printf("coded (target %d kbit/s): engine %zu frames, %.0f kbit/s, luma PSNR %.2f dB; ffmpeg %zu frames, "
                "%.0f kbit/s, luma PSNR %.2f dB\n",
                kBitrate / 1000, frames.size(), bytes * 8 / seconds / 1000, enginePsnr, commandCoded.size(),
                commandBytes * 8 / seconds / 1000, commandPsnr);
    close(yuv);
    rmdir(folder);
    return 0;
}
