/*
 * Checks how a receive statistic takes in packet arrivals and turns a window of them into a result
 * record. The tests feed onPacketReceived with numbers, send stamps, arrival times and sizes, then
 * call calculate with a current time and a duration. Both calls work on shared state: the first
 * arrival sets the base (lastSeq and lastRts), an evaluated window moves lastSeq forward, and a
 * cancelled one leaves it where it was. Refusals are checked by their log text as well as by the
 * state they leave. The last tests run the statistic behind PeerReceiveStat, which adds a network
 * delay, and under random input in both sequence widths.
 */
#include "receive_stat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "call_fixture.h"
#include "media_log.h"

using orvex::rtc::PeerDelaySource;
using orvex::rtc::PeerReceiveStat;
using orvex::rtc::ReceiveStat;
using orvex::rtc::simple_receive_stat_data;

namespace {

// Hold-back in milliseconds given to the ReceiveStat objects here: a window is evaluated only once
// now - lastRts reaches the duration plus this.
constexpr uint32_t kDefer = 5000;
constexpr uint64_t kT0 = 100000;

using Stat16 = ReceiveStat<uint16_t>;
using Stat32 = ReceiveStat<uint32_t>;

// Feeds `count` packets from `first`, one every `stepMs` from `t0`, each
// stamped with its send time; the time at which all of them are due.
template <typename Seq>
uint64_t feed(ReceiveStat<Seq>& s, Seq first, int count, uint64_t t0 = kT0, uint64_t stepMs = 50,
              uint32_t bytes = 100) {
    // Arrival times advance exactly as the stamps do, so every packet has the same delay and a
    // result with a non-zero delay would not come from the input. The stamp is cut to the width of
    // Seq.
    for (int i = 0; i < count; ++i) {
        s.onPacketReceived(Seq(first + Seq(i)), Seq(i * stepMs), t0 + i * stepMs, bytes);
    }
    // For 21 packets 50 ms apart this is 100000 + 1000 + 5000 = 106000. As lastRts is t0 - 1, that
    // is one millisecond more than a duration equal to the span needs.
    return t0 + (count - 1) * stepMs + kDefer;
}

// Takes the limits on both sides: each refused packet differs from an accepted one by a single
// value, and a refused number can still be taken later, as 102 is.
TEST(ReceiveStat, ArrivalsAreRefusedAsLogged) {
    VerboseLog log;
    Stat16 s(kDefer);
    s.onPacketReceived(100, 0, 10000, 10);
    EXPECT_TRUE(s.started());
    // The base lies one before the first packet in both number and time, so that first packet
    // itself counts as new.
    EXPECT_EQ(s.lastSeq(), 99);
    EXPECT_EQ(s.lastRts(), 9999u);
    s.onPacketReceived(99, 0, 10000, 10);
    EXPECT_TRUE(log.contains(0x800, "[warn] drop seq 99. reason: seq 99 < lastSeq 99."));
    s.onPacketReceived(100, 5, 10001, 20);  // a repeat: counted as an arrival only
    EXPECT_EQ(s.seqPackets().size(), 1u);
    EXPECT_EQ(s.seqPackets().at(100).receiveTs, 10000u);
    EXPECT_EQ(s.rtsPackets().size(), 2u);
    // The number 101 would be fine; the arrival time alone refuses it, being older than lastRts.
    s.onPacketReceived(101, 0, 9998, 10);
    EXPECT_TRUE(log.contains(0x800, "[warn] drop seq 101. reason: receiveTs 9998 < lastRts 9999."));
    s.onPacketReceived(102, 0, 10002, 1401);
    EXPECT_TRUE(log.contains(0x800, "[warn] drop seq 102. reason: payloadSize 1401 > 1400."));
    s.onPacketReceived(102, 0, 10002, 1400);
    EXPECT_EQ(s.seqPackets().size(), 2u);
    // Arrivals at 10000, 10001 and 10002 are held by time, while by number there are just 100 and
    // 102, because the repeat of 100 added no second entry.
    EXPECT_EQ(s.rtsPackets().size(), 3u);
    EXPECT_EQ(s.maxSeq(), 102);
}

TEST(ReceiveStat, FullRecordMapResetsAndTheNextArrivalIsANewBase) {
    VerboseLog log;
    Stat16 s(kDefer);
    // Fills the record to its limit of 2499 numbers, 0 to 2498. The base before number 0 wraps to
    // 65535, which is the lastSeq seen in the reset line below.
    for (int i = 0; i < 2499; ++i) s.onPacketReceived(uint16_t(i), 0, kT0 + i, 10);
    EXPECT_EQ(s.seqPackets().size(), 2499u);
    // The packet that finds the record full is dropped too; it does not become the first one of
    // the new record.
    s.onPacketReceived(2499, 0, kT0 + 2499, 10);
    EXPECT_TRUE(log.contains(0x800, "[warn] drop seq 2499. reason: seqPackets.size() 2499 > 2499."));
    EXPECT_TRUE(log.contains(0x800, "[warn] Receive Stat is to reset. Before: 1 99999 65535 2498 2499 2499"));
    EXPECT_FALSE(s.started());
    EXPECT_TRUE(s.seqPackets().empty() && s.rtsPackets().empty());
    s.onPacketReceived(7, 0, 5000, 10);  // older numbers and times are fine again
    EXPECT_EQ(s.lastSeq(), 6);
    EXPECT_EQ(s.lastRts(), 4999u);
}

TEST(ReceiveStat, CancellationsAtEachStep) {
    // first arrival at kT0 gives lastRts kT0 - 1; 21 packets over 1000 ms
    const uint64_t due = kT0 - 1 + 1000 + kDefer;  // the first instant: now - lastRts == duration + defer
    struct Case {
        uint64_t now;
        uint32_t duration;
        const char* line;  // null: the window is evaluated
    };
    // Apart from the value under test, the rows meet the other conditions, so the logged reason is
    // the one intended. For example, 50001 is tried at due + 50000, where 56000 ms have passed and
    // 55001 would be enough.
    const Case cases[] = {
        {kT0 - 2, 1000, "[warn] cancel calculate. reason: nowMs 99998 < lastRts 99999"},
        {due, 999, "[warn] cancel calculate. reason: invalid durationMs 999, supposed between [1000, 50000]"},
        {due + 50000, 50001, "[warn] cancel calculate. reason: invalid durationMs 50001, supposed between [1000, 50000]"},
        {due - 1, 1000, "[warn] cancel calculate. reason: (nowMs - lastRts) 5999 ms < (durationMs + deferMs) 6000 ms"},
        {due, 1000, nullptr},
        {due + 49000, 50000, nullptr},
        // a clock younger than deferMs must not wrap round (no window here)
        {3000, 1000, "[warn] cancel calculate. reason: nowMs 3000 < lastRts 99999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.now) + "/" + std::to_string(c.duration));
        VerboseLog log;
        Stat16 s(kDefer);
        // The template argument is spelled out because the literal 1 is an int and would conflict
        // with the uint16_t deduced from s.
        feed<uint16_t>(s, 1, 21);
        simple_receive_stat_data out;
        EXPECT_EQ(s.calculate(c.now, c.duration, out), c.line == nullptr);
        if (c.line) {
            EXPECT_TRUE(log.contains(0x800, c.line));
            // The first number fed was 1, so 0 is the untouched base; an evaluated window moves it
            // to the last number, 21.
            EXPECT_EQ(s.lastSeq(), 0);
        } else {
            EXPECT_EQ(out.expected, 21);
            EXPECT_EQ(s.lastSeq(), 21);
        }
    }
    {
        VerboseLog log;
        // Here now is later than lastRts but smaller than the hold-back, so an unsigned now -
        // deferMs would become huge. Comparing 3000 - 9 = 2991 with 6000 gives the right refusal.
        Stat16 young(kDefer);
        young.onPacketReceived(1, 0, 10, 10);  // lastRts 9
        simple_receive_stat_data out;
        EXPECT_FALSE(young.calculate(3000, 1000, out));
        EXPECT_TRUE(log.contains(0x800, "[warn] cancel calculate. reason: (nowMs - lastRts) 2991 ms < (durationMs + deferMs) 6000 ms"));
    }
}

TEST(ReceiveStat, SpanAndDistanceLimits) {
    struct Case {
        int count;
        uint64_t step;
        bool evaluated;
        const char* line;
    };
    // The first two rows differ by one millisecond per step: ten steps of 99 give 990 ms, ten of
    // 100 give the 1000 ms required. The third has a long enough span, 1800 ms, but one packet too
    // few.
    const Case cases[] = {
        {11, 99, false, "[warn] cancel calculate. reason: (rtsBegin - rtsEnd) = (100990 - 100000) = 990 < 1000"},
        {11, 100, true, nullptr},  // distance 10, span 1000
        {10, 200, false, "[warn] cancel calculate. reason: invalid seq distance (10 - 1) = 9. supposed between [10, 2499]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        VerboseLog log;
        Stat16 s(kDefer);
        const uint64_t now = feed<uint16_t>(s, 1, c.count, kT0, c.step);
        simple_receive_stat_data out;
        // The extra 1000 ms gets past the elapsed-time check. Without it the first row would have
        // 5991 ms against the 6000 needed and be cancelled for that reason instead of its span.
        EXPECT_EQ(s.calculate(now + 1000, 1000, out), c.evaluated);
        if (c.line) {
            EXPECT_TRUE(log.contains(0x800, c.line));
        }
        // a cancelled window leaves the state alone
        EXPECT_EQ(s.lastSeq(), c.evaluated ? uint16_t(c.count) : 0);
    }
    {
        // distance 2499 passes the window's check, but 2500 expected is
        // more than a window holds: dumped and reset.
        VerboseLog log;
        Stat16 s(kDefer);
        s.onPacketReceived(1, 0, kT0, 10);
        // Two packets are enough, since distance and expected count come from the first and last
        // number: 2500 - 1 = 2499, and 2500 numbers counting both ends.
        s.onPacketReceived(2500, 1000, kT0 + 1000, 10);
        simple_receive_stat_data out;
        EXPECT_FALSE(s.calculate(kT0 + 1000 + kDefer, 1000, out));
        EXPECT_TRUE(log.contains(0x800, "[warn] dump: 100000 101000 1 2500\n"));
        EXPECT_TRUE(log.contains(0x800, "1 0 100000 10\n"));
        EXPECT_TRUE(log.contains(0x800, "2500 1000 101000 10\n"));
        EXPECT_FALSE(s.started());
        EXPECT_TRUE(s.seqPackets().empty());
    }
}

TEST(ReceiveStat, WrapCollectsHighPartFirst) {
    Stat16 s(kDefer);
    // 65531..65535 then 0..20, stamps from 0; the base offset shows which
    // record the relative stamps start from.
    const uint64_t due = feed<uint16_t>(s, 65531, 26);
    EXPECT_EQ(s.lastSeq(), 65530);
    EXPECT_TRUE(s.rtsPackets().size() == 26 && s.seqPackets().size() == 26);
    simple_receive_stat_data out;
    ASSERT_TRUE(s.calculate(due, 1000, out));
    EXPECT_EQ(out.firstSequence, 65531u);
    EXPECT_EQ(out.expected, 26);
    EXPECT_EQ(out.earliestArrivalMs, 0);
    EXPECT_EQ(out.lost, 0);
    EXPECT_EQ(s.lastSeq(), 20);
    EXPECT_TRUE(s.seqPackets().empty() && s.rtsPackets().empty());
}

TEST(ReceiveStat, PercentilesOfTwentySamples) {
    Stat16 s(kDefer);
    std::vector<uint64_t> extra(20);
    std::iota(extra.begin(), extra.end(), 0);
    std::shuffle(extra.begin(), extra.end(), std::mt19937(7));
    // Sending is every 100 ms and the extras are 0, 10 .. 190 in shuffled order, so the delays
    // relative to the smallest are those same twenty values. A different seed needs care: if a
    // large extra comes first, the next packet can be older than lastRts and be refused.
    for (int i = 0; i < 20; ++i) s.onPacketReceived(uint16_t(1 + i), uint16_t(i * 100), kT0 + i * 100 + extra[i] * 10, 100);
    simple_receive_stat_data out;
    ASSERT_TRUE(s.calculate(kT0 + 10000, 1000, out));
    EXPECT_EQ(out.maxDelay, 190);
    // The percentiles are entries of the sorted delays: index 16 gives 160, index 18 gives 180 and
    // index 19 gives 190, the largest.
    EXPECT_EQ(out.delay95, 190);  // index 19: 20 x 0.95 is 19 in single precision
    EXPECT_EQ(out.delay90, 180);
    EXPECT_EQ(out.delay80, 160);
    EXPECT_EQ(out.expected, 20);
    EXPECT_EQ(out.late400, 0);
    // Nothing supplies a round trip or a peer delay to a bare ReceiveStat, so this part stays
    // zero.
    EXPECT_EQ(out.networkDelay, 0);
}

TEST(ReceiveStat, LossSharesAndRatesOverTheRealSpan) {
    Stat16 s(kDefer);
    // 100 numbers over 2000 ms, every tenth missing.
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 5) continue;
        // The last packet comes 20 ms late, which rounds the span up from 1980 to 2000 ms and also
        // makes the largest delay 20.
        s.onPacketReceived(uint16_t(1 + i), uint16_t(i * 20), kT0 + i * 20 + (i == 99 ? 20 : 0), 222);
    }
    simple_receive_stat_data out;
    ASSERT_TRUE(s.calculate(kT0 + 10000, 1000, out));
    EXPECT_EQ(out.expected, 100);
    EXPECT_EQ(out.lost, 10);
    // No packet that came was later than 20 ms, so these ten percent are the missing numbers: a
    // lost packet counts as late at both thresholds.
    EXPECT_EQ(out.late400, 10);
    EXPECT_EQ(out.late800, 10);
    // The requested duration was 1000 ms; the record reports the span from the first to the last
    // arrival, and the rates divide by that.
    EXPECT_EQ(out.durationMs, 2000);
    EXPECT_EQ(out.startTimeMs, kT0);
    // Each packet counts as its 222 bytes plus 28. The 90 that arrived give 180000 / 2000 = 90.
    EXPECT_EQ(out.bitRateKbps, 90 * 250 * 8 / 2000);
    // The packet rate is taken from one more than the arrivals, and integer division cuts 45.5 to
    // 45.
    EXPECT_EQ(out.packetRate, 91 * 1000 / 2000);
    EXPECT_EQ(out.maxDelay, 20);
}

TEST(ReceiveStat, EqualStampsGiveArrivalSpreads) {
    Stat16 s(kDefer);
    // With one stamp for all, a packet's delay is simply how long after the first it arrived.
    for (int i = 0; i < 11; ++i) s.onPacketReceived(uint16_t(1 + i), 7, kT0 + i * 100, 10);
    simple_receive_stat_data out;
    ASSERT_TRUE(s.calculate(kT0 + 10000, 1000, out));
    EXPECT_EQ(out.maxDelay, 1000);
    EXPECT_EQ(out.delay80, 800);  // index 8 of 0, 100 .. 1000
    // The thresholds include their own value: seven delays from 400 up give 700 / 11 = 63, and
    // three from 800 up give 27.
    EXPECT_EQ(out.late400, uint8_t(7 * 100 / 11));  // 400 .. 1000 are late
    EXPECT_EQ(out.late800, uint8_t(3 * 100 / 11));
    EXPECT_EQ(out.earliestArrivalMs, 0);
}

TEST(ReceiveStat, SpanOf65536MsGivesFiniteRates) {
    Stat16 s(kDefer);
    for (int i = 0; i < 10; ++i) s.onPacketReceived(uint16_t(1 + i), uint16_t(i * 1000), kT0 + i * 1000, 100);
    // The stamp 0 is what 65536 becomes in 16 bits, so this packet is on time although the stamps
    // have gone round.
    s.onPacketReceived(11, 0, kT0 + 65536, 100);
    simple_receive_stat_data out;
    ASSERT_TRUE(s.calculate(kT0 + 65536 + kDefer, 1000, out));
    EXPECT_EQ(out.durationMs, 0);  // the record's field keeps 16 bits
    // The divisor has to be the full span. The 16-bit field holds 0 here, and dividing by it would
    // be a division by zero.
    EXPECT_EQ(out.bitRateKbps, 11 * 128 * 8 / 65536);
    EXPECT_EQ(out.packetRate, 12 * 1000 / 65536);
}

TEST(ReceiveStat, ThirtyTwoBitNumbersWrapAndKeepLow16BitsOfExpected) {
    Stat32 s(kDefer);
    // Sixteen numbers up to 0xFFFFFFFF, then 0 to 23, which makes 40.
    const uint64_t due = feed<uint32_t>(s, 0xFFFFFFF0u, 40);
    EXPECT_EQ(s.lastSeq(), 0xFFFFFFEFu);
    simple_receive_stat_data out;
    ASSERT_TRUE(s.calculate(due, 1000, out));
    EXPECT_EQ(out.firstSequence, 0xFFFFFFF0u);
    EXPECT_EQ(out.expected, 40);
    EXPECT_EQ(out.earliestArrivalMs, 0);
    EXPECT_EQ(s.lastSeq(), 23u);
    // before the evaluated point in 32-bit serial order
    VerboseLog log;
    // As a plain number this is far above 23, but in serial order it is 24 behind it, so it
    // belongs to the window already evaluated.
    s.onPacketReceived(0xFFFFFFFFu, 0, due, 10);
    EXPECT_TRUE(log.contains(0x800, "[warn] drop seq 4294967295. reason: seq 4294967295 < lastSeq 23."));
}

class FixedDelay : public PeerDelaySource {
public:
    // One user has a delay and others get 0, so the test can tell whether the right uid was asked
    // for.
    uint16_t peerDelay(uint32_t uid) const override { return uid == 5 ? delay : 0; }
    uint16_t delay = 0;
};

TEST(PeerReceiveStat, DelayIsHalfTheSmallestRttPlusTheUsersDelay) {
    CallFixture f;
    FixedDelay delays;
    delays.delay = 40;
    f.call->minRttMs = 151;
    PeerReceiveStat<uint16_t> stat(f.call.get(), &delays);
    for (int i = 0; i < 20; ++i) {
        orvex::rtc::audio_packet_t p;
        // 0x30000 has its low 16 bits all zero, so the numbers counted are 0 to 19.
        p.seq = 0x30000 + i;  // the low 16 bits count
        p.ts = uint64_t(i) * 100;
        p.receiveTime = kT0 + i * 100;
        p.payload.assign(50, 0);
        EXPECT_EQ(stat.onPacket(p), 0);
    }
    simple_receive_stat_data out;
    EXPECT_FALSE(stat.calculate(kT0 + 2000, 5, out));  // too early
    ASSERT_TRUE(stat.calculate(kT0 + 1900 + kDefer, 5, out));
    // Integer halves: 151 / 2 = 75, and user 5 adds 40.
    EXPECT_EQ(out.networkDelay, 75 + 40);
    EXPECT_EQ(out.firstSequence, 0u);
    EXPECT_EQ(out.bitRateKbps, 20 * 78 * 8 / 1900);
    // A user without a peer adds nothing; no source either.
    PeerReceiveStat<uint32_t> other(f.call.get());
    // Feeds the inner statistic directly, without going through audio packets.
    for (int i = 0; i < 20; ++i) other.stat().onPacketReceived(uint32_t(i), uint32_t(i * 100), kT0 + i * 100, 10);
    ASSERT_TRUE(other.calculate(kT0 + 1900 + kDefer, 9, out));
    EXPECT_EQ(out.networkDelay, 75);
}

template <typename Seq>
void randomSweep(uint32_t seed) {
    std::mt19937 rng(seed);
    ReceiveStat<Seq> s(kDefer);
    Seq seq = Seq(rng());
    uint64_t now = 10000;
    int evaluated = 0;
    for (int i = 0; i < 10000; ++i) {
        const int pick = int(rng() % 1000);
        if (pick < 10) seq = Seq(seq - rng() % 5);          // repeats and steps back
        else if (pick < 13) seq = Seq(seq + rng() % 3000);  // jumps
        else if (pick < 14) seq = Seq(rng());               // anywhere, wraps included
        else seq = Seq(seq + 1);
        now = pick >= 14 && pick < 24 ? now - rng() % 200 : now + rng() % 40;  // time going back too
        const uint64_t arrival = now - (pick < 30 ? rng() % 300 : 0);
        // Sizes run to 1419, so a few exceed the 1400 limit and are refused.
        s.onPacketReceived(seq, Seq(rng() % 50 == 0 ? rng() : now), arrival, uint32_t(rng() % 1420));
        if (i % 50 == 0) {
            simple_receive_stat_data out;
            // Durations run from 900 to 2099, which includes some below the minimum of 1000.
            if (s.calculate(now + (rng() % 2 ? kDefer : 0), uint32_t(rng() % 1200 + 900), out)) {
                ++evaluated;
                // A distance of at least 10 means at least 11 numbers counting both ends.
                EXPECT_GE(out.expected, 11);
                EXPECT_LE(out.expected, 2499);
                EXPECT_LE(out.lost, 100);
            }
        }
        EXPECT_LE(s.seqPackets().size(), 2499u);
    }
    // Guards the checks above: if nearly every window were cancelled, they would pass without
    // having tested anything.
    EXPECT_GT(evaluated, 5) << evaluated;
}

TEST(ReceiveStat, RandomSweepOfBothWidths) {
    randomSweep<uint16_t>(11);
    randomSweep<uint32_t>(12);
}

}  // namespace
