// Two engines on the machine's devices talking over a test transport, with
// sound played into null sinks whose monitors are their microphones (the
// run's daemon, scripts/pulse.sh): what one side speaks must reach the other
// side's speaker, follow device changes and losses, and not come back as echo.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio_helpers.h"
#include "pulse_helpers.h"
#include "thread_priority.h"

extern char** environ;

namespace {

using namespace audiotest;

constexpr char kSentence[] =
    "The quick brown fox jumps over the lazy dog, while the teacher reads the next page of the lesson "
    "aloud to her student, slowly and clearly.";

// RMS over 25 ms windows (a syllable's scale, not a pitch period's), one
// value a millisecond.
std::vector<double> envelope(const std::vector<int16_t>& samples) {
    constexpr size_t kHop = kRate / 1000;
    constexpr size_t kWindow = kRate / 40;
    std::vector<double> squares(samples.size() + 1, 0.0);
    for (size_t i = 0; i < samples.size(); ++i) squares[i + 1] = squares[i] + double(samples[i]) * samples[i];
    std::vector<double> out;
    for (size_t at = 0; at + kWindow <= samples.size(); at += kHop) {
        out.push_back(std::sqrt((squares[at + kWindow] - squares[at]) / kWindow));
    }
    return out;
}

struct Match {
    int lagMs = -1;
    double correlation = -1;
};

// The lag (0 to maxLagMs) at which `later` best follows `earlier`, by the
// Pearson correlation of their envelopes.
Match bestLag(const std::vector<int16_t>& earlier, const std::vector<int16_t>& later, int maxLagMs) {
    const std::vector<double> a = envelope(earlier);
    const std::vector<double> b = envelope(later);
    Match best;
    if (b.size() <= static_cast<size_t>(maxLagMs)) return best;
    const size_t n = std::min(a.size(), b.size() - static_cast<size_t>(maxLagMs));
    for (int lag = 0; lag <= maxLagMs; ++lag) {
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (size_t i = 0; i < n; ++i) {
            const double x = a[i], y = b[i + static_cast<size_t>(lag)];
            sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
        }
        const double cov = sab - sa * sb / n;
        const double var = (saa - sa * sa / n) * (sbb - sb * sb / n);
        const double r = var > 0 ? cov / std::sqrt(var) : 0;
        if (r > best.correlation) best = {lag, r};
    }
    return best;
}

// The median of the envelope's values above a tenth of its peak: the level
// of its speech, whatever the gain between two recordings of it.
double speechLevel(const std::vector<double>& env) {
    const double peak = env.empty() ? 0 : *std::max_element(env.begin(), env.end());
    std::vector<double> voiced;
    for (double v : env) {
        if (v > peak / 10) voiced.push_back(v);
    }
    if (voiced.empty()) return 0;
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

// What of a spoken sentence the far side lost, taking it at the delay found
// for the whole, give or take kLagSlackMs: the longest stretch in which the
// speaker spoke up and nothing of it was heard, and how far the delay of any
// half second of speech strayed from the whole's.
struct Losses {
    int longestHoleMs = 0;
    int delayJumpMs = 0;
};

Losses lossesAt(const std::vector<int16_t>& spoken, const std::vector<int16_t>& heard, int lagMs) {
    constexpr int kLagSlackMs = 30;
    constexpr int kWindowMs = 500;
    constexpr int kJumpSearchMs = 400;
    const std::vector<double> a = envelope(spoken);
    const std::vector<double> b = envelope(heard);
    const double loud = speechLevel(a) / 2;
    const double present = speechLevel(b) / 10;
    Losses out;
    int hole = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] < loud) continue;  // a pause of the speaker neither makes nor ends a hole
        double best = 0;
        for (int d = -kLagSlackMs; d <= kLagSlackMs; ++d) {
            const int64_t at = static_cast<int64_t>(i) + lagMs + d;
            if (at >= 0 && at < static_cast<int64_t>(b.size())) best = std::max(best, b[static_cast<size_t>(at)]);
        }
        hole = best < present ? hole + 1 : 0;
        out.longestHoleMs = std::max(out.longestHoleMs, hole);
    }
    // Each half second of speech, by its own best lag near the whole's.
    for (size_t w = 0; w + kWindowMs <= a.size(); w += kWindowMs / 2) {
        const std::vector<double> x(a.begin() + static_cast<std::ptrdiff_t>(w),
                                    a.begin() + static_cast<std::ptrdiff_t>(w + kWindowMs));
        if (speechLevel(x) < loud || *std::min_element(x.begin(), x.end()) > loud) continue;  // no syllable edges
        double bestR = -1;
        int bestLag = 0;
        for (int d = -kJumpSearchMs; d <= kJumpSearchMs; ++d) {
            const int64_t from = static_cast<int64_t>(w) + lagMs + d;
            if (from < 0 || from + kWindowMs > static_cast<int64_t>(b.size())) continue;
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int i = 0; i < kWindowMs; ++i) {
                const double p = x[static_cast<size_t>(i)], q = b[static_cast<size_t>(from + i)];
                sa += p, sb += q, saa += p * p, sbb += q * q, sab += p * q;
            }
            const double var = (saa - sa * sa / kWindowMs) * (sbb - sb * sb / kWindowMs);
            const double r = var > 0 ? (sab - sa * sb / kWindowMs) / std::sqrt(var) : 0;
            if (r > bestR) bestR = r, bestLag = d;
        }
        // A window that matches nowhere is a hole's, counted above.
        if (bestR >= 0.8) out.delayJumpMs = std::max(out.delayJumpMs, std::abs(bestLag));
    }
    return out;
}

// Busy processes beside the test, as many as twice the cores: each spins
// until the test stops it, or until it has spent kLimitSeconds of CPU time.
// Spawned, not forked: a fork of this process would stop the engines in it
// while their memory is copied.
class BusyLoops {
public:
    explicit BusyLoops(unsigned count) {
        const std::string script = "ulimit -t " + std::to_string(kLimitSeconds) + "; while :; do :; done";
        for (unsigned i = 0; i < count; ++i) {
            char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    size_t count() const { return pids_.size(); }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    static constexpr unsigned kLimitSeconds = 150;
    std::vector<pid_t> pids_;
};

class EngineMicrophone : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PULSE();
        unsetenv("ORVEX_ENGINE_CONFIG");
        speech = dir.file("sentence.wav");
        ASSERT_EQ(std::system(("espeak-ng -w " + speech + " '" + kSentence + "'").c_str()), 0) << "espeak-ng";
        trace = engine.createTraceService();
        ASSERT_NE(trace, nullptr);
        ASSERT_TRUE(trace->start(dir.file("orvexsdk.log").c_str(), 0, 0x0F));
    }
    void TearDown() override {
        // Each side delivers into the other: no packet may reach a released engine.
        for (IChatEngine* chat : engines) chat->getAudioEngine()->attachTransport(nullptr);
        for (IChatEngine* chat : engines) chat->release();
        if (trace != nullptr) trace->release();
    }
    // An engine on the machine's devices (which must exist by now), in a call.
    IChatEngine* callingEngine(const std::string& microphone, const std::string& speaker) {
        engines.push_back(engine.createChatEngine(nullptr, nullptr));
        IChatEngine* chat = engines.back();
        EXPECT_EQ(chat->setStringParameter("che.audio.set_recording_device", microphone.c_str()), 0);
        EXPECT_EQ(chat->setStringParameter("che.audio.set_playback_device", speaker.c_str()), 0);
        EXPECT_EQ(chat->init(&observer), 0);
        EXPECT_EQ(chat->startCall(), 0);
        return chat;
    }
    static void connect(IChatEngine* from, IChatEngine* to, Transport& transport) {
        transport.receiver = to->getAudioEngine();
        from->getAudioEngine()->attachTransport(&transport);
    }
    // Plays the sentence into the sink; its start and end on the monotonic clock.
    std::pair<int64_t, int64_t> speak(const std::string& sink) {
        const int64_t start = nowMicros();
        EXPECT_EQ(std::system(("paplay --device=" + sink + " " + speech).c_str()), 0);
        return {start, nowMicros()};
    }
    int traceLines(const std::string& text) {
        trace->flush();
        int count = 0;
        for (const std::string& line : testsupport::readLines(dir.file("orvexsdk.log"))) {
            count += line.find(text) != std::string::npos;
        }
        return count;
    }

    testsupport::TempDir dir;
    std::string speech;
    EngineLibrary engine;
    orvex::media::ITraceService* trace = nullptr;
    NullObserver observer;
    Transport toB, toA;
    std::vector<IChatEngine*> engines;
};

// Loud speech against what a quiet line leaves (RMS of 16-bit samples).
constexpr double kSpeechRms = 300;
constexpr double kSilenceRms = 30;
constexpr int64_t kTailUs = 600000;  // the far side's delay and then some


// The minimum playout delay an SDK call gives the engine.
constexpr int kCallMinPlayoutDelayMs = 100;

TEST_F(EngineMicrophone, SpeechReachesTheFarSpeakerInTimeAndMutingSilencesIt) {
    PrivateSink micA("mic_a"), outB("out_b"), micB("mic_b");
    ASSERT_TRUE(micA.ok() && outB.ok() && micB.ok());
    IChatEngine* a = callingEngine(micA.monitor(), "suite_null");
    IChatEngine* b = callingEngine(micB.monitor(), outB.name());
    ASSERT_EQ(b->getAudioEngine()->setMinPlayoutDelay(kCallMinPlayoutDelayMs), 0);
    // B's speaker has played for a while, as it has in a call over a network
    // by the time the far side's first packet comes: its queue is measured.
    ASSERT_TRUE(waitFor([&] { return counters(b)[22] >= 150; }));
    connect(a, b, toB);
    Timeline spoken(micA.monitor()), heard(outB.monitor());
    ASSERT_TRUE(spoken.ok() && heard.ok());

    const auto [start, end] = speak(micA.name());
    ASSERT_TRUE(waitFor([&] { return heard.reached(end + kTailUs); }));
    const Match match = bestLag(spoken.between(start, end), heard.between(start, end + kTailUs), 500);
    EXPECT_GE(match.correlation, 0.8) << "at " << match.lagMs << " ms";
    // On loopback: the microphone's period, the minimum playout delay (of which
    // the sound server's queue is a part) and the speaker.
    EXPECT_LE(match.lagMs, 150);
    RecordProperty("mouth_to_ear_ms", match.lagMs);
    RecordProperty("envelope_correlation", std::to_string(match.correlation));
    RecordProperty("far_concealed_frames", static_cast<int>(counters(b)[27]));
    EXPECT_GT(rms(heard.between(start, end + kTailUs)), kSpeechRms);

    ASSERT_EQ(a->setBoolParameter("che.audio.mute_me", true), 0);
    const auto [mutedStart, mutedEnd] = speak(micA.name());
    ASSERT_TRUE(waitFor([&] { return heard.reached(mutedEnd + kTailUs); }));
    EXPECT_GT(rms(spoken.between(mutedStart, mutedEnd)), kSpeechRms) << "the sentence was played";
    EXPECT_LT(rms(heard.between(mutedStart, mutedEnd + kTailUs)), kSilenceRms);
}

// A loaded machine (twice as many busy processes as cores) must not take
// pieces out of what A says. How far B's delay moved within each sentence
// is recorded beside it.
TEST_F(EngineMicrophone, BesideBusyLoopsEverySentenceIsHeardWhole) {
    constexpr int kSentences = 3;
    constexpr int kMaxHoleMs = 50;
    // The engine's sound threads outrun busy processes only where they may be raised.
    bool raised = false;
    std::thread([&] { raised = media::raiseSoundThread() != media::SoundThreadPriority::kNormal; }).join();
    if (!raised) GTEST_SKIP() << "threads may not be raised here";
    // Started before the call: what is measured is a call on a busy machine.
    const BusyLoops busy(2 * std::max(1u, std::thread::hardware_concurrency()));
    ASSERT_GT(busy.count(), 0u);
    PrivateSink micA("mic_a"), outB("out_b"), micB("mic_b");
    ASSERT_TRUE(micA.ok() && outB.ok() && micB.ok());
    IChatEngine* a = callingEngine(micA.monitor(), "suite_null");
    IChatEngine* b = callingEngine(micB.monitor(), outB.name());
    ASSERT_EQ(b->getAudioEngine()->setMinPlayoutDelay(kCallMinPlayoutDelayMs), 0);
    connect(a, b, toB);
    Timeline spoken(micA.monitor()), heard(outB.monitor());
    ASSERT_TRUE(spoken.ok() && heard.ok());
    // Past the call's first seconds (devices opening, the canceller adapting).
    ASSERT_TRUE(waitFor([&] { return toB.count() >= 150; }));

    int whole = 0;
    std::string figures;
    for (int n = 0; n < kSentences; ++n) {
        const auto [start, end] = speak(micA.name());
        ASSERT_TRUE(waitFor([&] { return heard.reached(end + kTailUs); }));
        const std::vector<int16_t> said = spoken.between(start, end);
        const std::vector<int16_t> got = heard.between(start, end + kTailUs);
        const Match match = bestLag(said, got, 500);
        const Losses losses = lossesAt(said, got, match.lagMs);
        EXPECT_GE(match.correlation, 0.5) << "sentence " << n << " was not heard";
        EXPECT_LE(losses.longestHoleMs, kMaxHoleMs) << "sentence " << n << " has a hole";
        whole += match.correlation >= 0.5 && losses.longestHoleMs <= kMaxHoleMs;
        figures += (n > 0 ? "; " : "") + std::to_string(match.lagMs) + " ms, r " + std::to_string(match.correlation) +
                   ", hole " + std::to_string(losses.longestHoleMs) + " ms, delay moved " +
                   std::to_string(losses.delayJumpMs) + " ms";
    }
    RecordProperty("busy_loops", static_cast<int>(busy.count()));
    RecordProperty("sentences_whole", std::to_string(whole) + " of " + std::to_string(kSentences));
    RecordProperty("sentences", figures);
}

TEST_F(EngineMicrophone, ADeviceChangeInACallMovesTheCapture) {
    PrivateSink first("first"), second("second"), outB("out_b"), micB("mic_b");
    ASSERT_TRUE(first.ok() && second.ok() && outB.ok() && micB.ok());
    IChatEngine* a = callingEngine(first.monitor(), "suite_null");
    IChatEngine* b = callingEngine(micB.monitor(), outB.name());
    connect(a, b, toB);
    Timeline heard(outB.monitor());
    ASSERT_TRUE(heard.ok());

    const auto [before, beforeEnd] = speak(second.name());
    ASSERT_TRUE(waitFor([&] { return heard.reached(beforeEnd + kTailUs); }));
    EXPECT_LT(rms(heard.between(before, beforeEnd + kTailUs)), kSilenceRms) << "the other device is not heard";

    ASSERT_EQ(a->setStringParameter("che.audio.set_recording_device", second.monitor().c_str()), 0);
    const uint32_t decoded = counters(b)[26];
    ASSERT_TRUE(waitFor([&] { return counters(b)[26] >= decoded + 10; }));
    const auto [after, afterEnd] = speak(second.name());
    ASSERT_TRUE(waitFor([&] { return heard.reached(afterEnd + kTailUs); }));
    EXPECT_GT(rms(heard.between(after, afterEnd + kTailUs)), kSpeechRms);
}

TEST_F(EngineMicrophone, ASourceThatGoesKeepsTheCallAndCaptureResumesWhenItReturns) {
    PrivateSink micA("mic_a"), outB("out_b"), micB("mic_b");
    ASSERT_TRUE(micA.ok() && outB.ok() && micB.ok());
    IChatEngine* a = callingEngine(micA.monitor(), "suite_null");
    IChatEngine* b = callingEngine(micB.monitor(), outB.name());
    connect(a, b, toB);
    Timeline heard(outB.monitor());
    ASSERT_TRUE(heard.ok());
    ASSERT_TRUE(waitFor([&] { return toB.count() >= 10; }));

    micA.unload();
    ASSERT_TRUE(waitFor([&] { return traceLines("went away") >= 1; }));
    // The call goes on, with silence.
    const size_t sent = toB.count();
    ASSERT_TRUE(waitFor([&] { return toB.count() >= sent + 25; }));
    const int64_t gone = nowMicros();
    ASSERT_TRUE(waitFor([&] { return heard.reached(gone + 500000); }));
    EXPECT_LT(rms(heard.between(gone, gone + 500000)), kSilenceRms);
    EXPECT_EQ(traceLines("went away"), 1);
    EXPECT_TRUE(a->isCalling());

    ASSERT_TRUE(micA.load());
    ASSERT_TRUE(waitFor([&] { return traceLines("is back") >= 1; }));
    const auto [start, end] = speak(micA.name());
    ASSERT_TRUE(waitFor([&] { return heard.reached(end + kTailUs); }));
    EXPECT_GT(rms(heard.between(start, end + kTailUs)), kSpeechRms);
}

// A device file's microphone that names a PulseAudio source is captured as
// the machine's would be: B hears silence until A speaks, then the speech,
// never the file's tone.
TEST_F(EngineMicrophone, ADeviceFilesMicrophoneWithASourceIsCaptured) {
    PrivateSink micA("mic_a"), outB("out_b"), micB("mic_b");
    ASSERT_TRUE(micA.ok() && outB.ok() && micB.ok());
    const std::string file = dir.file("engine.json");
    testsupport::writeFile(file, "{\"microphones\":[{\"id\":\"mic\",\"name\":\"Lesson Microphone\",\"source\":\"" +
                                     micA.monitor() + "\"}],\"recording_device\":\"mic\"}");
    setenv("ORVEX_ENGINE_CONFIG", file.c_str(), 1);
    engines.push_back(engine.createChatEngine(nullptr, nullptr));
    unsetenv("ORVEX_ENGINE_CONFIG");
    IChatEngine* a = engines.back();
    ASSERT_EQ(a->init(&observer), 0);
    ASSERT_EQ(a->startCall(), 0);
    IChatEngine* b = callingEngine(micB.monitor(), outB.name());
    connect(a, b, toB);
    Timeline heard(outB.monitor());
    ASSERT_TRUE(heard.ok());
    ASSERT_TRUE(waitFor([&] { return toB.count() >= 50; }));
    const int64_t quiet = nowMicros();
    ASSERT_TRUE(waitFor([&] { return heard.reached(quiet + 500000); }));
    EXPECT_LT(rms(heard.between(quiet, quiet + 500000)), kSilenceRms) << "the tone, not the source";

    const auto [start, end] = speak(micA.name());
    ASSERT_TRUE(waitFor([&] { return heard.reached(end + kTailUs); }));
    EXPECT_GT(rms(heard.between(start, end + kTailUs)), kSpeechRms);
}

// B's speaker feeds B's microphone, as a room would: without cancellation A
// would hear itself back at full level a round trip later. The engine knows
// its own playout and capture latencies; the loopback's 20 ms stand for what
// no device reports (the air, the converters).
TEST_F(EngineMicrophone, TheFarEchoIsCancelled) {
    PrivateSink micA("mic_a"), outA("out_a"), outB("out_b"), micB("mic_b");
    ASSERT_TRUE(micA.ok() && outA.ok() && outB.ok() && micB.ok());
    PulseModule room("module-loopback source=" + outB.monitor() + " sink=" + micB.name() +
                     " latency_msec=20 source_dont_move=true sink_dont_move=true");
    ASSERT_TRUE(room.ok());
    IChatEngine* a = callingEngine(micA.monitor(), outA.name());
    IChatEngine* b = callingEngine(micB.monitor(), outB.name());
    connect(a, b, toB);
    connect(b, a, toA);
    Timeline spoken(micA.monitor()), atB(micB.monitor()), heardBack(outA.monitor());
    ASSERT_TRUE(spoken.ok() && atB.ok() && heardBack.ok());

    const auto [start, end] = speak(micA.name());
    ASSERT_TRUE(waitFor([&] { return heardBack.reached(end + 2 * kTailUs); }));
    // After the canceller's first 2 s of the sentence, which begins when the
    // player got going: a second or more after it was started on a busy machine.
    int64_t onset = start;
    while (onset < end && rms(spoken.between(onset, onset + 10000)) < kSpeechRms) onset += 10000;
    ASSERT_GT(end - onset, 4000000) << "the sentence is too short to measure after 2 s";
    const int64_t from = onset + 2000000;
    const double voice = energy(spoken.between(from, end));
    const double atMicrophone = energy(atB.between(from, end + kTailUs));
    const double echo = energy(heardBack.between(from, end + 2 * kTailUs));
    EXPECT_GT(10 * std::log10(atMicrophone / voice), -6.0) << "B's microphone hears A's voice";
    const double lossDb = 10 * std::log10(voice / std::max(echo, 1.0));
    EXPECT_GE(lossDb, 20.0);
    RecordProperty("echo_return_loss_db", std::to_string(lossDb));
}

}  // namespace
