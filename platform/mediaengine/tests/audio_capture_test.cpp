// The microphone capture against the run's PulseAudio daemon, and the echo
// canceller on a synthetic echo.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "audio_capture.h"
#include "capture_timeline.h"
#include "echo_delay.h"
#include "pulse_helpers.h"

namespace {

using namespace audiotest;

struct Blocks {
    void add(const int16_t* samples, size_t count, int64_t timeUs) {
        std::lock_guard<std::mutex> lock(mutex);
        sizes.push_back(count);
        times.push_back(timeUs);
        pcm.insert(pcm.end(), samples, samples + count);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return sizes.size();
    }
    std::mutex mutex;
    std::vector<size_t> sizes;
    std::vector<int64_t> times;
    std::vector<int16_t> pcm;
};

TEST(AudioCapture, DeliversTenMillisecondBlocksOnTheMonotonicClock) {
    REQUIRE_PULSE();
    ToneSink tone("capture_tone", 523);
    ASSERT_TRUE(tone.ok());
    Blocks blocks;
    media::AudioCapture capture([&](const int16_t* s, size_t n, int64_t t) { blocks.add(s, n, t); });
    const int64_t before = nowMicros();
    ASSERT_TRUE(capture.start(tone.source()));
    EXPECT_TRUE(capture.available());
    ASSERT_TRUE(waitFor([&] { return blocks.count() >= 150; }));
    capture.stop();
    const int64_t stoppedAt = nowMicros();
    const size_t stopped = blocks.count();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    EXPECT_EQ(blocks.sizes.size(), stopped) << "a block after stop";
    for (size_t size : blocks.sizes) ASSERT_EQ(size, media::kCaptureBlockSamples);
    // Blocks follow each other 10 ms apart; a loaded machine may lose a
    // stretch (a longer step), but time never runs backwards and stays near now.
    EXPECT_GE(blocks.times.front(), before - 200000);
    EXPECT_LE(blocks.times.back(), stoppedAt);
    EXPECT_GE(blocks.times.back(), stoppedAt - 500000);
    std::vector<int64_t> steps;
    for (size_t i = 1; i < blocks.times.size(); ++i) {
        ASSERT_GT(blocks.times[i], blocks.times[i - 1]) << "block " << i;
        steps.push_back(blocks.times[i] - blocks.times[i - 1]);
    }
    std::sort(steps.begin(), steps.end());
    EXPECT_NEAR(steps[steps.size() / 2], 10000, 1000);
    EXPECT_NEAR(dominantHz(blocks.pcm, 1.0), 523.0, 2.0);
}

TEST(AudioCapture, AMissingSourceIsWaitedForAndALostOneReturns) {
    REQUIRE_PULSE();
    Blocks blocks;
    std::mutex mutex;
    std::vector<bool> states;
    media::AudioCapture capture([&](const int16_t* s, size_t n, int64_t t) { blocks.add(s, n, t); },
                                [&](bool available) {
                                    std::lock_guard<std::mutex> lock(mutex);
                                    states.push_back(available);
                                });
    auto told = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    };
    ASSERT_TRUE(capture.start(privateName("later") + ".monitor"));
    EXPECT_FALSE(capture.available());

    PrivateSink later("later");
    ASSERT_TRUE(later.ok());
    ASSERT_TRUE(waitFor([&] { return told().size() == 1; }));
    EXPECT_TRUE(told()[0]);
    const size_t flowing = blocks.count();
    ASSERT_TRUE(waitFor([&] { return blocks.count() >= flowing + 20; }));

    // Gone: told once, and the capture does not move to another source.
    later.unload();
    ASSERT_TRUE(waitFor([&] { return told().size() == 2; }));
    EXPECT_FALSE(told()[1]);
    EXPECT_FALSE(capture.available());
    // Back under the same name.
    ASSERT_TRUE(later.load());
    ASSERT_TRUE(waitFor([&] { return told().size() == 3; }));
    EXPECT_TRUE(told()[2]);
    const size_t back = blocks.count();
    EXPECT_TRUE(waitFor([&] { return blocks.count() >= back + 20; }));
}

// The capture times of a stream's reads, read by read. True time runs from 0;
// each read's estimate is late by the delivery's delay, never early. Blocks
// always follow each other, never run ahead of the estimate once drawn back
// (not even after a burst held up on a busy machine), and come to the true
// time, past a stretch the stream lost too.
TEST(CaptureTimeline, BlocksKeepTheirOrderAndComeToTheirTimes) {
    constexpr size_t kBlock = media::kCaptureBlockSamples;      // 10 ms
    constexpr int64_t kReadUs = 7000;                           // reads of 7 ms
    constexpr size_t kRead = kBlock * 7 / 10;
    constexpr int kSettledRead = 100;
    constexpr int kConfirmReads = media::CaptureTimeline::kConfirmUs / kReadUs + 2;
    struct Case {
        const char* name;
        int64_t firstDelayUs;  // how late the first read's estimate is
        int64_t laterDelayUs;  // how late every later one is
        int heldAt = -1;       // the first of three reads held up by heldUs
        int64_t heldUs = 0;
        int lostAt = -1;  // from this read on, lostUs of samples never came
        int64_t lostUs = 0;
    };
    const Case cases[] = {
        {"on time", 0, 0},
        {"a late first delivery", 240000, 500},
        {"a steady delivery delay", 3000, 3000},
        {"a burst held up", 0, 500, 120, 60000},
        {"a lost stretch", 0, 500, -1, 0, 150, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::CaptureTimeline timeline(media::kCaptureRate, kBlock);
        size_t pending = 0;
        int64_t lastBlock = INT64_MIN;
        int64_t firstOfLast = 0;
        int64_t truthOfLast = 0;
        for (int i = 0; i < 200; ++i) {
            const bool lost = c.lostAt >= 0 && i >= c.lostAt;
            const int64_t truth = i * kReadUs + (lost ? c.lostUs : 0);
            const bool held = c.heldAt >= 0 && i >= c.heldAt && i < c.heldAt + 3;
            const int64_t estimate = truth + (i == 0 ? c.firstDelayUs : held ? c.heldUs : c.laterDelayUs);
            const int64_t first = timeline.place(estimate, kRead, pending);
            // Past a loss the count runs early until the gap has held.
            if (!lost || i >= c.lostAt + kConfirmReads) {
                ASSERT_GE(first, truth) << "read " << i << " before its samples";
            }
            if (i >= kSettledRead) {
                ASSERT_LE(first, estimate) << "read " << i << " ahead of its estimate";
            }
            // The blocks this read begins start after the one before.
            const size_t offset = pending == 0 ? 0 : kBlock - pending;
            for (size_t at = offset; at < kRead; at += kBlock) {
                const int64_t start = first + static_cast<int64_t>(at) * 1000000 / media::kCaptureRate;
                ASSERT_GT(start, lastBlock) << "read " << i;
                lastBlock = start;
            }
            pending = (pending + kRead) % kBlock;
            firstOfLast = first;
            truthOfLast = truth;
        }
        EXPECT_NEAR(static_cast<double>(firstOfLast - truthOfLast), static_cast<double>(c.laterDelayUs), 1000.0);
    }
}

// Speech-like far end (noise in syllables) and its echo at half level in the
// microphone: after 3 s the canceller removes most of it. Either the caller
// says how late the echo comes, or the far end is given with the time it is
// heard (here 100 ms after it is handed over, as a playout buffer holds it)
// and the capture comes in bursts of five blocks: the echo still follows its
// reference by only what no device reports. A microphone that heard nothing of
// the far end for seconds (a headset) and then hears its echo gets it
// cancelled as well.
TEST(AudioProcessing, CancelsTheFarEndsEcho) {
    struct Case {
        const char* name;
        int reportedDelayMs;
        int64_t heardAfterUs;  // from handing a far block over to its being heard
        size_t echoBlocks;     // from a block's being heard to its echo's capture
        size_t burst;          // near blocks delivered at once
        int64_t echoFromUs = 0;  // the microphone silent before
    };
    const Case cases[] = {
        {"echo as late as reported", 40, 0, 4, 1},
        {"far end timed as heard, bursty capture", 0, 100000, 2, 5},
        {"echo 150 ms past its reference, not reported", 0, 0, 15, 1},
        {"a headset taken off after 3 s", 0, 0, 2, 1, 3000000},
    };
    constexpr size_t kBlock = media::kCaptureBlockSamples;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<int16_t> far;
    for (size_t i = 0; i < 8 * 48000; ++i) {
        const double syllable = std::fabs(std::sin(M_PI * static_cast<double>(i) / 9600.0));
        far.push_back(static_cast<int16_t>(std::clamp(noise(random) * syllable, -32000.0, 32000.0)));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::AudioProcessing processing;
        ASSERT_TRUE(processing.ok());
        if (c.reportedDelayMs != 0) processing.setStreamDelayMs(c.reportedDelayMs);
        const size_t delay = c.echoBlocks * kBlock;
        std::vector<std::vector<int16_t>> pending;
        std::vector<int64_t> pendingTimes;
        double in = 0, out = 0;
        for (size_t at = 0; at + kBlock <= far.size(); at += kBlock) {
            // Played and captured on a clock of its own: one block every 10 ms.
            const int64_t timeUs = static_cast<int64_t>(at / kBlock) * 10000;
            processing.analyzeFarEnd(&far[at], kBlock, timeUs + c.heardAfterUs);
            // What the microphone took at timeUs: the far end heard `delay` earlier.
            std::vector<int16_t> near(kBlock, 0);
            const int64_t heardFrom = static_cast<int64_t>(at) - static_cast<int64_t>(delay) -
                                      static_cast<int64_t>(c.heardAfterUs / 10000 * kBlock);
            for (size_t i = 0; i < kBlock && timeUs >= c.echoFromUs; ++i) {
                const int64_t from = heardFrom + static_cast<int64_t>(i);
                if (from >= 0) near[i] = static_cast<int16_t>(far[static_cast<size_t>(from)] / 2);
            }
            pending.push_back(std::move(near));
            pendingTimes.push_back(timeUs);
            if (pending.size() < c.burst) continue;
            for (size_t k = 0; k < pending.size(); ++k) {
                const double before = energy(pending[k]);
                processing.processNearEnd(pending[k].data(), kBlock, pendingTimes[k]);
                if (pendingTimes[k] >= c.echoFromUs + 3000000) {
                    in += before;
                    out += energy(pending[k]);
                }
            }
            pending.clear();
            pendingTimes.clear();
        }
        EXPECT_GE(10 * std::log10(in / std::max(out, 1.0)), 20.0);
    }
}

// A headset: the microphone hears the near voice over a little hiss and
// nothing of the far end. A near sentence spoken while the far side talks on
// comes through the canceller as whole as with the far side silent: no
// syllable cut for looking like the far voice.
TEST(AudioProcessing, KeepsTheNearVoiceWholeWhileTheFarSideTalks) {
    constexpr size_t kBlock = media::kCaptureBlockSamples;
    constexpr size_t kNearFrom = 4 * 48000;  // the far side talking alone before
    testsupport::TempDir dir;
    auto say = [&](const std::string& name, const std::string& pitch, const std::string& text) {
        const std::string wav = dir.file(name + ".wav"), raw = dir.file(name + ".raw");
        const std::string command = "espeak-ng -p " + pitch + " -w " + wav + " '" + text +
                                    "' && ffmpeg -loglevel error -y -i " + wav + " -ar 48000 -ac 1 -f s16le " + raw;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readPcm(raw);
    };
    const std::vector<int16_t> farVoice = say("far", "30", "The river runs past the old mill and on to the sea");
    const std::vector<int16_t> nearVoice = say("near", "70", "Seven bright kites drift over the quiet green hills");
    ASSERT_GT(farVoice.size(), 48000u);
    ASSERT_GT(nearVoice.size(), 48000u);

    // What the canceller makes of the near sentence, the far voice looping or not.
    auto through = [&](bool farTalks) {
        media::AudioProcessing processing;
        EXPECT_TRUE(processing.ok());
        std::mt19937 random(3);
        std::normal_distribution<double> hiss(0, 10);
        std::vector<int16_t> far(kBlock), near(kBlock), out;
        for (size_t at = 0; at < kNearFrom + nearVoice.size(); at += kBlock) {
            const int64_t timeUs = static_cast<int64_t>(at / kBlock) * 10000;
            for (size_t i = 0; i < kBlock; ++i) {
                far[i] = farTalks ? farVoice[(at + i) % farVoice.size()] : 0;
                const size_t n = at + i;
                const double voice = n >= kNearFrom && n - kNearFrom < nearVoice.size() ? nearVoice[n - kNearFrom] : 0;
                near[i] = static_cast<int16_t>(std::clamp(voice + hiss(random), -32000.0, 32000.0));
            }
            processing.analyzeFarEnd(far.data(), kBlock, timeUs);
            processing.processNearEnd(near.data(), kBlock, timeUs);
            if (at >= kNearFrom) out.insert(out.end(), near.begin(), near.end());
        }
        out.resize(nearVoice.size());
        return out;
    };
    auto envelope = [&](const std::vector<int16_t>& s) {
        std::vector<double> e;
        for (size_t at = 0; at + kBlock <= s.size(); at += kBlock) {
            e.push_back(rms(std::vector<int16_t>(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + kBlock))));
        }
        return e;
    };
    const std::vector<double> spoken = envelope(nearVoice);
    const double peak = *std::max_element(spoken.begin(), spoken.end());
    auto correlation = [&](const std::vector<double>& b) {
        const std::vector<double>& a = spoken;
        double ma = 0, mb = 0;
        for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
        ma /= static_cast<double>(a.size()), mb /= static_cast<double>(a.size());
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            ab += (a[i] - ma) * (b[i] - mb), aa += (a[i] - ma) * (a[i] - ma), bb += (b[i] - mb) * (b[i] - mb);
        }
        return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
    };
    // Stretches of 20 ms or more where a voiced sound came out over 12 dB weaker.
    auto cuts = [&](const std::vector<double>& heard) {
        int stretches = 0, run = 0;
        for (size_t i = 0; i < spoken.size(); ++i) {
            const bool cut = spoken[i] >= peak / 10 && heard[i] < spoken[i] / 4;
            run = cut ? run + 1 : 0;
            if (run == 2) ++stretches;
        }
        return stretches;
    };
    const std::vector<double> alone = envelope(through(false)), overFar = envelope(through(true));
    EXPECT_GE(correlation(overFar), correlation(alone) - 0.03) << "alone " << correlation(alone);
    EXPECT_LE(cuts(overFar), cuts(alone) + 1) << "alone " << cuts(alone);
}

// The delay reported to the canceller follows a lag that three estimates in a
// row (half a second apart, over windows of a second) agree on, and nothing
// the two windows holding a speech onset show alone.
TEST(EchoDelay, TheReportedDelayFollowsOnlyALagThatHolds) {
    struct Case {
        const char* name;
        int startMs;
        std::vector<int> estimates;  // -1: none
        std::vector<int> delays;     // reported after each
    };
    const Case cases[] = {
        {"a speech onset's false lag in the two windows holding it", 0, {310, 310, 10, 10}, {0, 0, 0, 0}},
        {"a lag that holds", 0, {150, 150, 150}, {0, 0, 130}},
        {"the same lag within 20 ms", 0, {140, 160, 150}, {0, 0, 130}},
        {"interrupted by a window that says nothing", 0, {150, 150, -1, 150, 150, 150}, {0, 0, 0, 0, 0, 130}},
        {"a lag the reported delay covers", 120, {150, 150, 150}, {120, 120, 120}},
        {"back to the devices' own latency", 0, {300, 300, 300, 10, 10, 10}, {0, 0, 280, 280, 280, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::EchoDelayFollower follower;
        int delay = c.startMs;
        std::vector<int> delays;
        for (const int e : c.estimates) delays.push_back(delay = follower.follow(e, delay));
        EXPECT_EQ(delays, c.delays);
    }
}

// The canceller is given the far end unless the microphone stays near silent
// while the far end talks (two windows in a row), and is given it again once
// an echo shows a lag three estimates in a row agree on. A quiet far end, a
// near side talking, or one estimate alone decide nothing.
TEST(EchoDelay, TheFarEndIsUnheardOnlyOnAQuietMicrophoneAndHeardAgainOnAnEchoThatHolds) {
    struct Window {
        int estimate;  // -1: none
        double near, far;
    };
    const Window quietMic{-1, 5, 2000}, farQuiet{-1, 5, 200}, nearTalks{-1, 1500, 2000}, lost{-1, 0, 0};
    const Window echo{40, 800, 2000}, otherEcho{200, 800, 2000};
    struct Case {
        const char* name;
        std::vector<Window> windows;
        std::vector<bool> heard;  // after each
    };
    const Case cases[] = {
        {"a headset", {quietMic, quietMic, quietMic}, {true, false, false}},
        {"one quiet window between talk", {quietMic, nearTalks, quietMic, nearTalks}, {true, true, true, true}},
        {"a far end too quiet to tell", {farQuiet, farQuiet, farQuiet}, {true, true, true}},
        {"the near side talking over a headset",
         {quietMic, quietMic, nearTalks, lost, nearTalks},
         {true, false, false, false, false}},
        {"a headset taken off", {quietMic, quietMic, echo, echo, echo}, {true, false, false, false, true}},
        {"an echo whose lag does not hold", {quietMic, quietMic, echo, otherEcho, echo}, {true, false, false, false, false}},
        {"a stray echo between quiet windows", {quietMic, echo, quietMic}, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::EchoCoupling coupling;
        std::vector<bool> heard;
        for (const Window& w : c.windows) {
            coupling.update(w.estimate, {w.near, w.far});
            heard.push_back(coupling.heard());
        }
        EXPECT_EQ(heard, c.heard);
    }
}

// A speech-like envelope (syllables of random length and level between
// pauses) on the far side; the near side hears it `lagMs` later at half level
// over a little noise, or hears something else. The estimator finds the lag
// from 1 s of microphone, and says nothing when the near end is not the far
// end's echo or the capture lost most of the window.
TEST(EchoDelay, FindsTheLagOnlyWhenTheMicrophoneHearsTheFarEnd) {
    using media::EchoDelayEstimator;
    struct Case {
        const char* name;
        int lagMs;
        enum { kEcho, kFarSilent, kOtherVoice, kCaptureLost } near;
        int expected;  // -1: no estimate
    };
    const Case cases[] = {
        {"no lag", 0, Case::kEcho, 0},
        {"a loopback's lag", 80, Case::kEcho, 80},
        {"a wireless speaker's lag", 300, Case::kEcho, 300},
        {"the longest lag looked for", 440, Case::kEcho, 440},
        {"the far end silent", 80, Case::kFarSilent, -1},
        {"the near end talking alone", 80, Case::kOtherVoice, -1},
        {"the capture lost every other block", 80, Case::kCaptureLost, -1},
    };
    auto speech = [](unsigned seed, size_t slots) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> length(8, 30), pause(3, 15);
        std::uniform_real_distribution<double> level(500, 4000);
        std::vector<double> out;
        while (out.size() < slots) {
            const int n = length(random);
            const double peak = level(random);
            for (int i = 0; i < n; ++i) out.push_back(peak * std::sin(M_PI * (i + 0.5) / n));
            out.insert(out.end(), static_cast<size_t>(pause(random)), 0.0);
        }
        out.resize(slots);
        return out;
    };
    constexpr int64_t kStartUs = 5000000 + 4000;  // off the slot grid
    constexpr size_t kSlots = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoDelayEstimator estimator;
        const std::vector<double> far = speech(3, kSlots), other = speech(11, kSlots);
        std::mt19937 random(5);
        std::uniform_real_distribution<double> noise(0, 40);
        const size_t lag = static_cast<size_t>(c.lagMs / 10);
        for (size_t i = 0; i < kSlots; ++i) {
            const int64_t t = kStartUs + static_cast<int64_t>(i) * 10000;
            estimator.addFar(t, c.near == Case::kFarSilent ? 0 : far[i]);
            double near = noise(random);
            if (c.near == Case::kOtherVoice) near += other[i];
            else if (i >= lag) near += far[i - lag] / 2;
            if (c.near != Case::kCaptureLost || i % 2 == 0) estimator.addNear(t + 1500, near);
        }
        const int found = estimator.estimate();
        if (c.expected < 0) {
            EXPECT_EQ(found, -1);
        } else {
            EXPECT_NEAR(found, c.expected, 10);
        }
    }
}

}  // namespace
