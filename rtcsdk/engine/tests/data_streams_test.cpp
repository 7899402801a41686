/*
 * Exercises the table that numbers data-stream messages and limits their rate, together with the
 * sliding window of messages and bytes. The fixture runs on a manual clock, so a test can step to
 * the exact millisecond at which a message leaves the one-second window. Streams are created
 * first, since admission needs an id from the table; the sequence number comes back through an
 * output argument that a refusal leaves alone. The last test does without the manual clock and
 * checks the numbering under concurrent callers.
 */
#include "data_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "clock.h"

using namespace orvex::rtc;
using orvex::commons::manual_clock;
using orvex::commons::scoped_clock_source;

namespace {

class DataStreamsTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the clock must outlive the source
    // that refers to it, and the table lives wholly under the manual clock.
    manual_clock clock_;
    scoped_clock_source installed_{clock_};
    DataStreamTable table_;
};

// The low bits hold the stream number and the top two the flags, 0x8000 for the first argument and
// 0x4000 for the second, so the third stream with the first flag alone is 0x8003. A sixth request
// gets 0, which admission refuses as an id.
TEST_F(DataStreamsTest, IdsCarryNumberAndFlagsUpToFiveStreams) {
    EXPECT_EQ(table_.createStream(true, true), 0xC001);
    EXPECT_EQ(table_.createStream(false, false), 2);
    EXPECT_EQ(table_.createStream(true, false), 0x8003);
    EXPECT_EQ(table_.createStream(false, true), 0x4004);
    EXPECT_EQ(table_.createStream(false, false), 5);
    EXPECT_EQ(table_.createStream(false, false), 0);
    EXPECT_EQ(table_.createStream(true, true), 0);

    // Clearing restarts the numbering as well as freeing the five places.
    table_.clear();
    EXPECT_EQ(table_.createStream(false, false), 1);
}

TEST_F(DataStreamsTest, UnknownIdsAreRefused) {
    const uint16_t id = table_.createStream(true, false);  // 0x8001
    uint32_t seq = 99;
    // The whole id must match, flags included: 0x0001 and 0xC001 name the existing stream 1 with
    // wrong flags, while 0x8002 has a number not yet created.
    for (uint16_t bad : {uint16_t(0), uint16_t(6), uint16_t(0x4000), uint16_t(0x0001), uint16_t(0xC001),
                         uint16_t(0x8002)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(table_.admitMessage(bad, 1, seq), kDataStreamUnknown);
    }
    EXPECT_EQ(seq, 99u);
    EXPECT_EQ(table_.admitMessage(id, 1, seq), 0);
    EXPECT_EQ(seq, 1u);

    // Streams of an ended call are gone.
    table_.clear();
    EXPECT_EQ(table_.admitMessage(id, 1, seq), kDataStreamUnknown);
}

TEST_F(DataStreamsTest, ThirtyMessagesAStreamPerSecond) {
    const uint16_t id = table_.createStream(false, false);
    uint32_t seq = 0;
    for (uint32_t i = 1; i <= 30; ++i) {
        ASSERT_EQ(table_.admitMessage(id, 1, seq), 0);
        EXPECT_EQ(seq, i);
        clock_.advance(10);
    }
    // 300 ms after the first message.
    EXPECT_EQ(table_.admitMessage(id, 1, seq), kDataStreamRateExceeded);
    EXPECT_EQ(seq, 30u);
    clock_.advance(699);  // 999 ms after the first
    EXPECT_EQ(table_.admitMessage(id, 1, seq), kDataStreamRateExceeded);
    clock_.advance(1);  // 1000 ms: the first has left the window
    // One place is free, as the second message came at 10 ms and stays until 1010 ms. The number
    // is 31 because the two refusals used none up.
    EXPECT_EQ(table_.admitMessage(id, 1, seq), 0);
    EXPECT_EQ(seq, 31u);

    // Another stream has a window of its own.
    const uint16_t other = table_.createStream(false, false);
    EXPECT_EQ(table_.admitMessage(other, 1, seq), 0);
    EXPECT_EQ(seq, 1u);
}

TEST_F(DataStreamsTest, AllStreamsTogetherCarry6144BytesPerSecond) {
    const uint16_t a = table_.createStream(false, false);
    const uint16_t b = table_.createStream(true, true);
    uint32_t seq = 0;
    // Even turns go to b and odd ones to a, three each; 6 x 1024 = 6144 reaches the limit exactly,
    // which is still allowed.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(table_.admitMessage(i % 2 ? a : b, 1024, seq), 0);
    EXPECT_EQ(table_.admitMessage(a, 1, seq), kDataStreamTotalRateExceeded);
    EXPECT_EQ(seq, 3u);  // stream a's third; the refusal took none
    clock_.advance(1000);
    EXPECT_EQ(table_.admitMessage(a, 1024, seq), 0);
    EXPECT_EQ(seq, 4u);
}

TEST_F(DataStreamsTest, AStreamRefusalStillCountsItsBytes) {
    const uint16_t busy = table_.createStream(false, false);
    const uint16_t other = table_.createStream(false, false);
    uint32_t seq = 0;
    for (int i = 0; i < 30; ++i) ASSERT_EQ(table_.admitMessage(busy, 1, seq), 0);
    // Refused by its stream, yet its 1024 bytes stay in the total window.
    EXPECT_EQ(table_.admitMessage(busy, 1024, seq), kDataStreamRateExceeded);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(table_.admitMessage(other, 1024, seq), 0);
    // 30 + 1024 + 4096 = 5150 bytes; another 1024 would exceed 6144.
    EXPECT_EQ(table_.admitMessage(other, 1024, seq), kDataStreamTotalRateExceeded);
    // 5150 + 994 = 6144 just fits, so the refusal by the total, unlike the one by the stream, left
    // no bytes behind.
    EXPECT_EQ(table_.admitMessage(other, 994, seq), 0);
    clock_.advance(1000);
    EXPECT_EQ(table_.admitMessage(other, 1024, seq), 0);
}

TEST_F(DataStreamsTest, RateWindowLimits) {
    RateWindow window;
    EXPECT_EQ(window.add(10, 2, 0), 0);
    EXPECT_EQ(window.add(10, 2, 0), 0);
    EXPECT_EQ(window.add(10, 2, 0), kDataStreamRateExceeded);
    // A limit of 0 switches that check off. The window holds 10 + 10 = 20 bytes, the refused third
    // message not being counted, so 10 more would pass 25 while 5 more reach it exactly.
    EXPECT_EQ(window.add(10, 0, 25), kDataStreamTotalRateExceeded);
    EXPECT_EQ(window.add(5, 0, 25), 0);
    EXPECT_EQ(window.bytes(), 25u);
    window.expire(orvex::commons::tick_ms() + 1000);
    EXPECT_EQ(window.bytes(), 0u);
    EXPECT_EQ(window.messages(), 0u);
}

// Four application threads admit on two streams while the engine thread
// walks the streams; every sequence number is handed out once.
TEST(DataStreamsThreads, FourAdmittingThreads) {
    DataStreamTable table;
    const uint16_t a = table.createStream(true, true);
    const uint16_t b = table.createStream(false, false);
    std::atomic<int> admitted{0};
    std::vector<std::vector<uint32_t>> seqs(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                uint32_t seq = 0;
                if (table.admitMessage(t % 2 ? a : b, 1, seq) == 0) {
                    // Each thread appends to its own vector, so no lock is needed; the vectors are
                    // read after the joins.
                    seqs[t].push_back(seq);
                    ++admitted;
                }
            }
        });
    }
    uint32_t walked = 0;
    for (int i = 0; i < 100; ++i)
        table.forEach([&](uint16_t, DataStreamTable::Stream& stream) {
            ++stream.syncCounter;
            ++walked;
        });
    for (auto& thread : threads) thread.join();
    std::vector<uint32_t> all[2];
    for (int t = 0; t < 4; ++t) all[t % 2].insert(all[t % 2].end(), seqs[t].begin(), seqs[t].end());
    for (auto& stream : all) {
        std::sort(stream.begin(), stream.end());
        // Two threads share a stream, so their merged numbers must run 1, 2, 3 with no repeat; a
        // refused attempt that used up a number would show as a gap.
        for (size_t i = 0; i < stream.size(); ++i) EXPECT_EQ(stream[i], i + 1);
    }
    // How many attempts get through depends on timing, so the exact count is left open.
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(walked, 200u);
}

}  // namespace
