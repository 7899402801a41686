/*
 * Drives one receiver from four threads at once, sending and receiving audio and video, while the
 * main thread sums its counters. The packets to be received are made beforehand by a second object
 * with the same secret, so the threads write to no common state but the receiver and two atomics.
 * After the joins the counters must be exact and the sampled payloads restored.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "encryption_fixture.h"

namespace {

using namespace orvex::rtc;

// The bridge's four callers at once, each on its medium and direction, while
// the statistics read the counters.
TEST(PacketEncryptionThreads, FourCallersAndACounterReader) {
    EncryptionCall call;
    auto sender = call.make("secret");
    auto receiver = call.make("secret");
    ASSERT_TRUE(receiver->cipherContexts());
    constexpr int kPackets = 300;
    const uint64_t now = call.f.clock.monotonic_ms();
    std::vector<audio_packet_t> audioIn;
    std::vector<video_packet_t> videoIn;
    for (int i = 0; i < kPackets; ++i) {
        auto a = sentAudio(uint32_t(i), 100, now);
        auto v = sentVideo(uint32_t(i), 1000, now);
        ASSERT_EQ(sender->onAudioPacket(a), 0);
        ASSERT_EQ(sender->onVideoPacket(v), 0);
        audioIn.push_back(arrived(a, 5, now));
        videoIn.push_back(arrived(v, 5, now));
    }

    std::atomic<int> running{4};
    // Workers count failures instead of asserting: an ASSERT returns from the lambda, which would
    // skip the decrement of running and leave the loop below spinning.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kPackets; ++i) {
            auto a = sentAudio(uint32_t(i), 100, now);
            if (receiver->onAudioPacket(a) != 0) ++failures;
        }
        --running;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kPackets; ++i) {
            auto v = sentVideo(uint32_t(i), 1000, now);
            if (receiver->onVideoPacket(v) != 0) ++failures;
        }
        --running;
    });
    threads.emplace_back([&] {
        // Packets are changed in place, and no other thread touches audioIn until the joins; the
        // payload must be back at its 100 plain bytes.
        for (auto& a : audioIn) {
            if (receiver->onAudioPacket(a) != 0 || a.payload.size() != 100) ++failures;
        }
        --running;
    });
    threads.emplace_back([&] {
        for (auto& v : videoIn) {
            if (receiver->onVideoPacket(v) != 0 || v.payload.size() != 1000) ++failures;
        }
        --running;
    });
    // Each pass overwrites the sum, so the check after the joins judges the last sample; it stays
    // 0 if the threads finish before the first pass.
    uint64_t seen = 0;
    while (running.load() > 0) {
        seen = uint64_t(receiver->audioSentCount) + receiver->audioReceivedCount + receiver->videoSentCount +
               receiver->videoReceivedCount + receiver->audioReceiveDropped + receiver->videoReceiveDropped;
        std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    // Four counters end at 300 each with no drops, so no sample may exceed 4 * 300 = 1200.
    EXPECT_LE(seen, 4u * kPackets);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(receiver->audioSentCount, uint32_t(kPackets));
    EXPECT_EQ(receiver->videoSentCount, uint32_t(kPackets));
    EXPECT_EQ(receiver->audioReceivedCount, uint32_t(kPackets));
    EXPECT_EQ(receiver->videoReceivedCount, uint32_t(kPackets));
    EXPECT_EQ(receiver->audioReceiveDropped + receiver->videoReceiveDropped, 0u);
    EXPECT_EQ(audioIn[7].payload, sentAudio(7, 100, now).payload);
    EXPECT_EQ(videoIn[9].payload, sentVideo(9, 1000, now).payload);
}

}  // namespace
