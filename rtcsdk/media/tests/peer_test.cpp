/*
 * Checks the state kept for one remote user: duplicate filtering, the switch between video
 * streams, data-stream receivers and the requests for missing messages. Each test builds the peer
 * directly on a begun call, without going through the manager, and feeds it packets stamped with
 * the fixture's clock. Requests are read back from the sends recorded by the call's controller.
 * Since their times depend on that clock, they have to be read before it moves on.
 */
#include "peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_fixture.h"
#include "data_stream_records.h"
#include "packet.h"
#include "zeb_packets.h"

namespace {

using namespace orvex::rtc;
using Kind = RecordingZebController::SendKind;

// Used by the packet helpers and the peers alike, so that each packet belongs to the peer under
// test.
constexpr uint32_t kUid = 7;

class PeerTest : public ::testing::Test {
protected:
    uint64_t now() const { return f.clock.monotonic_ms(); }
    audio_packet_t audio(uint32_t seq) {
        audio_packet_t p;
        p.uid = kUid;
        p.seq = seq;
        p.receiveTime = now();
        p.sourceFlag = 1;
        p.payload = {1, 2, 3};
        return p;
    }
    video_packet_t video(uint32_t seq, uint8_t type) {
        video_packet_t p;
        p.uid = kUid;
        p.seq = seq;
        p.streamType = type;
        p.receiveTime = now();
        p.payload = {4, 5};
        return p;
    }
    data_stream_packet_t message(uint16_t stream, uint32_t seq, std::string text) {
        data_stream_packet_t p;
        p.uid = kUid;
        p.streamId = stream;
        p.seq = seq;
        p.receiveTime = now();
        p.payload.assign(text.begin(), text.end());
        return p;
    }
    // The data-stream requests the call manager sent, as (stream, numbers).
    using Naks = std::vector<std::pair<uint16_t, std::vector<uint32_t>>>;
    // Decodes the recorded packets and then clears the record, so each call returns only what was
    // sent since the last one. Call it before advancing the clock, because the request time is
    // compared with the current time.
    Naks naks(CallFixture& call) {
        Naks out;
        for (const auto& send : call.zeb().sends) {
            if (send.kind != Kind::Packet) continue;
            orvex::commons::unpacker u(send.bytes.data(), send.bytes.size());
            protocol::PStreamMessageNak nak;
            // The length comes ahead of the message and must be taken off first, or unmarshall
            // would read its fields from the wrong place.
            u.pop_uint16();  // length
            nak.unmarshall(u);
            EXPECT_EQ(nak.peer_uid, kUid);
            EXPECT_EQ(nak.cid, 77u);
            EXPECT_EQ(nak.request_time, uint32_t(now()));
            out.emplace_back(nak.stream_id, nak.seqs);
        }
        call.zeb().sends.clear();
        return out;
    }

    CallFixture f;
};

TEST_F(PeerTest, RepeatedAudioIsConsumedUncountedAndLocalMutesStillMoveTheReceiveTime) {
    f.begin();
    Peer peer(f.call.get(), kUid);
    auto first = audio(5);
    EXPECT_EQ(peer.onAudioPacket(first), 0);
    auto again = audio(5);
    EXPECT_EQ(peer.onAudioPacket(again), 1);
    EXPECT_EQ(peer.audioReceiveStat().stat().seqPackets().size(), 1u);

    peer.setFlag(Peer::kAudioMutedLocally, true);
    f.clock.advance(30);
    auto muted = audio(6);
    // A muted packet is consumed and never reaches the loss detector, but it still updates the
    // receive time, so muting someone locally does not make them look silent.
    EXPECT_EQ(peer.onAudioPacket(muted), 1);
    EXPECT_EQ(peer.lastReceiveMs(), now());
    EXPECT_FALSE(peer.audioLossDetector().contains(6));
}

TEST_F(PeerTest, SwitchingToTheRequestedStreamStartsItsNumbersAfreshOnce) {
    f.begin();
    Peer peer(f.call.get(), kUid);
    peer.setRequestedVideoStreamType(1);
    // The other stream is accepted while the requested one has not arrived yet; its numbers 1 and
    // 2 fill the tables that the switch must empty.
    for (uint32_t seq : {1, 2}) {
        auto v = video(seq, 0);
        EXPECT_EQ(peer.onVideoPacket(v), 0);
    }
    auto switched = video(3, 1);
    EXPECT_EQ(peer.onVideoPacket(switched), 0);
    // Only 3 is left: the first packet of the requested type cleared 1 and 2 before it was
    // recorded itself.
    EXPECT_EQ(peer.videoLossDetector()->size(), 1u);
    EXPECT_EQ(peer.videoReceiveStat().stat().seqPackets().size(), 1u);
    auto old = video(1, 1);  // forgotten with the other stream
    EXPECT_EQ(peer.onVideoPacket(old), 0);
    // Being taken as a repeat proves that the tables were not cleared again by a further packet of
    // type 1; they now hold 3 and 1.
    auto repeat = video(3, 1);
    EXPECT_EQ(peer.onVideoPacket(repeat), 1);
    EXPECT_EQ(peer.videoLossDetector()->size(), 2u);
    EXPECT_EQ(peer.currentVideoStreamType(), 1);

    auto flagged = video(9, 1);
    flagged.flags = 0x2;
    peer.onVideoPacket(flagged);
    EXPECT_TRUE(peer.flag(Peer::kPacketFlag));
}

TEST_F(PeerTest, OnlyABroadcastProfileKeepsAVideoStreamState) {
    for (int profile : {0, 1, 2}) {
        SCOPED_TRACE(profile);
        CallFixture g(&f.clock);
        g.set("{\"rtc.channel_profile\":" + std::to_string(profile) + "}");
        g.begin();
        Peer peer(g.call.get(), kUid);
        EXPECT_EQ(peer.videoStream(), nullptr);
        auto v = video(1, 0);
        EXPECT_EQ(peer.onVideoPacket(v), 0);
        // Profile 0 uses a loss detector for video and has no stream state, profiles 1 and 2 the
        // reverse. The stream state appears only with the first video packet, which is why it was
        // null above.
        EXPECT_EQ(peer.videoStream() != nullptr, profile != 0);
        EXPECT_EQ(peer.videoLossDetector() != nullptr, profile == 0);
        g.end();
    }
}

TEST_F(PeerTest, AnEmptyMessageEndsItsStreamAndTheNextMessageStartsAFreshOne) {
    f.begin();
    Peer peer(f.call.get(), kUid);
    // An empty message for an unknown stream is consumed without creating a receiver that would
    // have nothing to end.
    auto stray = message(4, 1, "");
    EXPECT_EQ(peer.onDataStreamPacket(stray), 1);
    EXPECT_EQ(peer.dataStream(4), nullptr);

    auto first = message(3, 1, "a");
    peer.onDataStreamPacket(first);
    ASSERT_NE(peer.dataStream(3), nullptr);
    auto end = message(3, 2, "");
    EXPECT_EQ(peer.onDataStreamPacket(end), 1);
    EXPECT_EQ(peer.dataStream(3), nullptr);
    auto next = message(3, 3, "b");
    peer.onDataStreamPacket(next);
    ASSERT_NE(peer.dataStream(3), nullptr);
    // The new receiver takes its position from message 3 and knows nothing of the numbers seen
    // before the end.
    EXPECT_EQ(peer.dataStream(3)->highestSeq(), 3u);

    data_stream_sync_packet_t resent;  // a retransmitted message makes its receiver
    resent.uid = kUid;
    resent.streamId = 5;
    resent.seq = 1;
    resent.receiveTime = now();
    peer.onDataStreamSyncPacket(resent);
    EXPECT_NE(peer.dataStream(5), nullptr);
}

TEST_F(PeerTest, MissingMessagesAreAskedForTenAtATimeEvery100MsOr3TimesTheDelay) {
    for (uint16_t delay : {0, 50}) {
        SCOPED_TRACE(delay);
        CallFixture g(&f.clock);
        g.begin();
        // Discards what the call sent while beginning, so that the first read holds requests
        // alone.
        g.zeb().sends.clear();
        Peer peer(g.call.get(), kUid);
        peer.setDelay(delay);
        // A delay of 50 gives 3 * 50 = 150 ms between requests for the same number; with no delay
        // known it is 100 ms.
        const uint64_t interval = delay ? 150 : 100;
        auto a = message(3, 1, "a");
        auto b = message(3, 13, "b");  // 2..12 missing
        peer.onDataStreamPacket(a);
        peer.onDataStreamPacket(b);
        peer.sendDataStreamNaks(now());
        auto sent = naks(g);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, 3);
        EXPECT_EQ(sent[0].second, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        // Eleven numbers are missing and a request holds ten. A second call at the same moment
        // asks only for 12, because the first ten must wait out their interval.
        peer.sendDataStreamNaks(now());
        EXPECT_EQ(naks(g), (Naks{{3, {12}}}));
        // One millisecond short of the interval nothing is due; one more makes all eleven due
        // again, and the limit of ten applies anew.
        f.clock.advance(interval - 1);
        peer.sendDataStreamNaks(now());
        EXPECT_TRUE(naks(g).empty());
        f.clock.advance(1);
        peer.sendDataStreamNaks(now());
        sent = naks(g);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].second.size(), 10u);
        g.end();
    }
}

}  // namespace
