/*
 * Feeds a DataStreamReceiver numbered messages, sync announcements and retransmissions at chosen
 * times, then checks its return codes, the numbers it asks for again and the events the
 * application hears. The fixture tests first send number 1, the base from which later numbers are
 * measured. A message ahead of a gap waits in the cache while the missing numbers sit in the NAK
 * list, until they arrive or checkTimeout gives them up. Reading f.events() also empties it, so a
 * second read shows only what came since. The last test swaps fixed scripts for a seeded random
 * run and checks the internal maps against each other.
 */
#include "data_stream_receiver.h"

#include <gtest/gtest.h>

#include <random>

#include "call_fixture.h"
#include "engine_notification.h"
#include "media_log.h"

using orvex::rtc::data_stream_packet_t;
using orvex::rtc::data_stream_sync_packet_t;
using orvex::rtc::DataStreamReceiver;
using Seqs = std::vector<uint32_t>;
using Events = std::vector<std::string>;

namespace {

constexpr uint32_t kUid = 9;
constexpr uint16_t kStream = 3;

// A receiver on a call whose application hears deliveries as
// "stream(uid,stream,length)": each message's length is its number, so
// the order shows.
class StreamFixture : public ::testing::Test {
protected:
    // Without the attach, deliveries would not reach f.events(). The destructor body detaches
    // while the call still exists, since members are destroyed only after it has run.
    StreamFixture() : receiver(*f.call, kUid, kStream) { f.context->notification()->attach(f.call.get()); }
    ~StreamFixture() override { f.context->notification()->detach(f.call.get()); }

    uint64_t now() const { return f.clock.monotonic_ms(); }

    // The result is 0 when the message is left to the caller and 1 when the receiver dealt with
    // it, which includes dropping it. An atMs of 0 stands for the current clock time, so a real
    // time of 0 cannot be sent.
    int message(uint32_t seq, uint64_t atMs = 0, bool empty = false) {
        data_stream_packet_t p;
        p.uid = kUid;
        p.streamId = kStream;
        p.seq = seq;
        p.receiveTime = atMs ? atMs : now();
        if (!empty) p.payload.assign(seq, 'x');
        p.length = uint32_t(p.payload.size());
        return receiver.onDataPacket(p, false);
    }
    // Not a plain query: each number returned is put off by intervalMs, so a second call at the
    // same time gives a different answer.
    Seqs naks(uint64_t atMs, uint16_t intervalMs = 100) {
        Seqs out;
        const size_t n = receiver.collectNaks(atMs, intervalMs, out);
        EXPECT_EQ(n, out.size());
        return out;
    }
    static std::string delivered(uint32_t seq) { return "stream(9,3," + std::to_string(seq) + ")"; }
    // missed counts the numbers given up, but cached need not count everything held: giving up 2,
    // 5 and 6 while 3, 4 and 7 wait reports 3 and 1.
    static std::string gaveUp(uint32_t missed, uint32_t cached) {
        return "streamError(9,3,117," + std::to_string(missed) + "," + std::to_string(cached) + ")";
    }

    // Must stay above receiver, whose constructor takes *f.call: members are built in this order
    // and destroyed in reverse.
    CallFixture f;
    DataStreamReceiver receiver;
};

TEST_F(StreamFixture, InOrderMessagesAfterTheBaseAreDeliveredHere) {
    EXPECT_EQ(message(1), 0);  // the base goes back to the call manager
    EXPECT_EQ(message(2), 1);
    EXPECT_EQ(message(3), 1);
    EXPECT_EQ(f.events(), (Events{delivered(2), delivered(3)}));
    EXPECT_TRUE(naks(now() + 1000).empty());
    EXPECT_EQ(receiver.lastDelivered(), 3u);
}

TEST_F(StreamFixture, AMessageAheadIsHeldUntilTheGapCloses) {
    message(1);
    const uint64_t t = now();
    EXPECT_EQ(message(3), 1);
    EXPECT_EQ(message(3), 1);  // a held duplicate changes nothing
    EXPECT_EQ(receiver.cache().size(), 1u);
    EXPECT_EQ(naks(t), Seqs{2});
    // Asking for a number does not remove it from the list; here its arrival does.
    EXPECT_EQ(receiver.naks().packets().size(), 1u);
    EXPECT_TRUE(f.events().empty());
    EXPECT_EQ(message(2), 1);
    EXPECT_EQ(f.events(), (Events{delivered(2), delivered(3)}));
    EXPECT_TRUE(receiver.naks().packets().empty() && receiver.naks().dueTimes().empty());
    EXPECT_TRUE(receiver.cache().empty());
}

TEST_F(StreamFixture, NaksAreDueAtOnceThenEveryInterval) {
    message(1);
    // Seven ahead of the clock, to show that a gap is dated by the packet's receive time and not
    // by the clock.
    const uint64_t t = now() + 7;
    message(4, t);
    VerboseLog log;
    EXPECT_EQ(naks(t - 1), Seqs{});
    EXPECT_TRUE(log.contains(0x800, "nakking packets 2 ts " + std::to_string(t) + " no need to rexfer now " +
                                        std::to_string(t - 1)));
    EXPECT_EQ(naks(t), (Seqs{2, 3}));
    EXPECT_TRUE(log.contains(0x800, "rexfer '2,3' packets, packets 2 ts_packets 2"));
    EXPECT_EQ(naks(t + 99), Seqs{});
    // The interval passed with a request sets the next due time: 150 at t + 100 makes both numbers
    // due at t + 250, so t + 249 yields nothing.
    EXPECT_EQ(naks(t + 100, 150), (Seqs{2, 3}));
    EXPECT_EQ(naks(t + 249), Seqs{});
    EXPECT_EQ(naks(t + 250), (Seqs{2, 3}));
    // A NAKed number that arrives is no longer asked for.
    message(2, t + 260);
    // The request at t + 250 used the default 100, so 3 has been due since t + 350.
    EXPECT_EQ(naks(t + 400), Seqs{3});
}

TEST_F(StreamFixture, AtMostTenNumbersPerPass) {
    message(1);
    const uint64_t t = now();
    message(14, t);
    // Twelve numbers, 2 to 13, are missing. The first ten move to t + 100; 12 and 13 stay due and
    // go out at t + 50, which moves them to t + 150, so the pass at t + 100 finds the first ten
    // alone.
    EXPECT_EQ(naks(t), (Seqs{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(naks(t + 50), (Seqs{12, 13}));
    EXPECT_EQ(naks(t + 100), (Seqs{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(StreamFixture, TooFarAheadAndTooLargeGaps) {
    VerboseLog log;
    message(1);
    EXPECT_EQ(message(1002), 1);  // 1001 ahead of 1 is the last accepted
    EXPECT_TRUE(receiver.cache().empty());
    // A jump of 299 is held for delivery, but its gap is too large to ask for: no missing numbers
    // are recorded and the highest number stays 1.
    EXPECT_EQ(message(300), 1);
    EXPECT_EQ(log.count(4, "bug!!! detect packet error. previous 1 now 300"), 1);
    EXPECT_EQ(receiver.cache().count(300), 1u);
    EXPECT_EQ(receiver.highestSeq(), 1u);
    receiver.onSync(301);  // measured from 1 as well
    EXPECT_EQ(log.count(4, "bug!!! detect packet error. previous 1 now 301"), 1);
    EXPECT_TRUE(receiver.naks().packets().empty());
    EXPECT_EQ(message(1001), 1);
    EXPECT_EQ(receiver.cache().count(1001), 1u);
    // a smaller jump is then measured from the old highest number
    EXPECT_EQ(message(150), 1);
    EXPECT_EQ(receiver.naks().packets().size(), 148u);  // 2..149
    EXPECT_EQ(receiver.highestSeq(), 150u);
}

TEST_F(StreamFixture, GivingUpSeveralGapsDeliversEverythingHeldBehindThem) {
    message(1);
    const uint64_t t = now();
    message(3, t);
    message(4, t);
    message(7, t);
    // A gap must be older than 5000 ms, so exactly 5000 is not enough.
    EXPECT_FALSE(receiver.checkTimeout(t + 5000));
    EXPECT_TRUE(receiver.checkTimeout(t + 5001));
    // 2, 5 and 6 given up at once with the run after the last of them; 7
    // would otherwise be held behind 5 and 6 that nobody asks for any more.
    EXPECT_EQ(f.events(), (Events{gaveUp(3, 1), delivered(3), delivered(4), delivered(7)}));
    EXPECT_EQ(receiver.lastDelivered(), 7u);
    EXPECT_TRUE(receiver.cache().empty());
    EXPECT_FALSE(receiver.checkTimeout(t + 5001));
    EXPECT_EQ(message(5, t + 5002), 1);  // too late now
    EXPECT_EQ(message(8, t + 5003), 1);
    EXPECT_EQ(f.events(), Events{delivered(8)});
}

TEST_F(StreamFixture, AGapAfterAnInOrderRunAsksOnlyForWhatIsMissing) {
    message(1);
    message(2);
    message(3);
    const uint64_t t = now();
    message(5, t);
    EXPECT_EQ(naks(t), Seqs{4});
    receiver.onSync(7);
    // 4 is absent because the request just before put it off to t + 100. The sync adds 6 and also
    // 7, the announced number itself.
    EXPECT_EQ(naks(t), (Seqs{6, 7}));
    message(4, t + 10);
    message(6, t + 10);
    message(7, t + 10);
    // Nothing is left to give up on: no false loss report, no restart.
    EXPECT_FALSE(receiver.checkTimeout(t + 5010));
    EXPECT_EQ(f.events(), (Events{delivered(2), delivered(3), delivered(4), delivered(5), delivered(6), delivered(7)}));
}

TEST_F(StreamFixture, OneMissingNumberGivenUpAlone) {
    message(1);
    const uint64_t t = now();
    message(3, t);
    message(4, t);
    f.clock.advance(1000);
    message(6, t + 1000);
    // Each gap ages by itself: 2 has been missing since t and 5 since t + 1000. So 6 stays held
    // behind 5 for another second and is not counted among the cached.
    EXPECT_TRUE(receiver.checkTimeout(t + 5001));
    EXPECT_EQ(f.events(), (Events{gaveUp(1, 2), delivered(3), delivered(4)}));
    EXPECT_TRUE(receiver.checkTimeout(t + 6001));
    EXPECT_EQ(f.events(), (Events{gaveUp(1, 1), delivered(6)}));
}

TEST_F(StreamFixture, AnEmptyMessageAheadOfAGapFlushesInOrder) {
    message(1);
    message(4);
    message(3);
    // An empty message does not wait for the timeout: 2 and 5 are given up at once and the held 3
    // and 4 go out by number, though 4 came first. The empty message itself causes no delivery
    // event.
    EXPECT_EQ(message(6, 0, true), 1);
    EXPECT_EQ(f.events(), (Events{gaveUp(2, 2), delivered(3), delivered(4)}));
    EXPECT_TRUE(receiver.cache().empty());
}

TEST_F(StreamFixture, SyncsBelowAtAndAboveTheLastDelivered) {
    message(1);
    message(2);
    message(3);
    const uint64_t before = receiver.lastActivityMs();
    f.clock.advance(40);
    // A sync below the last delivered number does not count as activity; one equal to it does,
    // though it adds nothing to ask for.
    receiver.onSync(2);
    EXPECT_EQ(receiver.lastActivityMs(), before);
    receiver.onSync(3);
    EXPECT_EQ(receiver.lastActivityMs(), now());
    EXPECT_TRUE(receiver.naks().packets().empty());
    receiver.onSync(5);  // the announced number is missing as well
    EXPECT_EQ(naks(now()), (Seqs{4, 5}));
    EXPECT_EQ(receiver.highestSeq(), 5u);
}

TEST_F(StreamFixture, AnIdleStreamStartsOver) {
    const uint64_t t = now();
    message(1, t);
    message(2, t);
    EXPECT_FALSE(receiver.checkTimeout(t + 5000));
    // Nothing is missing here, so the restart is reported with zero counts, and the next check
    // does not repeat it.
    EXPECT_TRUE(receiver.checkTimeout(t + 5001));
    EXPECT_FALSE(receiver.checkTimeout(t + 5002));
    EXPECT_EQ(message(9, t + 5003), 0);  // a new base, passed on
    EXPECT_EQ(message(3, t + 5004), 1);  // now too old
    EXPECT_EQ(f.events(), (Events{delivered(2), gaveUp(0, 0)}));
}

TEST_F(StreamFixture, RetransmittedMessagesFillGapsWithoutNewNaks) {
    message(1);
    message(3);
    data_stream_sync_packet_t r;
    r.uid = kUid;
    r.streamId = kStream;
    r.seq = 2;
    r.payload.assign(2, 'y');
    EXPECT_EQ(receiver.onRetransmittedPacket(r), 1);
    EXPECT_EQ(f.events(), (Events{delivered(2), delivered(3)}));
    EXPECT_EQ(receiver.lastActivityMs(), now());  // no receive time: the clock's
    // 7 is held, but 4, 5 and 6 are not recorded as missing: a retransmission never opens a gap in
    // this test, unlike an ordinary message.
    r.seq = 7;
    EXPECT_EQ(receiver.onRetransmittedPacket(r), 1);
    EXPECT_EQ(receiver.cache().count(7), 1u);
    EXPECT_TRUE(receiver.naks().packets().empty());
}

TEST_F(StreamFixture, HouseKeepingLetsAnOldNumberBeSeenAgain) {
    message(1, 1000);
    message(2, 2000);
    receiver.houseKeeping(1500, true);
    // 1 is no longer a duplicate but still too old.
    EXPECT_EQ(message(1, 2500), 1);
    EXPECT_EQ(message(2, 2500), 1);
}

TEST(DataStreamReceiver, RandomSweepKeepsItsBooksStraight) {
    CallFixture f;
    DataStreamReceiver receiver(*f.call, 4, 1);
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(99);
    uint32_t next = 1;
    for (int i = 0; i < 10000; ++i) {
        const int pick = int(rng() % 100);
        f.clock.advance(rng() % 30);
        uint64_t at = f.clock.monotonic_ms();
        if (pick < 3) at -= rng() % 2000;  // time going back
        uint32_t seq = next++;
        // Early on this wraps below zero: with next at 2, going back 39 from 1 gives 4294967258,
        // one more number far out of range.
        if (pick < 10) seq = next - 1 - rng() % 40;             // repeats and late ones
        else if (pick < 13) seq = next += rng() % 400;          // jumps
        else if (pick < 14) seq = uint32_t(rng());              // anywhere
        else if (pick < 15) seq = 0xFFFFFFFFu - rng() % 3;      // the top of the range
        // The number is already used up, so skipping the round leaves a real gap.
        if (pick >= 20 && pick < 30) continue;                   // lost
        if (pick == 30) {
            receiver.onSync(next + rng() % 300);
        } else if (pick == 31) {
            data_stream_sync_packet_t r;
            r.seq = seq;
            r.receiveTime = rng() % 2 ? 0 : at;
            r.payload.assign(rng() % 4, 'r');
            receiver.onRetransmittedPacket(r);
        } else {
            data_stream_packet_t p;
            p.seq = seq;
            p.receiveTime = at;
            // About one message in fifty stays empty, which brings in the flush past a gap.
            if (rng() % 50) p.payload.assign(1 + rng() % 8, 'p');
            receiver.onDataPacket(p, false);
        }
        if (i % 3 == 0) {
            const uint64_t now = f.clock.monotonic_ms();
            if (!receiver.checkTimeout(now)) {
                Seqs seqs;
                receiver.collectNaks(now, uint16_t(100 + rng() % 200), seqs);
                ASSERT_LE(seqs.size(), 10u);
            }
        }
        if (i % 20 == 0) receiver.houseKeeping(f.clock.monotonic_ms() - 1000, i % 60 == 0);
        const auto& naks = receiver.naks();
        ASSERT_EQ(naks.packets().size(), naks.dueTimes().size());
        // The list is kept twice, by number and by due time, and each entry holds an iterator into
        // the second. Equal sizes and matching numbers show that no update touched just one of
        // them.
        for (const auto& [n, entry] : naks.packets()) ASSERT_EQ(entry.due->second, n);
        if (receiver.lastDelivered() != 0 && !receiver.cache().empty()) {
            // Anything held at or below the last delivered number could no longer go out in order.
            ASSERT_GT(receiver.cache().begin()->first, receiver.lastDelivered());
        }
    }
}

}  // namespace
