// The jitter buffer's delay under a jittery relay, on a simulated clock: 30 s
// of continuous audio whose packets arrive 40 +/- 30 ms late (and, in one
// case, after a stall that delivers 300 ms at once). The delay must end where
// it started and come back after the stall, without concealing more than the
// jitter forces and without clicks where it was shortened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio_codec.h"
#include "receive_stream.h"

namespace {

using namespace orvex::engine;

enum class Signal { kVoiced, kBursts };

struct DelayCase {
    const char* name;
    Signal signal;
    int stallAtMs;  // 0: none
    int stallMs;
};

const DelayCase kCases[] = {
    {"continuous voiced sound", Signal::kVoiced, 0, 0},
    {"tone bursts with pauses", Signal::kBursts, 0, 0},
    {"continuous, a 300 ms stall delivered at once", Signal::kVoiced, 12000, 300},
    {"bursts, a 300 ms stall delivered at once", Signal::kBursts, 12000, 300},
};

constexpr int kSeconds = 30;
constexpr int kPackets = kSeconds * 50;

// 20 ms of the source at frame n: a 120 Hz voice with harmonics and a
// syllable rhythm that never falls quiet, or a 440 Hz tone 300 ms on, 200 ms off.
void source(Signal signal, int n, int16_t* out) {
    for (int i = 0; i < kFrameSamples; ++i) {
        const double t = (n * kFrameSamples + i) / 48000.0;
        double v = 0;
        if (signal == Signal::kVoiced) {
            const double envelope = 0.65 + 0.35 * std::sin(2 * M_PI * 4 * t);
            for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 120 * h * t) / h;
            v *= 5000 * envelope;
        } else {
            v = std::fmod(t, 0.5) < 0.3 ? 8000 * std::sin(2 * M_PI * 440 * t) : 0;
        }
        out[i] = static_cast<int16_t>(std::lround(v));
    }
}

struct Arrival {
    int atMs;
    int seq;
};

TEST(PlayoutDelay, ComesBackToWhereItStartedUnderJitter) {
    for (const DelayCase& c : kCases) {
        SCOPED_TRACE(c.name);
        AudioEncoder encoder;
        ASSERT_TRUE(encoder.ok());
        std::vector<std::vector<uint8_t>> packets(kPackets);
        int maxSourceStep = 0;
        for (int n = 0; n < kPackets; ++n) {
            int16_t pcm[kFrameSamples];
            source(c.signal, n, pcm);
            for (int i = 1; i < kFrameSamples; ++i) maxSourceStep = std::max(maxSourceStep, std::abs(pcm[i] - pcm[i - 1]));
            uint8_t out[kMaxPacketBytes];
            const int length = encoder.encode(pcm, kFrameSamples, out, sizeof out);
            ASSERT_GT(length, 2);
            packets[n].assign(out, out + length);
        }

        // Sent every 20 ms, each 40 +/- 30 ms late (reordering included); in
        // the stall, everything sent waits and comes at its end.
        std::mt19937 random(79);
        std::uniform_int_distribution<int> jitter(10, 70);
        std::vector<Arrival> arrivals;
        for (int n = 0; n < kPackets; ++n) {
            int at = n * 20 + jitter(random);
            if (c.stallMs > 0 && at >= c.stallAtMs && at < c.stallAtMs + c.stallMs) at = c.stallAtMs + c.stallMs;
            arrivals.push_back({at, n});
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });

        ReceiveStream stream;
        ASSERT_TRUE(stream.ok());
        size_t next = 0;
        std::vector<int> delayAt;  // per pull, the buffered ms
        std::vector<int16_t> played;
        uint32_t concealed = 0, dropped = 0;
        int64_t decodeMicros = 0;
        for (int t = 0; t < kSeconds * 1000; ++t) {
            for (; next < arrivals.size() && arrivals[next].atMs <= t; ++next) {
                const std::vector<uint8_t>& p = packets[arrivals[next].seq];
                stream.push(static_cast<uint16_t>(arrivals[next].seq), static_cast<uint32_t>(arrivals[next].seq * 960),
                            p.data(), static_cast<int>(p.size()), kFrameSamples, t);
            }
            if (t % 20 != 7) continue;
            int16_t out[kFrameSamples];
            const bool playing = stream.pull(out, decodeMicros);
            const orvex::media::JitterRecord record = stream.takeRecord(t);
            concealed += record.concealedFrames;
            dropped += record.droppedPackets;
            delayAt.push_back(record.delayMs);
            if (playing) played.insert(played.end(), out, out + kFrameSamples);
        }

        const auto mean = [&](int fromMs, int toMs) {
            double sum = 0;
            for (int i = fromMs / 20; i < toMs / 20; ++i) sum += delayAt[i];
            return sum / ((toMs - fromMs) / 20);
        };
        const double start = mean(2000, 4000);
        const double end = mean(28000, 30000);
        EXPECT_NEAR(end, start, 60.0) << "delay at the start " << start << " ms, at the end " << end << " ms";
        EXPECT_LT(start, 200.0);
        if (c.stallMs > 0) {
            const int back = c.stallAtMs + c.stallMs + 2000;
            EXPECT_NEAR(mean(back, back + 1000), start, 60.0) << "two seconds after the stall";
        }
        // Concealment only where the jitter forced it (and the stall's own).
        EXPECT_LE(concealed + dropped, kPackets / 50u + (c.stallMs / 20u)) << concealed << " concealed, " << dropped
                                                                             << " dropped";
        // Where it was shortened, the splices join smoothly: no step beyond what the source has.
        int maxStep = 0;
        for (size_t i = 1; i < played.size(); ++i) maxStep = std::max(maxStep, std::abs(played[i] - played[i - 1]));
        EXPECT_LE(maxStep, maxSourceStep * 3 / 2);
    }
}

// What the sound server holds counts toward the minimum playout delay: the
// estimate is the lowest it held over a second (a dip while the writer was
// held up counts, a full queue after a write does not), readings not yet
// known are passed over, and the first one stands until a second was seen.
TEST(PlayoutDelay, TheSpeakersQueueIsCountedByItsLowestOverASecond) {
    SpeakerDelay speaker;
    EXPECT_EQ(speaker.ms(), 0);
    speaker.add(0);
    speaker.add(-5000);
    EXPECT_EQ(speaker.ms(), 0) << "unknown readings";
    speaker.add(56000);
    EXPECT_EQ(speaker.ms(), 56) << "the first reading stands";
    for (int i = 1; i < kSpeakerWindowPeriods; ++i) speaker.add(i == 20 ? 31000 : 45000 + (i % 2) * 20000);
    EXPECT_EQ(speaker.ms(), 31) << "the first window's lowest";
    for (int i = 0; i < kSpeakerWindowPeriods - 1; ++i) speaker.add(45000 + (i % 2) * 20000);
    EXPECT_EQ(speaker.ms(), 31) << "moves once a window";
    speaker.add(0);
    EXPECT_EQ(speaker.ms(), 31) << "an unknown reading ends no window";
    speaker.add(47000);
    EXPECT_EQ(speaker.ms(), 45);
    speaker.reset();
    EXPECT_EQ(speaker.ms(), 0);

    struct Floor {
        int minMs, speakerMs, jitterMs;
    };
    for (const Floor f : {Floor{100, 0, 100}, Floor{100, 45, 55}, Floor{100, 80, kMinJitterDelayMs},
                          Floor{20, 45, 20}, Floor{0, 45, 0}, Floor{2000, 45, 1955}}) {
        EXPECT_EQ(jitterFloorMs(f.minMs, f.speakerMs), f.jitterMs) << f.minMs << " ms, the speaker " << f.speakerMs;
    }
}

}  // namespace
