// Packets along the chains: the mute gates, consuming filters, the choice of
// transport, the broadcast sequence and the forwarders to the controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broadcast_packets.h"
#include "call_fixture.h"
#include "call_stat.h"
#include "net_observer.h"
#include "packet_caches.h"

using namespace orvex::rtc;
using Kind = RecordingZebController::SendKind;
namespace bc = orvex::rtc::protocol::broadcast;

namespace {

// With `plain` 1 the packet travels as audio, with 0 it is embedded in a broadcast. The default
// payload of four bytes is what the byte totals in the tests are built on.
audio_packet_t audio(uint8_t plain, uint32_t uid = 0, std::vector<uint8_t> payload = {1, 2, 3, 4}) {
    audio_packet_t p;
    p.uid = uid;
    p.seq = 0x12345;
    p.ts = orvex::commons::tick_ms();
    p.payload = std::move(payload);
    p.sourceFlag = plain;
    p.kindByte = 9;
    p.opaqueWord = 0xA1B2C3D4;
    return p;
}

video_packet_t video(uint32_t uid = 0) {
    video_packet_t p;
    p.uid = uid;
    p.ts = orvex::commons::tick_ms();
    // Three bytes, the figure the observer's sent video bytes are compared with.
    p.payload = {5, 6, 7};
    p.info2 = 42;
    return p;
}

// Takes an rvalue so that a temporary packet can be packed in place.
std::string packed(orvex::commons::packet&& p) {
    orvex::commons::packer k;
    p.pack(k);
    return k.str();
}

rtc_packet_t carrying(const std::string& bytes, uint32_t uid) {
    rtc_packet_t p;
    p.uid = uid;
    p.payload.assign(bytes.begin(), bytes.end());
    return p;
}

// A filter a test puts into a chain: it counts, and consumes with `answer`.
struct Consumer : AudioPacketFilter, VideoPacketFilter {
    int answer = 0;
    int seen = 0;
    // Counts first, then answers: 0 lets the walk go on, anything else ends it. The count
    // therefore includes consumed packets.
    int onAudioPacket(audio_packet_t&) override { return ++seen, answer; }
    int onVideoPacket(video_packet_t&) override { return ++seen, answer; }
};

// An unchecked downcast: it holds only while the manager's observer really is a NetObserver.
netob::NetObserver& observer(CallManager& m) { return static_cast<netob::NetObserver&>(*m.netObserver); }

TEST(CallManagerRouting, MuteGatesStopPacketsBeforeAnyFilterOrCounter) {
    struct Case {
        const char* parameters;
        bool audioIn, videoIn, audioOut, videoOut;  // what still passes
    };
    const Case cases[] = {
        {R"({"rtc.audio.mute_peers":true})", false, true, true, true},
        {R"({"rtc.video.mute_peers":true})", true, false, true, true},
        {R"({"rtc.audio.mute_me":true})", true, true, false, true},
        {R"({"rtc.video.mute_me":true})", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        CallFixture f;
        // Set before the call begins, so the gates are already closed when the first packet
        // arrives.
        f.set(c.parameters);
        CallManager& m = f.begin();
        m.callStat = std::make_unique<CallStat>(*f.call);
        auto inA = audio(1, 5);
        auto inV = video(5);
        auto outA = audio(1, 33);
        // The uid 33 and this length are marks, read again below to see whether a gated packet was
        // touched.
        outA.length = 99;
        auto outV = video(33);
        m.onRecvAudioPacket(inA);
        m.onRecvVideoPacket(inV);
        m.sendAudioPacket(outA);
        m.sendVideoPacket(outV);
        EXPECT_EQ(observer(m).recvAudioCount, c.audioIn ? 1u : 0u);
        EXPECT_EQ(m.callStat->audioReceived, c.audioIn ? 1u : 0u);
        // The observer adds a peer's video entry only when the packet reaches it, so a missing
        // entry means the gate came first.
        EXPECT_EQ(observer(m).peerVideo.count(5), c.videoIn ? 1u : 0u);
        EXPECT_EQ(m.callStat->videoReceived, c.videoIn ? 1u : 0u);
        EXPECT_EQ(observer(m).sentAudioCount, c.audioOut ? 1u : 0u);
        EXPECT_EQ(m.callStat->audioSentPlain, c.audioOut ? 1u : 0u);
        EXPECT_EQ(observer(m).videoBytesSent, c.videoOut ? 3u : 0u);
        EXPECT_EQ(m.callStat->videoSent, c.videoOut ? 1u : 0u);
        // A gated outgoing packet is left as the media engine made it.
        if (!c.audioOut) {
            EXPECT_EQ(outA.uid, 33u);
            EXPECT_EQ(outA.length, 99u);
        }
        // One send for each open outgoing gate: two when only receiving is muted, one when one
        // kind of sending is.
        EXPECT_EQ(f.zeb().sends.size(), size_t(c.audioOut) + size_t(c.videoOut));
    }
}

TEST(CallManagerRouting, EmptyPayloadsAreIgnoredBeforeAnyCounter) {
    CallFixture f;
    CallManager& m = f.begin();
    m.callStat = std::make_unique<CallStat>(*f.call);
    auto a = audio(1, 0, {});
    auto v = video();
    v.payload.clear();
    std::string nothing;
    m.sendAudioPacket(a);
    m.sendVideoPacket(v);
    m.sendBroadcastPacket(nothing);
    EXPECT_EQ(m.callStat->audioSentPlain + m.callStat->audioSendPasses + m.callStat->videoSent, 0u);
    // An empty broadcast uses up no sequence number.
    EXPECT_EQ(m.broadcastSeq, 0);
    EXPECT_TRUE(f.zeb().sends.empty());
}

TEST(CallManagerRouting, AConsumingSendFilterEndsTheWalkAndAddsNoTime) {
    CallFixture f;
    CallManager& m = f.begin();
    m.callStat = std::make_unique<CallStat>(*f.call);
    Consumer consumer;
    // The chain has to be filled before this insert, so it follows begin().
    m.audioSendChain.insert(m.audioSendChain.begin() + 1, {&consumer, 1});  // after the observer, before the cache

    auto passed = audio(1);
    // Backdated by 30 ms, so the time added for this pass is exactly 30.
    passed.ts -= 30;
    m.sendAudioPacket(passed);
    EXPECT_EQ(m.callStat->audioSendMs, 30u);
    EXPECT_EQ(m.audioPacketCache->size(), 1u);
    ASSERT_EQ(f.zeb().sends.size(), 1u);

    // Negative answers consume just as positive ones do.
    for (int answer : {1, 2, -1}) {
        consumer.answer = answer;
        auto consumed = audio(1);
        consumed.ts -= 30;
        // Each consumed packet is 40 ms old by the time it is sent, so any time wrongly added
        // would show in the total.
        f.advance(10);
        m.sendAudioPacket(consumed);
    }
    EXPECT_EQ(m.callStat->audioSendConsumed, 3u);
    // One passed and three consumed packets make four passes. The observer stands before the
    // consumer and sees all four; the cache stands after it and holds just the first.
    EXPECT_EQ(m.callStat->audioSendPasses, 4u);
    EXPECT_EQ(m.callStat->audioSendMs, 30u);
    EXPECT_EQ(observer(m).sentAudioCount, 4u);
    EXPECT_EQ(m.audioPacketCache->size(), 1u);
    EXPECT_EQ(f.zeb().sends.size(), 1u);
}

TEST(CallManagerRouting, AudioNeverTakesTheDirectPathVideoMay) {
    CallFixture f;
    // The tests set this mode wherever they need a direct path controller.
    f.set(R"({"rtc.channel_mode":3})");
    CallManager& m = f.begin();
    RecordingP2PController& p2p = f.p2p();
    p2p.ready = true;

    auto plain = audio(1);
    auto embedded = audio(0);
    m.sendAudioPacket(plain);
    m.sendAudioPacket(embedded);
    ASSERT_EQ(f.zeb().sends.size(), 2u);
    EXPECT_EQ(f.zeb().sends[0].kind, Kind::Audio);
    // The codec of the send comes from the packet's kindByte, 9 in the helper.
    EXPECT_EQ(f.zeb().sends[0].codec, 9);
    EXPECT_EQ(f.zeb().sends[1].kind, Kind::Broadcast3);
    // The direct path was ready for both packets and still got neither.
    EXPECT_TRUE(p2p.taken.empty());
    // The payload is the caller's again after the embedding.
    EXPECT_EQ(embedded.payload, (std::vector<uint8_t>{1, 2, 3, 4}));

    auto direct = video();
    m.sendVideoPacket(direct);
    EXPECT_EQ(p2p.taken.size(), 1u);
    // Still two: video taken by the direct path is not sent through the media servers as well.
    EXPECT_EQ(f.zeb().sends.size(), 2u);

    p2p.ready = false;
    auto fallback = video();
    m.sendVideoPacket(fallback);
    EXPECT_EQ(p2p.taken.size(), 1u);
    ASSERT_EQ(f.zeb().sends.size(), 3u);
    EXPECT_EQ(f.zeb().sends[2].kind, Kind::Video);

    // Packed packets take the same choice.
    m.sendPacket("abc");
    EXPECT_EQ(f.zeb().sends.back().kind, Kind::Packet);
    p2p.ready = true;
    m.sendPacket("abc");
    EXPECT_EQ(p2p.taken.size(), 2u);
    // Two audio packets, the fallback video and the first packed one; the second packed one went
    // direct.
    EXPECT_EQ(f.zeb().sends.size(), 4u);
}

TEST(CallManagerRouting, MediaEngineBroadcastsSwitchToTheRelayOnce) {
    CallFixture f;
    CallManager& m = f.begin();
    std::string payload = "rtcp";
    m.sendBroadcastPacket(payload);
    ASSERT_EQ(f.zeb().sends.size(), 1u);
    EXPECT_EQ(f.zeb().sends[0].kind, Kind::Broadcast3);
    EXPECT_EQ(f.zeb().sends[0].packet.seq, 0u);
    EXPECT_EQ(f.zeb().sends[0].packet.uid, 1u);
    // The broadcast carried number 0, and the counter now holds the number for the next one.
    EXPECT_EQ(m.broadcastSeq, 1);

    // A video RTCP packet for all, relayed by a media server, switches it.
    bc::PVideoRtcp rtcp;
    auto relayed = carrying(packed(std::move(rtcp)), 5);
    // Called directly, as for a packet relayed by a media server; this is what turns the relay on.
    EXPECT_EQ(m.handleBroadcastPacket(relayed, false), 0);
    EXPECT_EQ(m.relayBroadcast, 1);
    m.sendBroadcastPacket(payload);
    ASSERT_EQ(f.zeb().sends.size(), 2u);
    EXPECT_EQ(f.zeb().sends[1].kind, Kind::Broadcast);
    EXPECT_EQ(f.zeb().sends[1].bytes, "rtcp");
    EXPECT_EQ(payload, "rtcp");
    // A relayed broadcast goes out as the bare bytes and takes no number, so the counter stays at
    // 1.
    EXPECT_EQ(m.broadcastSeq, 1);
}

TEST(CallManagerRouting, BroadcastSequenceWraps) {
    CallFixture f;
    CallManager& m = f.begin();
    // The highest 16-bit value: the first send uses it and the second starts again at 0.
    m.broadcastSeq = 65535;
    std::string payload = "x";
    EXPECT_EQ(m.sendBroadcastRtcPacket(payload, true), 0);
    EXPECT_EQ(m.sendBroadcastRtcPacket(payload, true), 0);
    ASSERT_EQ(f.zeb().sends.size(), 2u);
    EXPECT_EQ(f.zeb().sends[0].packet.seq, 65535u);
    EXPECT_EQ(f.zeb().sends[1].packet.seq, 0u);
}

TEST(CallManagerRouting, BroadcastRtcPacketWithoutATransport) {
    struct Case {
        const char* name;
        bool zeb;
        bool p2p;
        bool allowP2P;
        int expected;
    };
    const Case cases[] = {
        {"nothing", false, false, true, -1},
        {"direct path not allowed", false, true, false, -1},
        {"direct path refuses", false, true, true, -3},
        {"direct path refuses, media servers take it", true, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallFixture f;
        // Only the controller is created; nothing here makes it ready, which is why the direct
        // path refuses.
        if (c.p2p) f.set(R"({"rtc.channel_mode":3})");
        CallManager& m = f.begin();
        // Removed after begin(), so the call starts normally and only the send finds no media
        // servers.
        if (!c.zeb) m.zebController.reset();
        std::string payload = "x";
        EXPECT_EQ(m.sendBroadcastRtcPacket(payload, c.allowP2P), c.expected);
        // The number is used up in every case, including the failed sends, so a receiver can see
        // gaps.
        EXPECT_EQ(m.broadcastSeq, 1);
    }
}

TEST(CallManagerRouting, ReceiveChainsStartWithThePeerTable) {
    CallFixture f;
    CallManager& m = f.begin();
    m.callStat = std::make_unique<CallStat>(*f.call);
    // A uid of 0 is consumed by the first filter, so the observer behind it counts nothing and no
    // peer is added.
    auto own = audio(1, 0);
    m.onRecvAudioPacket(own);
    EXPECT_EQ(observer(m).recvAudioCount, 0u);
    EXPECT_EQ(f.peers().peerCount(), 0u);
    EXPECT_EQ(m.callStat->audioReceiveConsumed, 1u);
    auto other = audio(1, 5);
    m.onRecvAudioPacket(other);
    EXPECT_EQ(observer(m).recvAudioCount, 1u);
    EXPECT_EQ(f.peers().peerCount(), 1u);
    // Received packets are counted before the chain runs, so the consumed one is included.
    EXPECT_EQ(m.callStat->audioReceived, 2u);
    EXPECT_EQ(m.callStat->audioReceiveConsumed, 1u);
    // Two payloads of four bytes; the consumed packet's bytes count too.
    EXPECT_EQ(m.callStat->totalReceivedBytes, 8u);
    auto ownVideo = video(0);
    m.onRecvVideoPacket(ownVideo);
    EXPECT_EQ(m.callStat->videoReceiveConsumed, 1u);
    EXPECT_TRUE(observer(m).peerVideo.empty());

    // A broadcast without a uid is consumed in the chain; the same packet
    // relayed by a media server is dispatched whatever its uid.
    const std::string rtcp = packed(bc::PVideoRtcp());
    auto viaChain = carrying(rtcp, 0);
    // The chain's consuming answer is the return value, and the media engine is not called.
    EXPECT_EQ(m.onRecvBroadcastPacket(viaChain), 1);
    EXPECT_TRUE(f.engine.calls.empty());
    auto relayed = carrying(rtcp, 0);
    EXPECT_EQ(m.handleBroadcastPacket(relayed, false), 0);
    EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"rtcp 0 "}));
}

TEST(CallManagerRouting, ForwardersToTheMediaServerController) {
    CallFixture f;
    CallManager& m = f.begin();
    EXPECT_EQ(m.setZebChannelCount(2), 0);
    // With two channels the valid indexes are 0 and 1, which is why shutting down 2 is refused
    // below.
    EXPECT_EQ(f.zeb().channelCount, 2);
    // The controller's refusal reaches the caller and changes nothing.
    EXPECT_EQ(m.setZebChannelCount(-1), -2);
    EXPECT_EQ(f.zeb().channelCount, 2);
    EXPECT_EQ(m.shutdownZebChannel(1), 0);
    EXPECT_EQ(m.shutdownZebChannel(2), -2);
    m.requestVideoRexfer(5, 2, {7, 9});
    ASSERT_EQ(f.zeb().sends.size(), 1u);
    EXPECT_EQ(f.zeb().sends[0].kind, Kind::VideoRexfer);
    // Each sequence number takes two bytes, low byte first: 7 becomes 7, 0 and 9 becomes 9, 0.
    EXPECT_EQ(f.zeb().sends[0].packet.payload, (std::vector<uint8_t>{7, 0, 9, 0}));

    m.zebController.reset();
    // Without a controller the channel calls report -7, a code distinct from the controller's own
    // refusal of -2.
    EXPECT_EQ(m.setZebChannelCount(2), -7);
    EXPECT_EQ(m.shutdownZebChannel(0), -7);
    m.requestVideoRexfer(5, 1, {7});
    std::string payload = "x";
    // Unlike the channel calls, the packet senders report 0 when there is no controller, so 0 does
    // not prove that anything was sent.
    EXPECT_EQ(m.sendPacket(payload), 0);
    bc::PQuit quit;
    EXPECT_EQ(m.sendServerBroadcast(quit), 0);
}

TEST(CallManagerRouting, StatisticsCountPlainAndEmbeddedAudio) {
    CallFixture f;
    CallManager& m = f.begin();
    m.callStat = std::make_unique<CallStat>(*f.call);
    auto plain = audio(1);
    auto embedded = audio(0);
    // Differs from the plain packet's 9 so that the last codec tells which of the two packets set
    // it.
    embedded.kindByte = 3;
    auto v = video();
    m.sendAudioPacket(plain);
    m.sendAudioPacket(embedded);
    m.sendVideoPacket(v);
    EXPECT_EQ(m.callStat->audioSentPlain, 1u);
    EXPECT_EQ(m.callStat->audioSentEmbedded, 1u);
    // Still 9 although the embedded packet was sent later: only plain audio updates the codec.
    EXPECT_EQ(m.callStat->lastAudioCodec, 9);
    // Matches the two audio payloads of four bytes; the video's three bytes are not in this total.
    EXPECT_EQ(m.callStat->totalSentBytes, 8u);
    EXPECT_EQ(m.callStat->videoSent, 1u);
    EXPECT_EQ(m.callStat->lastVideoFrameByte, 42);
    EXPECT_EQ(m.callStat->videoSendPasses, 1u);
}

}  // namespace

namespace {

TEST(CallManagerRouting, TheSendCacheKeepsTheLatestCopiesWithinItsBound) {
    CallFixture f;
    CallManager& m = f.begin();
    auto embedded = audio(0);
    m.sendAudioPacket(embedded);
    EXPECT_EQ(m.audioPacketCache->size(), 0u);  // embedded audio is never retransmitted
    // All within a second: the first full map sweeps nothing, then each new number drops the earliest.
    for (uint32_t i = 0; i < 600; ++i) {
        auto packet = audio(1);
        packet.seq = i;
        m.sendAudioPacket(packet);
    }
    // The numbers 299 to 599 remain, 599 - 299 + 1 = 301, so 298 is the newest one already
    // dropped.
    EXPECT_EQ(m.audioPacketCache->size(), 301u);
    audio_packet_t copy;
    EXPECT_FALSE(m.audioPacketCache->fetch(298, copy));
    ASSERT_TRUE(m.audioPacketCache->fetch(599, copy));
    EXPECT_EQ(copy.seq, 599u);
    EXPECT_EQ(copy.payload, (std::vector<uint8_t>{1, 2, 3, 4}));
    // The copy keeps the header fields along with the payload, so a retransmission can repeat
    // them.
    EXPECT_EQ(copy.opaqueWord, 0xA1B2C3D4u);
}

}  // namespace
