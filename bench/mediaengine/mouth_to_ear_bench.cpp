// Mouth-to-ear delay on loopback, microphone to far playout. Ours: two media
// engines in this process on the PulseAudio daemon's devices, A's microphone
// the monitor of a private null sink into which 50 ms bursts of 1 kHz are
// played once a second, B playing out into a null sink of its own, A's packets
// handed straight to B. The peer, between the same sinks: a GStreamer send
// and receive pipeline (pulsesrc ! opusenc ! rtpopuspay ! udpsink, udpsrc !
// rtpjitterbuffer ! rtpopusdepay ! opusdec ! pulsesink, element defaults),
// each in a child process of this program. For both, the microphone's and the
// output's monitors are recorded by the same capture on the monotonic clock,
// and each burst's onset at the output is matched with its onset at the
// microphone. A run's figure is the median over its bursts; which side goes
// first alternates.
//
//   scripts/pulse.sh build-bench-av1/bin/mouth_to_ear_bench [--runs N] [--bursts B]
#include <arpa/inet.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_capture.h"
#include "chat_engine.h"

#include "../../testing/support/sound_timeline.h"
#include "../common/sound_bench.h"
#include "engine_bench.h"

extern char** environ;

namespace {

using soundbench::median;
using enginebench::NullObserver;
using soundbench::NullSink;
using soundbench::spread;

using orvex::media::IAudioEngine;
using orvex::media::IChatEngine;

constexpr int kRate = 48000;
constexpr int kDefaultRuns = 5;
constexpr int kDefaultBursts = 15;
constexpr int kBurstMs = 50;
// Longer than either side's delay, so a burst's echo is never taken for the next one's.
constexpr int kSpacingMs = 1000;
constexpr double kBurstHz = 1000;
constexpr double kBurstAmplitude = 16000;
constexpr int kLeadMs = 300;
// Jitter buffers and playout streams reach their steady fill before the first burst.
constexpr auto kSettle = std::chrono::seconds(3);
constexpr int64_t kTailUs = 1500000;
constexpr double kGoal = 1.0;

volatile sig_atomic_t g_stop = 0;

using soundbench::nowMicros;

// Child mode: one pipeline until SIGTERM, as gst-launch-1.0 would run it.
int runPipeline(const char* description) {
    struct sigaction stop{};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &stop, nullptr);
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch_full(description, nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "pipeline: %s\n", error != nullptr ? error->message : "?");
        return 1;
    }
    int result = 0;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) result = 1;
    GstBus* bus = gst_element_get_bus(pipeline);
    while (result == 0 && !g_stop) {
        GstMessage* message = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND,
                                                         static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        if (message == nullptr) continue;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) enginebench::printPipelineError(message);
        gst_message_unref(message);
        result = 1;
    }
    return enginebench::endPipeline(pipeline, bus, result);
}

std::string g_self;

pid_t spawnSelf(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(g_self.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

void stopChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int freeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

using Timeline = testsupport::SoundTimeline;

// A lead of silence, then the bursts, each starting at its sine's zero
// crossing so the onset is one sample sharp.
void writeBursts(const std::string& path, int bursts) {
    const size_t lead = kRate * kLeadMs / 1000, spacing = kRate * kSpacingMs / 1000, length = kRate * kBurstMs / 1000;
    std::vector<int16_t> pcm(lead + static_cast<size_t>(bursts) * spacing, 0);
    for (int b = 0; b < bursts; ++b) {
        for (size_t i = 0; i < length; ++i) {
            pcm[lead + b * spacing + i] =
                static_cast<int16_t>(std::lround(kBurstAmplitude * std::sin(2 * M_PI * kBurstHz * i / kRate)));
        }
    }
    auto le = [](uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    const uint32_t dataBytes = static_cast<uint32_t>(pcm.size() * 2);
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << le(36 + dataBytes, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2) << le(kRate, 4)
        << le(kRate * 2, 4) << le(2, 2) << le(16, 2) << "data" << le(dataBytes, 4);
    out.write(reinterpret_cast<const char*>(pcm.data()), dataBytes);
}

// Where bursts start, in samples: a burst is where the signal rises above an
// eighth of the recording's peak after 300 ms below it; its onset the first
// sample, from 20 ms before, that reaches a quarter of its own peak (a codec
// or gain control may soften the front, and the same rule holds for both sides).
std::vector<size_t> onsets(const std::vector<int16_t>& s) {
    int peak = 0;
    for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
    std::vector<size_t> found;
    if (peak < 1000) return found;
    const int threshold = peak / 8;
    const size_t quiet = kRate * 300 / 1000;
    bool any = false;
    size_t lastLoud = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::abs(static_cast<int>(s[i])) < threshold) continue;
        if (!any || i - lastLoud > quiet) {
            const size_t end = std::min(s.size(), i + kRate * 30 / 1000);
            int local = 0;
            for (size_t j = i; j < end; ++j) local = std::max(local, std::abs(static_cast<int>(s[j])));
            size_t at = i > kRate / 50 ? i - kRate / 50 : 0;
            while (at < end && std::abs(static_cast<int>(s[at])) < local / 4) ++at;
            found.push_back(at);
        }
        any = true;
        lastLoud = i;
    }
    return found;
}

struct Measure {
    std::vector<double> delaysMs;
    size_t played = 0;
    size_t heard = 0;
};

// Plays the bursts into the microphone's sink and pairs the onsets: in order
// when every burst came through once, else each with the first output onset
// within a spacing after it.
Measure measure(Timeline& spoken, Timeline& heard, const std::string& micSink, const std::string& wav) {
    Measure m;
    const int64_t start = nowMicros();
    if (std::system(("paplay --device=" + micSink + " " + wav).c_str()) != 0) return m;
    const int64_t end = nowMicros();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(spoken.reached(end + kTailUs) && heard.reached(end + kTailUs)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<size_t> in = onsets(spoken.between(start, end + kTailUs));
    const std::vector<size_t> out = onsets(heard.between(start, end + kTailUs));
    m.played = in.size();
    m.heard = out.size();
    auto ms = [](size_t from, size_t to) { return (static_cast<double>(to) - static_cast<double>(from)) * 1000.0 / kRate; };
    if (in.size() == out.size()) {
        for (size_t k = 0; k < in.size(); ++k) {
            if (out[k] > in[k]) m.delaysMs.push_back(ms(in[k], out[k]));
        }
        return m;
    }
    for (size_t at : in) {
        auto it = std::upper_bound(out.begin(), out.end(), at);
        if (it != out.end() && ms(at, *it) < kSpacingMs) m.delaysMs.push_back(ms(at, *it));
    }
    return m;
}

struct Sinks {
    NullSink micA{"m2e", "mic_a"}, outA{"m2e", "out_a"}, micB{"m2e", "mic_b"}, outB{"m2e", "out_b"};
    bool ok() const { return micA.ok() && outA.ok() && micB.ok() && outB.ok(); }
};

// What the SDK's media path does with a packet, without a network.
struct DirectTransport : orvex::media::IAudioTransport {
    int sendAudioFrame(const uint8_t* data, uint16_t length, uint8_t kind, uint8_t, uint32_t word, uint16_t seq) override {
        receiver->deliverPacket(7, data, length, kind, word, seq);
        return 0;
    }
    IAudioEngine* receiver = nullptr;
};

Measure runEngines(const Sinks& sinks, const std::string& wav) {
    NullObserver observer;
    DirectTransport toB;
    IChatEngine* a = new orvex::engine::ChatEngine(nullptr);
    IChatEngine* b = new orvex::engine::ChatEngine(nullptr);
    Measure m;
    const bool chosen = a->setStringParameter("che.audio.set_recording_device", sinks.micA.monitor().c_str()) == 0 &&
                        a->setStringParameter("che.audio.set_playback_device", sinks.outA.name().c_str()) == 0 &&
                        b->setStringParameter("che.audio.set_recording_device", sinks.micB.monitor().c_str()) == 0 &&
                        b->setStringParameter("che.audio.set_playback_device", sinks.outB.name().c_str()) == 0;
    if (chosen && a->init(&observer) == 0 && b->init(&observer) == 0 && a->startCall() == 0 && b->startCall() == 0) {
        toB.receiver = b->getAudioEngine();
        a->getAudioEngine()->attachTransport(&toB);
        Timeline spoken(sinks.micA.monitor()), heard(sinks.outB.monitor());
        std::this_thread::sleep_for(kSettle);
        if (spoken.ok() && heard.ok()) m = measure(spoken, heard, sinks.micA.name(), wav);
        a->getAudioEngine()->attachTransport(nullptr);
    } else {
        std::fprintf(stderr, "the engines did not take the null sinks or would not start\n");
    }
    a->release();
    b->release();
    return m;
}

Measure runPipelines(const Sinks& sinks, const std::string& wav) {
    const int port = freeUdpPort();
    const std::string receive = "udpsrc port=" + std::to_string(port) +
                                " caps=\"application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96\""
                                " ! rtpjitterbuffer ! rtpopusdepay ! opusdec ! audioconvert ! pulsesink device=" +
                                sinks.outB.name();
    const std::string send = "pulsesrc device=" + sinks.micA.monitor() +
                             " ! audioconvert ! audioresample ! opusenc ! rtpopuspay ! udpsink host=127.0.0.1 port=" +
                             std::to_string(port);
    Measure m;
    const pid_t receiver = spawnSelf({"--pipeline", receive});
    const pid_t sender = spawnSelf({"--pipeline", send});
    if (receiver > 0 && sender > 0) {
        Timeline spoken(sinks.micA.monitor()), heard(sinks.outB.monitor());
        std::this_thread::sleep_for(kSettle);
        if (spoken.ok() && heard.ok()) m = measure(spoken, heard, sinks.micA.name(), wav);
    }
    stopChild(sender);
    stopChild(receiver);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && !std::strcmp(argv[1], "--pipeline")) return runPipeline(argv[2]);
    int runs = kDefaultRuns, bursts = kDefaultBursts;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--bursts")) bursts = std::max(3, std::atoi(argv[i + 1]));
    }
    if (!soundbench::pulseOrSay()) return 2;
    const std::string self = soundbench::selfPath();
    if (self.empty()) return 1;
    g_self = self;
    // The plugin registry is built once here, not inside a measured run.
    const pid_t warm = spawnSelf({"--pipeline", "fakesrc num-buffers=1 ! fakesink"});
    if (warm > 0) waitpid(warm, nullptr, 0);

    char folder[] = "/tmp/mouth-to-ear-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string wav = std::string(folder) + "/bursts.wav";
    writeBursts(wav, bursts);
    int result = 0;
    {
        // Made before the engines, which list the machine's devices when created.
        Sinks sinks;
        if (!sinks.ok()) {
            std::fprintf(stderr, "cannot load null sinks\n");
            result = 1;
        } else {
            std::printf("%d bursts of %d ms at %.0f Hz every %d ms per run, %d runs, order alternating "
                        "(mouth-to-ear ms, median of each run's bursts)\n",
                        bursts, kBurstMs, kBurstHz, kSpacingMs, runs);
            std::printf("peer: pulsesrc ! audioconvert ! audioresample ! opusenc ! rtpopuspay ! udpsink | udpsrc ! "
                        "rtpjitterbuffer ! rtpopusdepay ! opusdec ! audioconvert ! pulsesink, element defaults\n");
            std::vector<double> ours, peer, ratios;
            std::string each;
            for (int r = 0; r < runs; ++r) {
                Measure e, g;
                if (r % 2 == 0) {
                    e = runEngines(sinks, wav);
                    g = runPipelines(sinks, wav);
                } else {
                    g = runPipelines(sinks, wav);
                    e = runEngines(sinks, wav);
                }
                const double em = median(e.delaysMs), gm = median(g.delaysMs);
                std::printf("run %d (%s first): engine %.1f ms (%zu of %zu bursts, delays %s)  peer %.1f ms (%zu of %zu, %s)\n",
                            r + 1, r % 2 == 0 ? "engine" : "peer", em, e.delaysMs.size(), e.played,
                            spread(e.delaysMs, 1).c_str(), gm, g.delaysMs.size(), g.played,
                            spread(g.delaysMs, 1).c_str());
                std::fflush(stdout);
                if (e.delaysMs.empty() || g.delaysMs.empty()) continue;
                ours.push_back(em);
                peer.push_back(gm);
                ratios.push_back(em / gm);
                char one[16];
                std::snprintf(one, sizeof one, "%s%.2f", each.empty() ? "" : " ", ratios.back());
                each += one;
            }
            std::printf("engine  %s ms\n", spread(ours, 1).c_str());
            std::printf("peer    %s ms\n", spread(peer, 1).c_str());
            std::printf("ratio   %s (engine / peer); each run: %s\n", spread(ratios, 2).c_str(), each.c_str());
            const double verdict = median(ratios);
            std::printf("goal    <= %.1fx: %s\n", kGoal,
                        ratios.empty() ? "not measured" : verdict <= kGoal ? "met" : "not met");
            if (ratios.size() < static_cast<size_t>(runs)) result = 1;
        }
    }
    std::remove(wav.c_str());
    rmdir(folder);
    return result;
}
