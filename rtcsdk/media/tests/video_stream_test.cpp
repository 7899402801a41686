/*
 * Drives VideoStream with hand-made packets on the fixture's clock and checks what it accepts,
 * asks for again and reports as delay. Packets go in through place, and advancing the clock runs
 * the stream's 50 ms and one-second timers; some tests call updateDelay directly instead. The
 * effects are read from the stream's accessors, from the sends recorded by the controller and from
 * the delays recorded by the engine. Anything the stream reads on construction, such as the
 * configured delay, has to be set before make.
 */
#include "video_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "call_fixture.h"
#include "media_log.h"

using orvex::rtc::video_packet_t;
using orvex::rtc::VideoStream;
using orvex::rtc::RecordingZebController;

namespace {

constexpr uint32_t kUid = 42;

video_packet_t video(uint32_t seq, uint64_t atMs, bool retransmitted = false) {
    video_packet_t p;
    p.uid = kUid;
    p.seq = seq;
    p.receiveTime = atMs;
    // Three times the number, so a test can tell from an entry's frameInfo which packet was stored
    // there.
    p.frameWord = seq * 3;
    p.localFlags = retransmitted ? 1 : 0;
    return p;
}

class VideoFixture : public ::testing::Test {
protected:
    explicit VideoFixture(const char* parameters = nullptr) {
        // Parameters go in before the call begins, and the stream is built later still, because
        // its constructor reads the configured delay once.
        if (parameters) f.set(parameters);
        f.begin();
    }
    std::unique_ptr<VideoStream> make() { return std::make_unique<VideoStream>(f.call.get(), kUid, 256); }
    uint64_t now() const { return f.clock.monotonic_ms(); }
    int place(VideoStream& s, uint32_t seq, bool retransmitted = false) {
        return s.onVideoPacket(video(seq, now(), retransmitted));
    }
    // The retransmission requests sent so far, each as its numbers in order.
    std::vector<std::vector<uint16_t>> requests() {
        std::vector<std::vector<uint16_t>> out;
        for (const RecordingZebController::Send& send : f.zeb().sends) {
            // Other kinds of send are skipped here but are cleared below along with the rest.
            if (send.kind != RecordingZebController::SendKind::VideoRexfer) continue;
            EXPECT_EQ(send.packet.uid, kUid);
            std::vector<uint16_t> seqs;
            for (size_t i = 0; i + 1 < send.packet.payload.size(); i += 2) {
                // Numbers travel low byte first: 355 is 0x0163 and arrives as 0x63, 0x01.
                seqs.push_back(uint16_t(send.packet.payload[i] | send.packet.payload[i + 1] << 8));
            }
            // The request carries its count in the packet's seq field.
            EXPECT_EQ(send.packet.seq, seqs.size());
            out.push_back(seqs);
        }
        // Clearing makes each call return only what was sent since the previous one.
        f.zeb().sends.clear();
        return out;
    }
    MinDelayRecord& minDelays() { return f.engine.minDelays; }

    CallFixture f;
};

TEST_F(VideoFixture, FirstPacketAtTheTopWraps) {
    auto s = make();
    EXPECT_EQ(s->state(), 0);
    EXPECT_EQ(place(*s, 65535), 0);
    EXPECT_EQ(s->windowStart(), 65535);
    EXPECT_EQ(s->windowEnd(), 0);
    // State 2 means the window wraps: its start, 65535, is not below its end, 0.
    EXPECT_EQ(s->state(), 2);
    EXPECT_EQ(place(*s, 65535), 1);
    EXPECT_EQ(place(*s, 0), 0);
    EXPECT_EQ(s->windowEnd(), 1);
    // An entry nobody filled holds 0xFFFFFFFF, so 0 shows that packet 0 was stored, not merely
    // counted.
    EXPECT_EQ(s->entry(1).frameInfo, 0u);
    // The rejected repeat is not counted.
    EXPECT_EQ(s->received(), 2u);
}

TEST_F(VideoFixture, PlacementAroundAFullWindow) {
    struct Case {
        uint32_t seq;
        int result;
        int start;
        int end;
        uint32_t lost;
    };
    // start 4744, end 5000, so L = 3976; 4745 .. 4998 have not arrived.
    const Case cases[] = {
        {4800, 0, 4744, 5000, 0},  // marked
        {4999, 1, 4744, 5000, 0},  // a repeat
        {4000, 1, 4744, 5000, 0},  // older than the window
        {3976, 1, 4744, 5000, 0},  // L itself is old
        {3975, 0, 5000, 5256, 0},  // below L: ahead, past the whole window
        {5001, 0, 4746, 5002, 1},  // by two; 4745 leaves missing
        {5300, 0, 5000, 5256, 0},  // 300 ahead moves exactly 256, counts nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seq);
        // Every case gets a new stream, since an accepted packet changes the window for whatever
        // follows.
        auto s = make();
        place(*s, 4744);
        // This number has index 255, the last that fits in 256 entries, so the end moves while the
        // start stays at 4744.
        place(*s, 4999);
        ASSERT_EQ(s->state(), 3);
        ASSERT_EQ(s->windowEnd(), 5000);
        const uint32_t received = s->received();
        EXPECT_EQ(place(*s, c.seq), c.result);
        EXPECT_EQ(s->windowStart(), c.start);
        EXPECT_EQ(s->windowEnd(), c.end);
        EXPECT_EQ(s->lost(), c.lost);
        EXPECT_EQ(s->received(), received + (c.result == 0 ? 1 : 0));
        EXPECT_EQ(s->windowSize(), 256u);
        if (c.result == 0) {
            const size_t index = c.start == 4744 ? c.seq - 4744 : 255;  // else the new last entry
            EXPECT_TRUE(s->entry(index).flags & VideoStream::kArrived);
            EXPECT_EQ(s->entry(index).frameInfo, c.seq * 3);
        }
    }
}

TEST_F(VideoFixture, RequestsNewestFirstInBatchesAtMostFiveTimesEach) {
    // Default parameters, so the window keeps its 256 entries for the whole test.
    auto s = make();
    place(*s, 100);
    // Numbers never seen are asked for too: the scan covers the whole window, not just the part up
    // to the highest packet.
    f.advance(50);
    // 101 .. 355 have not arrived: 255 numbers in batches of 64.
    auto batches = requests();
    ASSERT_EQ(batches.size(), 4u);
    EXPECT_EQ(batches[0].size(), 64u);
    EXPECT_EQ(batches[0].front(), 355);
    EXPECT_EQ(batches[0].back(), 292);
    EXPECT_EQ(batches[3].size(), 63u);
    EXPECT_EQ(batches[3].back(), 101);
    // rtt + 30 ms apart: nothing until 330 ms after the first round.
    place(*s, 200);
    // The first round ran at 50 ms, so the next is due at 50 + 300 + 30 = 380. The timer fires at
    // 350, too early, and then at 400.
    f.advance(300);
    EXPECT_TRUE(requests().empty());
    f.advance(50);
    batches = requests();
    size_t numbers = 0;
    for (const auto& b : batches) numbers += b.size();
    EXPECT_EQ(numbers, 254u);  // 200 has come meanwhile
    f.advance(5000);
    for (const auto& b : requests()) numbers += b.size();
    // The remaining rounds come at 750, 1100 and 1450 ms. Together with the one at 400 that makes
    // four, and with the very first the limit of five.
    EXPECT_EQ(numbers, 254u * 4);
    EXPECT_EQ(s->entry(1).requests & 0x1F, 5u);
    // Number 200 was in the first round only, then arrived.
    EXPECT_EQ(s->entry(100).requests & 0x1F, 1u);
}

TEST_F(VideoFixture, AnRttAbove2000SuspendsRequests) {
    auto s = make();
    // One above the limit; 2000 itself would still send requests.
    s->setRtt(2001);
    place(*s, 10);
    f.advance(200);
    EXPECT_TRUE(requests().empty());
    s->setRtt(50);
    EXPECT_EQ(s->rtt(), 200);
    f.advance(50);
    // The suspended runs changed no entry, so all 255 numbers are still due and go out at the
    // first tick after the round trip drops.
    EXPECT_EQ(requests().size(), 4u);
    f.advance(200);  // the next round waits for 200 + 30 ms
    EXPECT_TRUE(requests().empty());
    // Due 230 ms after the last round, so the tick at 250 ms sends it.
    f.advance(50);
    EXPECT_EQ(requests().size(), 4u);
}

class RampFixture : public VideoFixture {
protected:
    // A configured delay above the 400 ms start is what leaves room for a ramp.
    RampFixture() : VideoFixture(R"({"rtc.audio.min_playout_delay":1000})") {}
};

TEST_F(RampFixture, TheDelayRampsUpOnACleanStream) {
    auto s = make();
    EXPECT_EQ(minDelays().video, (std::vector<std::pair<uint32_t, int>>{{kUid, 400}}));
    EXPECT_EQ(minDelays().audioJitter, std::vector<int>{400});
    uint32_t seq = 1;
    // Five steps of 120 lead from 400 to 1000. The two further seconds show that nothing more is
    // set once the configured delay is reached.
    for (int second = 0; second < 7; ++second) {
        for (int i = 0; i < 20; ++i) place(*s, seq++);
        f.advance(1000);
    }
    std::vector<int> delays;
    for (const auto& call : minDelays().video) delays.push_back(call.second);
    EXPECT_EQ(delays, (std::vector<int>{400, 520, 640, 760, 880, 1000}));
    EXPECT_EQ(minDelays().audioJitter, delays);
    EXPECT_FALSE(s->ramping());
    EXPECT_DOUBLE_EQ(s->lossRatio(), 0.0);
}

TEST_F(RampFixture, RetransmissionsRaiseTheStepAndAQuietSecondChangesNothing) {
    auto s = make();
    // Ten of twenty are marked as retransmitted, so the second's loss is 10 / 20 = 0.5, which is
    // above 0.1 and takes the largest step.
    for (uint32_t seq = 1; seq <= 20; ++seq) place(*s, seq, seq % 2 == 0);  // half came again
    f.advance(1000);
    EXPECT_EQ(s->currentDelay(), 1000);  // 400 + 600, at most the configured delay
    // Smoothing takes a fifth of the new value: 0.5 x 0.2 = 0.1. The rate is 100 x 0.9 + 20 x 0.1
    // = 92.
    EXPECT_DOUBLE_EQ(s->lossRatio(), 0.1);
    EXPECT_DOUBLE_EQ(s->packetRate(), 92.0);
    const size_t calls = minDelays().video.size();
    // With no packets the update returns before it smooths anything, so silence does not lower the
    // loss or the rate.
    f.advance(1000);
    EXPECT_DOUBLE_EQ(s->lossRatio(), 0.1);
    EXPECT_DOUBLE_EQ(s->packetRate(), 92.0);
    EXPECT_EQ(minDelays().video.size(), calls);
}

TEST_F(VideoFixture, TheWindowGrowsToAt1024AndLatePacketsStayDuplicates) {
    auto s = make();  // configured 100: the ramp ends at once; target 1000 is far
    uint32_t seq = 1;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 5000; ++i) place(*s, seq++);
        // The rate becomes 100 x 0.9 + 5000 x 0.1 = 590 after the first round, which asks for 1.1
        // x 590 = 649 entries. The second round reaches 1031 and would ask for 1134, so the limit
        // of 1024 applies.
        s->updateDelay();
        EXPECT_LE(s->windowSize(), 1024u);
    }
    EXPECT_EQ(s->windowSize(), 1024u);
    EXPECT_FALSE(s->ramping());
    for (int i = 0; i < 2000; ++i) place(*s, seq++);
    ASSERT_EQ(uint16_t(s->windowEnd() - s->windowStart()), 1024 % 65536);
    // The oldest packet of the window again is a duplicate, not news.
    const uint32_t oldest = uint32_t(s->windowStart());
    const int start = s->windowStart();
    EXPECT_EQ(place(*s, oldest), 1);
    EXPECT_EQ(s->windowStart(), start);
}

TEST_F(VideoFixture, ARefusedVideoDelayIsLogged) {
    // Set before make, because the constructor already hands over the first delay.
    minDelays().videoResult = -7;
    VerboseLog log;
    auto s = make();
    EXPECT_TRUE(log.contains(2, "Failed to set video minimum delay for user:42"));
    // The audio delay is set before the video one, so it is recorded even though the video call
    // fails.
    EXPECT_EQ(minDelays().audioJitter, std::vector<int>{100});
}

TEST_F(VideoFixture, RandomSweepStaysWithinItsWindow) {
    auto s = make();
    std::mt19937 rng(5);
    uint16_t seq = uint16_t(rng());
    uint64_t at = now();
    // Packet times are kept apart from the fixture's clock, so they may jump back while the timers
    // run normally.
    for (int i = 0; i < 10000; ++i) {
        const int pick = int(rng() % 100);
        if (pick < 10) seq = uint16_t(seq - rng() % 300);       // repeats and late ones
        else if (pick < 13) seq = uint16_t(seq + rng() % 3000);  // jumps
        else if (pick < 14) seq = uint16_t(rng());               // anywhere
        else seq = uint16_t(seq + 1 + (pick < 30 ? rng() % 4 : 0));
        at = pick < 3 ? at - rng() % 500 : at + rng() % 10;  // time going back too
        const int result = s->onVideoPacket(video(seq, at, rng() % 7 == 0));
        ASSERT_TRUE(result == 0 || result == 1);
        // State 0 only exists before the first packet.
        ASSERT_GE(s->state(), 1);
        ASSERT_LE(s->state(), 3);
        if (i % 20 == 0) f.advance(50);
        if (i % 200 == 0) {
            // Values from 0 to 2999 cover both the floor of 200 and the range above 2000 where
            // requests stop.
            s->setRtt(int(rng() % 3000));
            s->updateDelay();
        }
        ASSERT_LE(s->windowSize(), 1024u);
    }
}

}  // namespace
