/*
 * Checks how gaps in 16-bit packet numbers are found, how arrivals are recorded and how old ones
 * are erased. Detection takes the previous number from its caller and leaves out numbers already
 * recorded, so the order is detect first, then record. A table covers the edge cases of one step,
 * and a random sweep compares the detector with a plain map over many steps.
 */
#include "packet_loss_detector.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include "media_log.h"

using orvex::rtc::PacketLossDetector;
using orvex::rtc::rtc_packet_t;

namespace {

// Channel 2 is the default because the expected log lines start with "[ch2]"; seq is 32 bits wide
// so that a test can pass numbers above 0xFFFF.
rtc_packet_t packet(uint32_t seq, uint64_t receiveMs = 1000, int32_t channel = 2) {
    rtc_packet_t p;
    p.seq = seq;
    p.receiveTime = receiveMs;
    p.channel = channel;
    return p;
}

TEST(PacketLossDetector, DetectLossTable) {
    struct Case {
        uint16_t last;
        uint16_t now;
        std::set<uint16_t> held;
        std::set<uint16_t> missing;
        const char* line;  // expected log line, or null for none
    };
    // The longest gap still reported: from 10 to 59 is a step of 49, which leaves the 48 numbers
    // 11 to 58 missing.
    std::set<uint16_t> gap11to58;
    for (uint16_t n = 11; n <= 58; ++n) gap11to58.insert(n);
    // A step of 49 is a loss, while 50, zero, a step back and the wrap from 65534 to 0 are logged
    // as out of order and report nothing. With 11 and 12 both held the loss line is still logged,
    // though the answer is false. A last number of 0xFFFF stands for no previous packet: no line
    // and nothing missing, whatever arrives.
    const Case cases[] = {
        {10, 13, {11}, {12}, "[ch2] packet loss detected, last received 10, now 13"},
        {10, 13, {11, 12}, {}, "[ch2] packet loss detected, last received 10, now 13"},
        {10, 59, {}, gap11to58, "[ch2] packet loss detected, last received 10, now 59"},
        {10, 60, {}, {}, "[ch2] packet out of order, last received 10, now 60"},
        {10, 10, {}, {}, "[ch2] packet out of order, last received 10, now 10"},
        {10, 9, {}, {}, "[ch2] packet out of order, last received 10, now 9"},
        {10, 11, {}, {}, nullptr},
        {65534, 0, {}, {}, "[ch2] packet out of order, last received 65534, now 0"},
        {0xFFFF, 3, {}, {}, nullptr},
        {0xFFFF, 0xFFFF, {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.last) + " -> " + std::to_string(c.now));
        VerboseLog log;
        PacketLossDetector d;
        for (uint16_t s : c.held) d.recordPacket(packet(s));
        std::set<uint16_t> missing;
        EXPECT_EQ(d.detectLoss(packet(c.now), c.last, missing), !c.missing.empty());
        EXPECT_EQ(missing, c.missing);
        if (c.line) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0], std::make_pair(0x800, std::string(c.line)));
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
        // The arrival itself is never recorded by the detection.
        EXPECT_EQ(d.size(), c.held.size());
    }
}

// The answer tells whether the set is non-empty on return, not whether this call added to it, so a
// caller must pass an empty set to learn about one packet. With 0xFFFF as last number the answer
// is false even then.
TEST(PacketLossDetector, NonEmptySetPassedInAnswersTrue) {
    PacketLossDetector d;
    std::set<uint16_t> missing{500};
    EXPECT_TRUE(d.detectLoss(packet(11), 10, missing));
    EXPECT_TRUE(d.detectLoss(packet(60), 10, missing));
    EXPECT_FALSE(d.detectLoss(packet(3), 0xFFFF, missing));
    EXPECT_EQ(missing, std::set<uint16_t>{500});
}

TEST(PacketLossDetector, RecordKeepsFirstArrivalAndUsesLow16Bits) {
    PacketLossDetector d;
    EXPECT_EQ(d.recordPacket(packet(7, 100)), 0);
    EXPECT_EQ(d.recordPacket(packet(7, 200)), 1);
    // 0x10007 has the low 16 bits 0x0007, so it is a repeat of 7, and the arrival time stays at
    // the first one, 100.
    EXPECT_EQ(d.recordPacket(packet(0x10007, 300)), 1);
    EXPECT_EQ(d.arrivalOf(7), 100u);
    EXPECT_EQ(d.size(), 1u);
}

TEST(PacketLossDetector, HouseKeepingThresholdAndScan) {
    // Recorded in the order 1, 2, 3, 4 but with times 100, 300, 200, 150, so arrival order and
    // time order differ.
    auto filled = [] {
        auto d = std::make_unique<PacketLossDetector>();
        d->recordPacket(packet(1, 100));
        d->recordPacket(packet(2, 300));  // newer than the threshold, ahead of an older one
        d->recordPacket(packet(3, 200));
        d->recordPacket(packet(4, 150));
        return d;
    };
    {
        VerboseLog log;
        auto d = filled();
        d->houseKeeping(200, false);  // stops at 2: 3 and 4 stay although old
        EXPECT_FALSE(d->contains(1));
        EXPECT_TRUE(d->contains(2) && d->contains(3) && d->contains(4));
        EXPECT_TRUE(log.contains(0x800, "house keeping: 1 erased, 3 left"));
    }
    {
        VerboseLog log;
        auto d = filled();
        d->houseKeeping(200, true);  // the threshold itself erases (3 at 200)
        EXPECT_EQ(d->size(), 1u);
        EXPECT_TRUE(d->contains(2));
        EXPECT_TRUE(log.contains(0x800, "house keeping: 3 erased, 1 left"));
        // What stays is walked again in arrival order by the next pass.
        d->recordPacket(packet(5, 250));
        // The walk meets 2 first, and its 300 is above 260, so it stops and 5 stays although its
        // 250 is old enough. At 300 both go.
        d->houseKeeping(260, false);
        EXPECT_EQ(d->size(), 2u);
        d->houseKeeping(300, false);
        EXPECT_EQ(d->size(), 0u);
        // An erased number can arrive again.
        EXPECT_EQ(d->recordPacket(packet(1, 400)), 0);
    }
}

TEST(PacketLossDetector, RandomSweepStaysConsistent) {
    // The fixed seed makes each run take the same steps, so a failure can be repeated.
    std::mt19937 rng(1234);
    PacketLossDetector d;
    std::map<uint16_t, uint64_t> model;  // seq -> first arrival
    uint64_t now = 100000;
    uint16_t last = 0xFFFF;
    for (int i = 0; i < 10000; ++i) {
        const int pick = int(rng() % 10);
        uint16_t seq = uint16_t(last + 1);
        if (pick == 0) seq = last;                           // repeat
        if (pick == 1) seq = uint16_t(last + rng() % 3000);  // jump
        if (pick == 2) seq = uint16_t(rng());                // anywhere, wraps included
        now = pick == 3 ? now - rng() % 50 : now + rng() % 20;  // time going back too
        std::set<uint16_t> missing;
        d.detectLoss(packet(seq, now), last, missing);
        for (uint16_t m : missing) EXPECT_EQ(model.count(m), 0u);
        // emplace keeps the time of the first arrival, the same rule recordPacket follows, so a
        // repeat must answer 1 in both.
        const bool fresh = model.emplace(seq, now).second;
        EXPECT_EQ(d.recordPacket(packet(seq, now)), fresh ? 0 : 1);
        last = seq;
        if (i % 500 == 499) {
            // Times can run backwards here, so only the full scan erases each entry at or below
            // the threshold, as the loop over the model does.
            d.houseKeeping(now - 30, true);
            for (auto it = model.begin(); it != model.end();) it = it->second <= now - 30 ? model.erase(it) : std::next(it);
            ASSERT_EQ(d.size(), model.size());
            for (const auto& [s, t] : model) EXPECT_EQ(d.arrivalOf(s), t);
        }
    }
}

}  // namespace
