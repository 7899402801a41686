// The broadcast packets on the wire, what the call manager does with each
// one a peer sends, and bodies cut short.
#include "broadcast_packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_fixture.h"
#include "net_observer.h"
#include "netob_packets.h"

using namespace orvex::rtc;
using namespace orvex::rtc::protocol;
namespace bc = orvex::rtc::protocol::broadcast;
using Bytes = std::vector<uint8_t>;
using Kind = RecordingZebController::SendKind;

namespace {

// Copies the bytes out, because the packer that owns the buffer is gone once this returns. The
// packet is taken by non-const reference, so callers need one they may modify.
Bytes pack(orvex::commons::packet& p) {
    orvex::commons::packer k;
    p.pack(k);
    return Bytes(k.data(), k.data() + k.length());
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The length of 11 equals the count of bytes behind that field in kAudioBytes: 1 for the codec, 4
// for audioWord, 2 for the payload count and 4 of payload. A longer payload needs a new length
// here and in those bytes.
PAudioData_v2 sampleAudio() {
    PAudioData_v2 a;
    a.cid = 0x01020304;
    a.uid = 7;
    a.seq = 0x2345;
    a.ts = 0x6789;
    a.length = 4 + 7;
    a.codec = 9;
    a.audioWord = 0xA1B2C3D4;
    a.payload = {1, 2, 3, 4};
    return a;
}

// Has to agree field by field with kBillingBytes. Those bytes are also the expected output of
// sendVideoBilling on a live call below, so cid 77, uid 1 and profile 30 must stay what
// CallFixture gives its call.
PVideoBilling_v2 sampleBilling() {
    PVideoBilling_v2 b;
    b.cid = 77;
    b.uid = 1;
    b.videoProfile = 30;
    b.muteBits = 3;
    b.users = {{100, 0x41, 640, 480, 15}, {101, 0x2, 320, 240, 30}};
    return b;
}

// Numbers are little-endian, so the cid 0x01020304 is written 4, 3, 2, 1. The first word counts
// the whole packet including itself: 6 of header + 19 of fixed fields + 2 for the payload count +
// 4 of payload = 31.
const Bytes kAudioBytes = {31, 0, 1, 0, 25, 0, 4, 3, 2, 1, 7, 0, 0, 0, 0x45, 0x23, 0x89, 0x67, 11, 0,
                           9,  0xD4, 0xC3, 0xB2, 0xA1, 4, 0, 1, 2, 3, 4};
// The length is 6 of header + 16 for the four 32-bit fields + 2 for the record count + 2 records
// of 14 = 52. Width and height take 16 bits: 640 is 0x0280 and goes out as 0x80, 2.
const Bytes kBillingBytes = {52, 0, 1, 0, 100, 0,                              // header
                             77, 0, 0, 0, 1, 0, 0, 0, 30, 0, 0, 0, 3, 0, 0, 0,  // cid, uid, profile, mute bits
                             2, 0,                                              // two records of 14 bytes
                             100, 0, 0, 0, 0x41, 0, 0, 0, 0x80, 2, 0xE0, 1, 15, 0,
                             101, 0, 0, 0, 2, 0, 0, 0, 0x40, 1, 0xF0, 0, 30, 0};

// Compares with literal bytes because a round trip alone would still pass if pack and unmarshall
// were changed together, while the wire format had moved.
TEST(BroadcastPackets, GoldenBytes) {
    bc::PMuteAudio muteAudio;
    bc::PMuteVideo muteVideo;
    bc::PQuit quit;
    bc::PUnmuteAudio unmuteAudio;
    bc::PUnmuteVideo unmuteVideo;
    bc::PNetOb netob;
    netob.text = "hi";
    bc::PUnsupportedAudioCodec audioCodec;
    audioCodec.codecs = {120, 85};
    bc::PUnsupportedVideoCodec videoCodec;
    videoCodec.codecs = {100};
    bc::PPeerState state;
    state.state = 0x33;
    state.networkType = 2;
    PAudioData_v2 audio = sampleAudio();
    PVideoBilling_v2 billing = sampleBilling();
    // Holds pointers to the packets declared above, so those must outlive the table.
    struct Case {
        orvex::commons::packet* packet;
        Bytes bytes;
    };
    // Two bytes of service and two of uri follow the length, then the body. PNetOb with "hi" takes
    // 6 + 2 for the text length + 2 characters = 10; a packet without fields is the bare header of
    // 6.
    const Case cases[] = {
        {&muteAudio, {6, 0, 1, 0, 0, 0}},
        {&muteVideo, {6, 0, 4, 0, 0, 0}},
        {&quit, {6, 0, 5, 0, 0, 0}},
        {&unmuteAudio, {6, 0, 6, 0, 0, 0}},
        {&unmuteVideo, {6, 0, 7, 0, 0, 0}},
        {&netob, {10, 0, 8, 0, 0, 0, 2, 0, 'h', 'i'}},
        {&audioCodec, {10, 0, 10, 0, 0, 0, 2, 0, 120, 85}},
        {&videoCodec, {9, 0, 11, 0, 0, 0, 1, 0, 100}},
        {&state, {12, 0, 0, 0, 2, 0, 0x33, 0, 0, 0, 2, 0}},
        {&audio, kAudioBytes},
        {&billing, kBillingBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(pack(*c.packet), c.bytes);
    }
    // Read back, the records come out as they went in.
    orvex::commons::unpacker u(kBillingBytes.data(), kBillingBytes.size());
    uint16_t service = 0, uri = 0;
    // Parsing the header moves the unpacker on to the body, which is where unmarshall has to
    // start.
    ASSERT_TRUE(orvex::commons::parse_packet_header(u, service, uri));
    PVideoBilling_v2 back;
    back.unmarshall(u);
    ASSERT_FALSE(u.failed());
    // An assertion that stops the test, since users[1] is read next and must exist.
    ASSERT_EQ(back.users.size(), 2u);
    EXPECT_EQ(back.users[1].width, 320);
    EXPECT_EQ(back.users[1].frameRate, 30);
}

// The call manager's own broadcasts: peer state bits with the network type,
// the billing record with the peer table's records.
TEST(BroadcastPackets, PeerStateAndBillingAsSent) {
    struct Case {
        const char* parameters;
        bool fallback;
        uint8_t state;
    };
    // Bit 0 is audio muted, bit 1 video muted, bit 4 video enabled and bit 5 the codec fallback.
    // The third row sets two of them: 0x02 + 0x10 = 0x12.
    const Case cases[] = {
        {"{}", false, 0x00},
        {R"({"rtc.audio.mute_me":true})", false, 0x01},
        {R"({"rtc.video.mute_me":true,"rtc.video.enabled":true})", false, 0x12},
        {"{}", true, 0x20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        // A new fixture for each row keeps parameters from carrying over and makes sends[0] this
        // row's packet.
        CallFixture f;
        f.set(c.parameters);
        CallManager& m = f.begin();
        f.call->codecFallback = c.fallback;
        m.sendPeerState();
        ASSERT_EQ(f.zeb().sends.size(), 1u);
        EXPECT_EQ(f.zeb().sends[0].kind, Kind::Broadcast3);
        // A LAN: network type 1; the reserved byte 0.
        EXPECT_EQ(f.zeb().sends[0].packet.payload, (Bytes{12, 0, 0, 0, 2, 0, c.state, 0, 0, 0, 1, 0}));
    }

    // Both video mute parameters are set to reach the 3 in the mute word of kBillingBytes.
    CallFixture f;
    f.set(R"({"rtc.video.mute_me":true,"rtc.video.mute_peers":true})");
    CallManager& m = f.begin();
    // The two peers are filled to yield the two expected records: the link stat supplies width,
    // height and frame rate, while flags and stream type go into the state word.
    auto& a = f.peers().onlinePeer(100);
    video_packet_t medium;  // the stream type the user sends last
    medium.uid = 100;
    medium.streamType = 2;
    a.onVideoPacket(medium);
    a.updateLinkStat(0, 640, 480, 15);
    a.setFlags(PeerManager::kAudioMutedLocally | PeerManager::kPacketFlag);
    auto& b = f.peers().onlinePeer(101);
    b.updateLinkStat(0, 320, 240, 30);
    // With this flag and no video packet, the second record's state comes out as the 0x2 already
    // in kBillingBytes.
    b.setFlags(PeerManager::kVideoMutedLocally);
    m.sendVideoBilling();
    ASSERT_EQ(f.zeb().sends.size(), 1u);
    EXPECT_EQ(f.zeb().sends[0].kind, Kind::UserReport);
    Bytes expected = kBillingBytes;
    // Index 28 is 6 of header + 16 of fixed fields + 2 of record count + 4 of uid, the low byte of
    // the first state word. The sample has 0x41 there, so this peer's state differs from it by
    // 0x08.
    expected[28] = 0x49;  // the first peer's state: muted locally, stream type 2, packet flag
    EXPECT_EQ(bytesOf(f.zeb().sends[0].bytes), expected);
}

// The text must survive the call unchanged, as the same string is sent a second time below.
TEST(BroadcastPackets, NetworkObserverTextGoesToEveryMemberAndStaysTheCallers) {
    CallFixture f;
    f.set(R"({"rtc.channel_mode":3})");
    CallManager& m = f.begin();
    std::string text = "hi";
    EXPECT_EQ(m.sendNetOb(text), 0);
    EXPECT_EQ(text, "hi");
    ASSERT_EQ(f.zeb().sends.size(), 1u);
    EXPECT_EQ(f.zeb().sends[0].packet.payload, (Bytes{10, 0, 8, 0, 0, 0, 2, 0, 'h', 'i'}));
    // The direct path may take it; one that refuses leaves it to the media servers.
    f.p2p().ready = true;
    EXPECT_EQ(m.sendNetOb(text), 0);
    EXPECT_EQ(f.p2p().taken.size(), 1u);
    // Still the one send from before: a text taken by the direct path does not go to the media
    // servers as well.
    EXPECT_EQ(f.zeb().sends.size(), 1u);
}

TEST(BroadcastPackets, PeerStateIsSentOnlyToSmallPlainCalls) {
    struct Case {
        const char* parameters;
        uint32_t peers;
        bool sent;
    };
    // Twenty peers is the largest call that still sends, and 21 sends nothing. The last three rows
    // have no peers added, so the client type or channel profile alone holds the packet back.
    const Case cases[] = {
        {"{}", 20, true},
        {"{}", 21, false},
        {R"({"rtc.client_type":3})", 0, false},
        {R"({"rtc.channel_profile":1})", 0, false},
        {R"({"rtc.channel_profile":2})", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.parameters << " peers " << c.peers);
        CallFixture f;
        f.set(c.parameters);
        CallManager& m = f.begin();
        f.addPeers(c.peers);
        m.sendPeerState();
        EXPECT_EQ(f.zeb().sends.size(), c.sent ? 1u : 0u);
    }
}

struct Dispatch {
    const char* name;
    Bytes payload;
    // True enters through onRecvBroadcastPacket, false goes straight to handleBroadcastPacket.
    bool viaChain;
    int result;
    // Whether the sender's lastReceiveMs is set afterwards. It is not compared when the sender has
    // left the peer table.
    bool touched;
    // Expected engine calls in order, without the audio codec call that a fallback makes first;
    // the loop adds that one.
    std::vector<std::string> engine;
    uint8_t relay;
    int fallbackSignals;
    uint32_t peerFlags;  // of uid 5 afterwards (absent: 0xFFFFFFFF)
};

// Target 0 means everyone and 1 is the fixture's own uid. A packet for another uid, such as 99,
// still returns 0 and marks the sender as heard, but does not reach the engine.
Bytes rtcp(uint32_t target, const std::string& body) {
    bc::PVideoRtcp p;
    p.targetUid = target;
    p.payload = body;
    return pack(p);
}

TEST(BroadcastPackets, DispatchTable) {
    constexpr uint32_t kGone = 0xFFFFFFFF;
    constexpr uint32_t kAudioMuted = PeerManager::kAudioMutedByPeer;
    constexpr uint32_t kVideoMuted = PeerManager::kVideoMutedByPeer;
    // The two filled lists share the 120 and differ in their first entry: 85 brings an extra
    // engine call for the audio codec, 83 causes the fallback without it. The empty list causes no
    // fallback.
    bc::PUnsupportedAudioCodec a83, a85, none;
    a83.codecs = {83, 120};
    a85.codecs = {85, 120};
    bc::PUnsupportedVideoCodec v100, v99;
    v100.codecs = {100};
    v99.codecs = {99, 100};
    bc::PPeerState state;
    state.state = 0x11;  // audio muted, video enabled
    state.networkType = 3;
    bc::PPeerState fallback;
    fallback.state = 0x20;
    bc::PNetOb netob;
    netob.text = "q";
    bc::PMuteAudio muteAudio;
    bc::PMuteVideo muteVideo;
    bc::PUnmuteAudio unmuteAudio;
    bc::PQuit quit;
    // The four rows that return -1 must leave the sender's flags and receive time as they were.
    // One of them claims 7 bytes in its length word while 6 arrive.
    const Dispatch cases[] = {
        {"mute audio", pack(muteAudio), true, 0, true, {}, 0, 0, kAudioMuted},
        {"unmute audio", pack(unmuteAudio), true, 0, true, {}, 0, 0, 0},
        {"mute video", pack(muteVideo), true, 0, true, {}, 0, 0, kVideoMuted},
        {"quit", pack(quit), true, 0, false, {}, 0, 0, kGone},
        {"rtcp for another uid", rtcp(99, "r"), false, 0, true, {}, 0, 0, 0},
        {"rtcp for me via the chain", rtcp(1, "r"), true, 0, true, {"rtcp 5 r"}, 0, 0, 0},
        {"rtcp for all from a server", rtcp(0, "r"), false, 0, true, {"rtcp 5 r"}, 1, 0, 0},
        {"net observer text", pack(netob), true, 0, true, {}, 0, 0, 0},
        {"audio codec list starting 83", pack(a83), true, 0, true, {}, 0, 1, 0},
        {"audio codec list starting 85", pack(a85), true, 0, true, {"audio codec TIRU -1 -1"}, 0, 1, 0},
        {"empty audio codec list", pack(none), true, 0, true, {}, 0, 0, 0},
        {"video codec 100", pack(v100), true, 0, true, {"video encoder 0 -1 -1"}, 0, 1, 0},
        {"video codec list starting 99", pack(v99), true, 0, true, {}, 0, 1, 0},
        {"peer state", pack(state), true, 0, true, {}, 0, 0, kAudioMuted | PeerManager::kVideoEnabled},
        {"peer state bit 5", pack(fallback), true, 0, true, {"video encoder 0 -1 -1"}, 0, 1, 0},
        {"unknown service", {6, 0, 9, 0, 0, 0}, true, -1, false, {}, 0, 0, 0},
        {"unknown uri", {6, 0, 1, 0, 1, 0}, true, -1, false, {}, 0, 0, 0},
        {"length word too large", {7, 0, 1, 0, 0, 0}, true, -1, false, {}, 0, 0, 0},
        {"under 6 bytes", {5, 0, 1, 0, 0}, true, -1, false, {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fallback and the relay mark stay on the call, so a shared fixture would let one row
        // change the outcome of the next.
        CallFixture f;
        CallManager& m = f.begin();
        f.addPeers(1, 5);
        int signals = 0;
        struct Watcher : sigslot::has_slots<> {} watcher;
        // A signal for a uid other than 5 adds 100, which cannot equal the 0 or 1 a row expects.
        f.call->codecFallbackSignal.connect(&watcher, [&](uint32_t uid) { signals += uid == 5 ? 1 : 100; });
        rtc_packet_t packet;
        packet.uid = 5;
        packet.payload = c.payload;
        const int result = c.viaChain ? m.onRecvBroadcastPacket(packet) : m.handleBroadcastPacket(packet, false);
        EXPECT_EQ(result, c.result);
        const auto* peer = f.peers().findPeer(5);
        EXPECT_EQ(peer ? peer->flags() : kGone, c.peerFlags);
        if (peer) {
            EXPECT_EQ(peer->lastReceiveMs() != 0, c.touched);
        }
        // A fallback puts the network observer's audio choice in web mode first.
        std::vector<std::string> engine = c.engine;
        // For video codec 100 the full list becomes the OPUS audio call followed by the video
        // encoder call.
        if (c.fallbackSignals > 0) engine.insert(engine.begin(), "audio codec OPUS -1 -1");
        EXPECT_EQ(f.engine.calls, engine);
        EXPECT_EQ(m.relayBroadcast, c.relay);
        EXPECT_EQ(signals, c.fallbackSignals);
        EXPECT_EQ(f.call->codecFallback, c.fallbackSignals > 0);
    }
}

TEST(BroadcastPackets, ObserverAndEmbeddedAudioReachTheirReceivers) {
    CallFixture f;
    CallManager& m = f.begin();
    f.addPeers(1, 5);
    // The observer packet inside PNetOb names its own sender.
    netob::p_lastmile_ob report;
    report.uid = 6;
    report.u_qos = 12;
    report.d_qos = 34;
    orvex::commons::packer reportBytes;
    report.pack(reportBytes);
    bc::PNetOb netob;
    // The length is passed explicitly because the report is binary and may contain zero bytes,
    // where a C string would end.
    netob.text.assign(reinterpret_cast<const char*>(reportBytes.data()), reportBytes.length());
    bc::PPeerState state;
    state.networkType = 3;
    uint32_t seq = 0;  // each broadcast packet has its own number: the peer drops repeats
    for (auto* p : std::initializer_list<orvex::commons::packet*>{&netob, &state}) {
        rtc_packet_t packet;
        packet.uid = 5;
        packet.seq = ++seq;
        packet.payload = pack(*p);
        EXPECT_EQ(m.onRecvBroadcastPacket(packet), 0);
    }
    auto& observer = static_cast<netob::NetObserver&>(*m.netObserver);
    // Stops the test if the report was not filed under uid 6, the uid inside it, before at(6)
    // could throw. The carrier packet came from uid 5.
    ASSERT_EQ(observer.peerAudio.count(6), 1u);
    EXPECT_EQ(observer.peerAudio.at(6).uQos, 12u);
    EXPECT_EQ(observer.peerAudio.at(6).dQos, 34u);

    // Embedded audio is received like plain audio, with 16 bits of time.
    rtc_packet_t carrier;
    carrier.uid = 5;
    carrier.seq = ++seq;
    carrier.channel = 2;
    carrier.payload = kAudioBytes;
    EXPECT_EQ(m.onRecvBroadcastPacket(carrier), 0);
    auto& engine = static_cast<CallEngine&>(*f.call->mediaEngine);
    EXPECT_EQ(engine.audioSeen, 1);
    EXPECT_EQ(observer.recvAudioCount, 1u);
    EXPECT_NE(f.peers().findPeer(7), nullptr);  // the packet's own uid

    // A peer state with bit 5 switches the encoder once per call (and the
    // observer's audio choice to web mode).
    f.engine.calls.clear();
    bc::PPeerState fallback;
    fallback.state = 0x20;
    // Both rounds carry a new sequence number, so the second packet is not dropped as a repeat.
    // What keeps the engine calls at one pair is that the call has already fallen back.
    for (int i = 0; i < 2; ++i) {
        rtc_packet_t packet;
        packet.uid = 5;
        packet.seq = ++seq;
        packet.payload = pack(fallback);
        m.onRecvBroadcastPacket(packet);
    }
    EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"audio codec OPUS -1 -1", "video encoder 0 -1 -1"}));
}

// Every cut of a packet with a body, with the length word as it came and
// with it fitted to the cut, is dropped without reading past the bytes.
TEST(BroadcastPackets, EveryPrefixOfABodyIsDropped) {
    bc::PNetOb netob;
    netob.text = "abc";
    bc::PUnsupportedAudioCodec audioCodec;
    audioCodec.codecs = {120, 85};
    bc::PPeerState state;
    state.state = 1;
    const std::vector<Bytes> packets = {pack(netob), pack(audioCodec), pack(state), rtcp(0, "rtcp"), kAudioBytes};
    for (const auto& full : packets) {
        // One fixture serves all cuts of a packet, because a dropped cut must change nothing; a
        // trace left by one would fail the checks that follow.
        CallFixture f;
        CallManager& m = f.begin();
        f.addPeers(1, 5);
        // Stops one byte short of the full packet, which would be accepted.
        for (size_t n = 0; n < full.size(); ++n) {
            for (bool fitted : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "service " << int(full[2]) << " cut " << n << " fitted " << fitted);
                Bytes cut(full.begin(), full.begin() + n);
                // Below two bytes there is no length word to rewrite. Fitting it gets a cut past
                // the length comparison, so the body reader must notice the shortage: "abc" cut at
                // 8 still announces 3 characters with none left. The low byte is enough for
                // packets this short.
                if (fitted && n >= 2) cut[0] = uint8_t(n), cut[1] = 0;
                rtc_packet_t packet;
                packet.uid = 5;
                packet.payload = std::move(cut);
                EXPECT_NE(m.handleBroadcastPacket(packet, false), 0);
                EXPECT_EQ(f.peers().findPeer(5)->lastReceiveMs(), 0u);
                EXPECT_EQ(f.peers().findPeer(5)->flags(), 0u);
                EXPECT_TRUE(f.engine.calls.empty());
                // Matters most for the embedded audio: it names uid 7, which a cut packet must not
                // add to the table.
                EXPECT_EQ(f.peers().peerCount(), 1u);
            }
        }
    }
}

}  // namespace
