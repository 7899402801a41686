/*
 * Checks how the manager of remote users creates, mutes, measures and drops its peers during a
 * call. Packets go in through the manager and time moves only when a test advances the fixture's
 * clock, so each tick falls at a known moment. A watcher connected to the call's signals writes
 * down what is emitted, in order, and the tests compare that record with the peers' state. The
 * periodic work starts with the joined signal, so tests of ticks must send that first.
 */
#include "peer_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "data_stream_records.h"
#include "media_log.h"

namespace {

using namespace orvex::rtc;

struct Watcher : sigslot::has_slots<> {
    // One line for each signal, such as "online 9 1234", in the order of emission, so a test can
    // compare the whole sequence.
    std::vector<std::string> seen;
    // The statistics records by what they describe ("audio 3", "stream 3 4").
    std::map<std::string, std::vector<simple_receive_stat_data>> stats;
};

class PeerManagerTest : public ::testing::Test {
protected:
    uint64_t now() const { return f.clock.monotonic_ms(); }
    // The call is begun before the watcher connects, so nothing emitted while it starts is
    // recorded. Tests that need a setting from the start call f.set before this.
    PeerManager& begin() {
        f.begin();
        // Builds the slot for signals that carry a uid and an int; the inner lambda keeps only the
        // pointer what, which is fine for the string literals passed here.
        auto note = [this](const char* what) {
            return [this, what](uint32_t uid, int value) {
                watcher.seen.push_back(std::string(what) + " " + std::to_string(uid) + " " + std::to_string(value));
            };
        };
        f.call->peerOnlineSignal.connect(&watcher, note("online"));
        f.call->peerOfflineSignal.connect(&watcher, note("offline"));
        f.call->peerAudioMutedSignal.connect(&watcher, [this](uint32_t uid, bool on) {
            watcher.seen.push_back("audio muted " + std::to_string(uid) + " " + std::to_string(on));
        });
        f.call->audioReceiveStatSignal.connect(&watcher, [this](uint32_t uid, const simple_receive_stat_data& r) {
            watcher.seen.push_back("audio stats " + std::to_string(uid));
            watcher.stats["audio " + std::to_string(uid)].push_back(r);
        });
        f.call->videoReceiveStatSignal.connect(&watcher, [this](uint32_t uid, const simple_receive_stat_data& r) {
            watcher.seen.push_back("video stats " + std::to_string(uid));
            watcher.stats["video " + std::to_string(uid)].push_back(r);
        });
        f.call->streamReceiveStatSignal.connect(
            &watcher, [this](uint32_t uid, uint16_t stream, const simple_receive_stat_data& r) {
                watcher.seen.push_back("stream stats " + std::to_string(uid) + " " + std::to_string(stream));
                watcher.stats["stream " + std::to_string(uid) + " " + std::to_string(stream)].push_back(r);
            });
        return f.peers();
    }
    // A receive time of 0 stands for the current clock. The answer is that of the manager: 0 when
    // the packet goes on, 1 when it is consumed here, as for a repeat or a muted user.
    int audio(uint32_t uid, uint32_t seq, uint64_t receiveTime = 0) {
        audio_packet_t p;
        p.uid = uid;
        p.seq = seq;
        p.receiveTime = receiveTime ? receiveTime : now();
        p.sourceFlag = 1;
        p.payload = {1};
        return f.peers().onAudioPacket(p);
    }
    void joined() { f.call->channelJoinedSignal(0); }

    // Members are destroyed in reverse order, so the watcher disconnects its slots while the
    // fixture holding the call still exists.
    CallFixture f;
    Watcher watcher;
};

TEST_F(PeerManagerTest, ANewUidComesOnlineAndItsFirstPacketIsFiltered) {
    PeerManager& pm = begin();
    f.call->joinStartMs = now() - 1234;
    VerboseLog log;
    // Uid 0 is refused and makes no peer, whereas the first packet from 9 both creates the peer
    // and enters its duplicate table, so the same number is consumed the second time.
    EXPECT_EQ(audio(0, 1), 1);
    EXPECT_EQ(pm.peerCount(), 0u);
    EXPECT_EQ(audio(9, 1), 0);
    EXPECT_EQ(audio(9, 1), 1);  // a repeat
    EXPECT_TRUE(log.contains(1, "[pm] peer 9 is online"));
    // The value sent with the online signal is the time since joinStartMs, set to 1234 ms ago
    // above.
    EXPECT_EQ(watcher.seen, (std::vector<std::string>{"online 9 1234"}));
    EXPECT_EQ(pm.peerCount(), 1u);
}

TEST_F(PeerManagerTest, NothingRunsBeforeTheJoinedSignalAndSilenceOver10000MsDrops) {
    PeerManager& pm = begin();
    // The receive time of 1 makes peer 5 overdue from the outset, so its survival over the next
    // 20000 ms shows that no tick runs before the join.
    audio(5, 1, 1);  // long silent, but no timers yet
    f.advance(20000);
    EXPECT_EQ(pm.peerCount(), 1u);
    EXPECT_FALSE(pm.timersRunning());

    const uint64_t join = now();
    joined();
    joined();  // a second signal changes nothing
    // The tick at join + 11000 sees 10000 ms of silence from 7, 10001 from 8.
    audio(7, 1, join + 1000);
    audio(8, 1, join + 999);
    VerboseLog log;
    // Reaches the first tick at join + 1000, which drops 5 but finds 7 and 8 silent for only 0 and
    // 1 ms.
    f.advance(1000);
    EXPECT_EQ(pm.findPeer(5), nullptr);  // silent since before the join
    f.advance(10000);
    EXPECT_NE(pm.findPeer(7), nullptr);
    EXPECT_EQ(pm.findPeer(8), nullptr);
    EXPECT_TRUE(log.contains(1, "[pm] peer 8 is offline: dropped"));
    // The second value tells why the user went offline: 1 for silence, as here, and 0 when
    // removePeer is called.
    EXPECT_EQ(watcher.seen.back(), "offline 8 1");
    // One tick later 7 has been silent for 11000 ms, past the limit that it met exactly before.
    f.advance(1000);
    EXPECT_EQ(pm.findPeer(7), nullptr);
}

TEST_F(PeerManagerTest, NoOfflinePeriodOrNoPacketYetNeverDrops) {
    struct Case {
        const char* name;
        const char* parameters;
        bool received;
    };
    // With a zero or negative period even a user who was heard is kept. The last case has the
    // default period but no packet, so there is no receive time to measure silence from.
    const Case cases[] = {
        {"period 0", R"({"rtc.peer.offline_period":0})", true},
        {"negative period", R"({"rtc.peer.offline_period":-5})", true},
        {"never received", "{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a call of its own on the shared clock, because its parameters have to be
        // set before that call begins.
        CallFixture g(&f.clock);
        g.set(c.parameters);
        g.begin();
        g.call->channelJoinedSignal(0);
        if (c.received) {
            audio_packet_t p;
            p.uid = 4;
            p.receiveTime = now();
            p.sourceFlag = 1;
            g.peers().onAudioPacket(p);
        } else {
            g.peers().onlinePeer(4);
        }
        g.advance(30000);
        EXPECT_EQ(g.peers().peerCount(), 1u);
        g.end();
    }
}

TEST_F(PeerManagerTest, AUserBackAfterQuittingHasItsSettingsAndFreshState) {
    PeerManager& pm = begin();
    // The mute and the stream request both arrive before user 7 exists, so the manager has to hold
    // them by uid and apply them when the peer is created.
    f.set(R"({"rtc.video.mute_peer":{"uid":7,"mute":true}})");
    f.call->videoStreamRequestSignal(7, 1);
    EXPECT_EQ(audio(7, 5), 0);
    ASSERT_NE(pm.findPeer(7), nullptr);
    EXPECT_TRUE(pm.findPeer(7)->flag(PeerManager::kVideoMutedLocally));
    pm.setPeerAudioMuted(7, true);
    EXPECT_TRUE(pm.removePeer(7));
    EXPECT_EQ(pm.findPeer(7), nullptr);

    // Number 5 was taken before the removal and would be a repeat in the old table; it passes
    // because the returning user gets a new one.
    EXPECT_EQ(audio(7, 5), 0);  // a fresh duplicate table
    Peer* back = pm.findPeer(7);
    ASSERT_NE(back, nullptr);
    // The local video mute and the user's own audio mute both outlive the removed peer, since they
    // are kept outside it.
    EXPECT_EQ(back->flags(), PeerManager::kVideoMutedLocally | PeerManager::kAudioMutedByPeer);
    uint8_t type = 0;
    EXPECT_TRUE(pm.getPeerVideoStreamType(7, type));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(back->audioReceiveStat().stat().seqPackets().size(), 1u);
    // joinStartMs is not set in this test, so the online value is expected to equal the clock
    // itself, cut to 32 bits.
    EXPECT_EQ(watcher.seen, (std::vector<std::string>{"online 7 " + std::to_string(uint32_t(now())), "audio muted 7 1",
                                                      "offline 7 0", "online 7 " + std::to_string(uint32_t(now()))}));
}

TEST_F(PeerManagerTest, LocalMutesWaitForTheirUserAndMalformedOnesAreIgnored) {
    PeerManager& pm = begin();
    VerboseLog log;
    // In turn: no mute value, a number instead of a boolean, uid 0, a uid given as text, and no
    // uid.
    for (const char* ignored : {R"({"uid":9})", R"({"uid":9,"mute":1})", R"({"uid":0,"mute":true})",
                                R"({"uid":"9","mute":true})", R"({"mute":true})"}) {
        f.set(std::string(R"({"rtc.audio.mute_peer":)") + ignored + "}");
    }
    f.set(R"({"rtc.audio.mute_peer":{"uid":11,"mute":true}})");
    // The single line comes from the valid request for 11, so none of the five malformed ones got
    // as far as the log.
    EXPECT_EQ(log.count(1, "[pm] mute audio peer"), 1);
    EXPECT_TRUE(log.contains(1, "[pm] mute audio peer 11 muted true"));
    EXPECT_EQ(audio(9, 1), 0);
    EXPECT_EQ(audio(11, 1), 1);
    f.set(R"({"rtc.audio.mute_peer":{"uid":11,"mute":false}})");
    EXPECT_EQ(audio(11, 2), 0);
    // Starts as true so that the false read afterwards must have been written by the call.
    bool muted = true;
    EXPECT_TRUE(pm.isPeerAudioMutedLocally(11, muted));
    EXPECT_FALSE(muted);
}

TEST_F(PeerManagerTest, UnknownUidsAnswerFalseAndMakeNoPeer) {
    PeerManager& pm = begin();
    // The outputs start at 3 so that the checks below can tell an untouched variable from one
    // overwritten with 0.
    uint16_t delay = 3;
    uint8_t type = 3;
    bool flag = true;
    uint32_t flags = 3;
    EXPECT_FALSE(pm.getPeerDelay(5, delay));
    EXPECT_FALSE(pm.getPeerVideoStreamType(5, type));
    EXPECT_FALSE(pm.getPeerPacketFlag(5, flag));
    EXPECT_FALSE(pm.getPeerFlags(5, flags));
    EXPECT_FALSE(pm.setPeerMuteState(5, 1));
    EXPECT_FALSE(pm.touchPeer(5));
    EXPECT_FALSE(pm.removePeer(5));
    EXPECT_EQ(pm.getPeerLinkStat(5), 0);
    EXPECT_EQ(delay, 3);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(pm.peerCount(), 0u);
}

TEST_F(PeerManagerTest, MuteAnnouncementsAreSilentOutsideProfile0AndBit1NeedsVideo) {
    f.set(R"({"rtc.channel_profile":1,"rtc.video.enabled":false})");
    PeerManager& pm = begin();
    pm.onlinePeer(7);
    // Removes the online line, so that the empty check at the end concerns the mute announcement
    // alone.
    watcher.seen.clear();
    VerboseLog log;
    // 0x13 sets bits 0, 1 and 4, yet only two flags come out: bit 1 has no effect while video is
    // disabled.
    EXPECT_TRUE(pm.setPeerMuteState(7, 0x13));
    uint32_t flags = 0;
    EXPECT_TRUE(pm.getPeerFlags(7, flags));
    EXPECT_EQ(flags, PeerManager::kAudioMutedByPeer | PeerManager::kVideoEnabled);
    EXPECT_EQ(log.count(1, "[pm] peer 7 has"), 0);
    EXPECT_TRUE(watcher.seen.empty());
}

TEST_F(PeerManagerTest, LinkFiguresDelaysAndVideoRoundTrips) {
    f.set(R"({"rtc.channel_profile":1})");
    PeerManager& pm = begin();
    video_packet_t v;
    v.uid = 7;
    v.receiveTime = now();
    v.streamType = 2;
    EXPECT_EQ(pm.onVideoPacket(v), 0);
    EXPECT_EQ(pm.lastVideoReceiveMs(), now());
    pm.setRequestedVideoStreamType(7, 1);
    uint8_t type = 0;
    pm.getPeerVideoStreamType(7, type);
    EXPECT_EQ(type, 1);  // asked for, not received
    pm.getPeerCurrentVideoStreamType(7, type);
    EXPECT_EQ(type, 2);

    pm.updatePeerLinkStat({7, 2, 640, 360, 15});
    EXPECT_EQ(pm.getPeerLinkStat(7), 2);
    // The same figures answer 2 the first time and 16 the second, so the result depends on the
    // earlier update as well as on the latest one.
    pm.updatePeerLinkStat({7, 2, 640, 360, 15});
    EXPECT_EQ(pm.getPeerLinkStat(7), 16);

    ASSERT_NE(pm.findPeer(7)->videoStream(), nullptr);
    // A minimum delay of 150 leaves the round trip at 200, while 500 raises it to 500.
    pm.setVideoMinDelay(150);
    EXPECT_EQ(pm.findPeer(7)->videoStream()->rtt(), 200);
    pm.setVideoMinDelay(500);
    EXPECT_EQ(pm.findPeer(7)->videoStream()->rtt(), 500);

    EXPECT_TRUE(pm.setPeerDelay(7, 40));
    EXPECT_EQ(pm.peerDelay(7), 40);
    EXPECT_EQ(pm.peerDelay(8), 0);
}

TEST_F(PeerManagerTest, EachStreamsStatisticsAreEmittedByTheTick) {
    PeerManager& pm = begin();
    joined();
    auto records = [&] {
        size_t n = 0;
        for (const auto& entry : watcher.stats) n += entry.second.size();
        return n;
    };
    std::vector<uint32_t> emittedAt;  // the packet after which a tick emitted
    // Sends 400 packets on each of three streams, 20 ms apart, which makes 8000 ms of traffic. All
    // streams carry the same numbers, so their records can be compared directly.
    for (uint32_t seq = 1; seq <= 400; ++seq) {
        const size_t before = records();
        audio(3, seq);
        video_packet_t v;
        v.uid = 3;
        v.seq = seq;
        v.receiveTime = now();
        v.payload = {1};
        pm.onVideoPacket(v);
        data_stream_packet_t m;
        m.uid = 3;
        m.streamId = 4;
        m.seq = seq;
        m.receiveTime = now();
        m.payload = {'x'};
        pm.onDataStreamPacket(m);
        EXPECT_EQ(records(), before) << "only ticks emit";
        f.advance(20);
        if (records() != before) {
            // Audio, video and the data stream each add one record at the same tick, hence three
            // or none.
            EXPECT_EQ(records(), before + 3) << "one record of each stream at a tick";
            emittedAt.push_back(seq);
        }
    }
    // Every stream of the peer has its records at the same ticks, once five
    // seconds of packets lie behind: from the first packet on, each record
    // takes up where the one before ended, none lost.
    ASSERT_EQ(watcher.stats.size(), 3u);
    for (const auto& [what, records] : watcher.stats) {
        SCOPED_TRACE(what);
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[0].firstSequence, 1u);
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_GE(records[i].expected, 50u) << i;
            EXPECT_EQ(records[i].lost, 0u) << i;
            if (i > 0) {
                // For example, a record that starts at 1 and expects 50 packets must be followed
                // by one that starts at 51.
                EXPECT_EQ(records[i].firstSequence, records[i - 1].firstSequence + records[i - 1].expected) << i;
                EXPECT_GT(records[i].startTimeMs, records[i - 1].startTimeMs) << i;
            }
        }
        EXPECT_EQ(records.size(), watcher.stats.begin()->second.size());
    }
    EXPECT_EQ(emittedAt.size(), watcher.stats.begin()->second.size());
    for (size_t i = 1; i < emittedAt.size(); ++i) {
        EXPECT_EQ((emittedAt[i] - emittedAt[0]) % (PeerManager::kTickMs / 20), 0u) << "only at ticks";
    }
    // Five seconds are held back: the clock ends 8000 ms after packet 1, so
    // nothing after packet 1 + 3000 / 20 is in a record yet.
    const simple_receive_stat_data& last = watcher.stats.begin()->second.back();
    // Works out to 1 + (8000 - 5000) / 20 = 151 as the highest number a record may cover.
    EXPECT_LE(last.firstSequence + last.expected - 1, 1u + (400u * 20u - 5000u) / 20u);
    std::set<uint16_t> missing;
    audio_packet_t p;
    p.uid = 3;
    // The loop above recorded numbers up to 400, so a jump to 405 leaves exactly 401 to 404
    // missing.
    p.seq = 405;
    EXPECT_TRUE(pm.detectPacketLoss(p, 400, missing));
    EXPECT_EQ(missing, (std::set<uint16_t>{401, 402, 403, 404}));
    f.set(R"({"rtc.resend":false})");
    // The set still holds four numbers, and a non-empty set would otherwise answer true, so the
    // resend setting must decide before the detector's answer counts.
    EXPECT_FALSE(pm.detectPacketLoss(p, 400, missing));
}

}  // namespace
