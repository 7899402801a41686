// The microphone capture against the run's PulseAudio daemon, and the echo
// canceller on a synthetic echo.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <vector>

#include "audio_capture.h"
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
    const size_t stopped = blocks.count();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    EXPECT_EQ(blocks.sizes.size(), stopped) << "a block after stop";
    for (size_t size : blocks.sizes) ASSERT_EQ(size, media::kCaptureBlockSamples);
    // Each block starts 10 ms after the one before, give or take the estimate's jitter.
    EXPECT_GE(blocks.times.front(), before - 200000);
    for (size_t i = 1; i < blocks.times.size(); ++i) {
        ASSERT_NEAR(blocks.times[i] - blocks.times[i - 1], 10000, 8000) << "block " << i;
    }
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

// Speech-like far end (noise in syllables) and its echo 40 ms later at half
// level in the microphone: after 3 s the canceller removes most of it.
TEST(AudioProcessing, CancelsTheFarEndsEcho) {
    media::AudioProcessing processing;
    ASSERT_TRUE(processing.ok());
    processing.setStreamDelayMs(40);
    constexpr size_t kBlock = media::kCaptureBlockSamples;
    constexpr size_t kDelay = 4 * kBlock;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<int16_t> far;
    for (size_t i = 0; i < 6 * 48000; ++i) {
        const double syllable = std::fabs(std::sin(M_PI * static_cast<double>(i) / 9600.0));
        far.push_back(static_cast<int16_t>(std::clamp(noise(random) * syllable, -32000.0, 32000.0)));
    }
    double in = 0, out = 0;
    for (size_t at = 0; at + kBlock <= far.size(); at += kBlock) {
        processing.analyzeFarEnd(&far[at], kBlock);
        std::vector<int16_t> near(kBlock, 0);
        for (size_t i = 0; i < kBlock; ++i) {
            if (at + i >= kDelay) near[i] = static_cast<int16_t>(far[at + i - kDelay] / 2);
        }
        const double before = energy(near);
        processing.processNearEnd(near.data(), kBlock);
        if (at >= 3 * 48000) {
            in += before;
            out += energy(near);
        }
    }
    EXPECT_GE(10 * std::log10(in / std::max(out, 1.0)), 20.0);
}

}  // namespace
