// CPU time of the media engine's send path per second of audio: microphone
// capture from PulseAudio, echo cancellation and noise suppression (no gain
// control), Opus (VOIP, 32 kbit/s, 20 ms frames), in a call whose transport
// only counts the packets. A call also plays out: 20 ms of silence a period
// into a null sink, fed to the echo canceller as its far end. The peer does
// the same in GStreamer: pulsesrc ! audioconvert ! audioresample ! webrtcdsp !
// opusenc ! rtpopuspay ! fakesink, beside audiotestsrc (silence) !
// webrtcechoprobe ! pulsesink for the canceller's far end, webrtcdsp and
// opusenc set as the engine sets its processing and encoder. Both capture the
// monitor of a private null sink into which an espeak-ng sentence is played
// over and over. Each side runs in a child process of this program; its CPU
// (user + sys of all its threads) is taken over S seconds after a second of
// warm-up and divided by the seconds of audio it coded (packets x 20 ms).
// Whole-process CPU from wait4, start-up included, is printed beside it.
// Which side goes first alternates.
//
//   scripts/pulse.sh build-bench-av1/bin/capture_cpu_bench [--runs N] [--seconds S]
#include <gst/gst.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "chat_engine.h"

#include "../common/sound_bench.h"
#include "engine_bench.h"

extern char** environ;

namespace {

using soundbench::median;
using enginebench::NullObserver;
using soundbench::NullSink;
using soundbench::spread;

constexpr int kDefaultRuns = 5;
constexpr int kDefaultSeconds = 20;
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kFirstPacketWait = std::chrono::seconds(15);
constexpr double kPacketSeconds = 0.020;
constexpr double kGoal = 1.0;
constexpr char kSentence[] =
    "The quick brown fox jumps over the lazy dog, while the teacher reads the next page of the lesson "
    "aloud to her student, slowly and clearly.";

double cpuSeconds(const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double selfCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

// The child's report: CPU over the window, packets made in it, its wall time.
template <typename Count>
int measureWindow(Count packets, int seconds) {
    const auto firstBy = std::chrono::steady_clock::now() + kFirstPacketWait;
    while (packets() == 0 && std::chrono::steady_clock::now() < firstBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (packets() == 0) {
        std::fprintf(stderr, "no packet came\n");
        return 1;
    }
    std::this_thread::sleep_for(kWarmUp);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = selfCpu();
    const long count0 = packets();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = selfCpu();
    const long count1 = packets();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.6f %ld %.3f\n", cpu1 - cpu0, count1 - count0, wall);
    std::fflush(stdout);
    return 0;
}

// The far side of the call costs nothing: its packets are only counted.
struct CountingTransport : orvex::media::IAudioTransport {
    int sendAudioFrame(const uint8_t*, uint16_t, uint8_t, uint8_t, uint32_t, uint16_t) override {
        ++packets;
        return 0;
    }
    std::atomic<long> packets{0};
};

int runEngine(const std::string& source, const std::string& sink, int seconds) {
    NullObserver observer;
    CountingTransport transport;
    orvex::media::IChatEngine* chat = new orvex::engine::ChatEngine(nullptr);
    int result = 1;
    if (chat->setStringParameter("che.audio.set_recording_device", source.c_str()) == 0 &&
        chat->setStringParameter("che.audio.set_playback_device", sink.c_str()) == 0 && chat->init(&observer) == 0) {
        chat->getAudioEngine()->attachTransport(&transport);
        if (chat->startCall() == 0) result = measureWindow([&] { return transport.packets.load(); }, seconds);
        chat->getAudioEngine()->attachTransport(nullptr);
    } else {
        std::fprintf(stderr, "the engine did not take %s and %s\n", source.c_str(), sink.c_str());
    }
    chat->release();
    return result;
}

std::string peerPipeline(const std::string& source, const std::string& sink) {
    const std::string format = "audio/x-raw,format=S16LE,rate=48000,channels=1";
    return "pulsesrc device=" + source + " ! audioconvert ! audioresample ! " + format +
           " ! webrtcdsp high-pass-filter=true echo-cancel=true echo-suppression-level=high extended-filter=true"
           " delay-agnostic=false noise-suppression=true noise-suppression-level=high gain-control=false"
           " ! opusenc audio-type=voice bitrate=32000 frame-size=20 ! rtpopuspay ! fakesink name=out"
           " audiotestsrc is-live=true wave=silence samplesperbuffer=960 ! " +
           format + " ! webrtcechoprobe ! pulsesink device=" + sink;
}

int runPeer(const std::string& source, const std::string& sink, int seconds) {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline =
        gst_parse_launch_full(peerPipeline(source, sink).c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "pipeline: %s\n", error != nullptr ? error->message : "?");
        return 1;
    }
    static std::atomic<long> packets{0};
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstPad* pad = gst_element_get_static_pad(out, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer) {
            ++packets;
            return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(pad);
    gst_object_unref(out);
    int result = 1;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        result = measureWindow([] { return packets.load(); }, seconds);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        enginebench::printPipelineError(message);
        gst_message_unref(message);
        result = 1;
    }
    return enginebench::endPipeline(pipeline, bus, result);
}

uint32_t readLe(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// The sentence repeated to at least `seconds`, as one WAV: one paplay covers a run.
bool writeSpeech(const std::string& folder, double seconds, std::string* path) {
    const std::string once = folder + "/sentence.wav";
    if (std::system(("espeak-ng -w " + once + " '" + kSentence + "'").c_str()) != 0) return false;
    std::ifstream in(once, std::ios::binary);
    const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0) return false;
    uint32_t rate = 0, channels = 0, bits = 0;
    std::string data;
    for (size_t at = 12; at + 8 <= wav.size();) {
        const std::string id = wav.substr(at, 4);
        const size_t size = std::min<size_t>(readLe(wav, at + 4, 4), wav.size() - at - 8);
        if (id == "fmt " && size >= 16) {
            channels = readLe(wav, at + 10, 2);
            rate = readLe(wav, at + 12, 4);
            bits = readLe(wav, at + 22, 2);
        } else if (id == "data") {
            data = wav.substr(at + 8, size);
        }
        at += 8 + size + (size & 1);
    }
    if (rate == 0 || channels == 0 || bits != 16 || data.empty()) return false;
    std::string all;
    while (all.size() < seconds * rate * channels * 2) all += data;
    *path = folder + "/speech.wav";
    std::ofstream out(*path, std::ios::binary);
    out << "RIFF" << le(36 + all.size(), 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(channels, 2) << le(rate, 4)
        << le(rate * channels * 2, 4) << le(channels * 2, 2) << le(16, 2) << "data" << le(all.size(), 4) << all;
    return static_cast<bool>(out);
}

pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

struct Side {
    double cpuPerAudioSecond = -1;  // over the window
    double audioSeconds = 0;
    double wholeCpu = 0;  // the child's life, start-up included
};

// One side in a child, while the speech plays into the source.
Side runChild(const std::string& self, const std::string& mode, const NullSink& mic, const NullSink& out,
              const std::string& speech, int seconds) {
    Side side;
    const pid_t player = spawn({"paplay", "--device=" + mic.name(), speech}, -1);
    int fds[2];
    if (player <= 0 || pipe(fds) != 0) return side;
    const pid_t child = spawn({self, mode, mic.monitor(), out.name(), std::to_string(seconds)}, fds[1]);
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        double cpu = 0, wall = 0;
        long packets = 0;
        if (std::sscanf(text.c_str(), "%lf %ld %lf", &cpu, &packets, &wall) == 3 && packets > 0) {
            side.audioSeconds = packets * kPacketSeconds;
            side.cpuPerAudioSecond = cpu / side.audioSeconds;
            side.wholeCpu = cpuSeconds(usage);
        }
    }
    kill(player, SIGTERM);
    waitpid(player, nullptr, 0);
    return side;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && !std::strcmp(argv[1], "--engine")) return runEngine(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 5 && !std::strcmp(argv[1], "--peer")) return runPeer(argv[2], argv[3], std::atoi(argv[4]));
    int runs = kDefaultRuns, seconds = kDefaultSeconds;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (!soundbench::pulseOrSay()) return 2;
    const std::string self = soundbench::selfPath();
    if (self.empty()) return 1;
    char folder[] = "/tmp/capture-cpu-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::string speech;
    int result = 0;
    // Start-up, the first packet's wait and the warm-up come before the window.
    if (!writeSpeech(folder, seconds + 20, &speech)) {
        std::fprintf(stderr, "espeak-ng made no sentence\n");
        result = 1;
    } else {
        // Before the engine, which lists the machine's devices when created.
        NullSink mic("cpu", "mic"), out("cpu", "out");
        if (!mic.ok() || !out.ok()) {
            std::fprintf(stderr, "cannot load null sinks\n");
            result = 1;
        } else {
            std::printf("%d s of speech per run, %d runs, order alternating (ms of CPU per second of audio coded, "
                        "min / median / max)\n",
                        seconds, runs);
            std::printf("peer: %s\n", peerPipeline(mic.monitor(), out.name()).c_str());
            std::vector<double> engine, peer, ratios, engineWhole, peerWhole;
            std::string each;
            for (int r = 0; r < runs; ++r) {
                Side e, p;
                if (r % 2 == 0) {
                    e = runChild(self, "--engine", mic, out, speech, seconds);
                    p = runChild(self, "--peer", mic, out, speech, seconds);
                } else {
                    p = runChild(self, "--peer", mic, out, speech, seconds);
                    e = runChild(self, "--engine", mic, out, speech, seconds);
                }
                std::printf("run %d (%s first): engine %.2f ms/s (%.1f s coded, %.3f s whole process)  "
                            "peer %.2f ms/s (%.1f s coded, %.3f s whole process)\n",
                            r + 1, r % 2 == 0 ? "engine" : "peer", e.cpuPerAudioSecond * 1000, e.audioSeconds,
                            e.wholeCpu, p.cpuPerAudioSecond * 1000, p.audioSeconds, p.wholeCpu);
                std::fflush(stdout);
                if (e.cpuPerAudioSecond <= 0 || p.cpuPerAudioSecond <= 0) continue;
                engine.push_back(e.cpuPerAudioSecond * 1000);
                peer.push_back(p.cpuPerAudioSecond * 1000);
                engineWhole.push_back(e.wholeCpu);
                peerWhole.push_back(p.wholeCpu);
                ratios.push_back(e.cpuPerAudioSecond / p.cpuPerAudioSecond);
                char one[16];
                std::snprintf(one, sizeof one, "%s%.2f", each.empty() ? "" : " ", ratios.back());
                each += one;
            }
            std::printf("engine  %s ms/s  (whole process %s s)\n", spread(engine, 2).c_str(),
                        spread(engineWhole, 3).c_str());
            std::printf("peer    %s ms/s  (whole process %s s)\n", spread(peer, 2).c_str(), spread(peerWhole, 3).c_str());
            std::printf("ratio   %s (engine / peer); each run: %s\n", spread(ratios, 2).c_str(), each.c_str());
            std::printf("goal    <= %.1fx: %s\n", kGoal,
                        ratios.empty() ? "not measured" : median(ratios) <= kGoal ? "met" : "not met");
            if (ratios.size() < static_cast<size_t>(runs)) result = 1;
        }
    }
    std::remove((std::string(folder) + "/sentence.wav").c_str());
    if (!speech.empty()) std::remove(speech.c_str());
    rmdir(folder);
    return result;
}
