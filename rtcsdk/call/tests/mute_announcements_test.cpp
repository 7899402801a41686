// Announcing the local mute state on the manual clock, and two calls whose
// media-server doubles carry each other's broadcasts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broadcast_packets.h"
#include "call_fixture.h"

using namespace orvex::rtc;
using Kind = RecordingZebController::SendKind;
namespace bc = orvex::rtc::protocol::broadcast;

namespace {

// Takes an rvalue so that a temporary such as bc::PMuteAudio() can be passed directly. The bytes
// serve as the packet's identity when the recorded sends are searched.
std::string packed(orvex::commons::packet&& p) {
    orvex::commons::packer k;
    p.pack(k);
    return k.str();
}

// When (ms after `start`) the media servers were handed `bytes` as a PBroadcastPacket.
std::vector<uint64_t> sentAt(const CallFixture& f, const std::string& bytes, uint64_t start) {
    std::vector<uint64_t> out;
    for (const auto& s : dynamic_cast<const RecordingZebController&>(*f.call->callManager->zebController).sends) {
        // Take start before the change under test: the subtraction is unsigned, so a matching send
        // from before it would show up as a huge number.
        if (s.kind == Kind::Broadcast && s.bytes == bytes) out.push_back(s.atMs - start);
    }
    return out;
}

// The network observer's periodic reports travel beside the announcements.
bool observerReport(const RecordingZebController::Send& s) {
    const auto& b = s.packet.payload;
    // The service type is read from bytes 2 and 3, low byte first: 0x34 followed by 0x12 gives
    // 0x1234. The size test has to come first, because it keeps a short payload from being
    // indexed.
    return s.kind == Kind::Broadcast3 && b.size() >= 6 && (b[2] | b[3] << 8) == bc::PNetOb::kService;
}

size_t peerStates(const CallFixture& f) {
    size_t n = 0;
    for (const auto& s : dynamic_cast<const RecordingZebController&>(*f.call->callManager->zebController).sends) {
        n += s.kind == Kind::Broadcast3 && !observerReport(s);
    }
    return n;
}

size_t sendsBesideObserverReports(CallFixture& f) {
    size_t n = 0;
    // Counts sends of every kind, which lets a test show that nothing unexpected went out.
    for (const auto& s : f.zeb().sends) n += !observerReport(s);
    return n;
}

// One announcement goes out at once and twice more at 2000 ms intervals. The second set at 1000 ms
// starts a new series at 1000, 3000 and 5000 even though the value is the same, and the older
// repeats due at 2000 and 4000 never appear.
TEST(MuteAnnouncements, ANewerAnnouncementReplacesTheRepeatsOfTheOlder) {
    CallFixture f;
    CallManager& m = f.begin();
    const uint64_t start = orvex::commons::tick_ms();
    f.set(R"({"rtc.audio.mute_me":true})");
    f.advance(1000);
    f.set(R"({"rtc.audio.mute_me":true})");
    f.advance(5500);
    EXPECT_EQ(sentAt(f, packed(bc::PMuteAudio()), start), (std::vector<uint64_t>{0, 1000, 3000, 5000}));
    // The peer state is not repeated: it goes out once for each of the two sets.
    EXPECT_EQ(peerStates(f), 2u);
    EXPECT_TRUE(m.audioMuteAnnouncer);
    // The last sender takes itself away at 7000 ms.
    f.advance(1500);
    EXPECT_FALSE(m.audioMuteAnnouncer);
    f.advance(4000);
    EXPECT_EQ(sentAt(f, packed(bc::PMuteAudio()), start).size(), 4u);
}

TEST(MuteAnnouncements, AudioAndVideoSendersAreIndependent) {
    CallFixture f;
    CallManager& m = f.begin();
    const uint64_t start = orvex::commons::tick_ms();
    f.set(R"({"rtc.audio.mute_me":false,"rtc.video.mute_me":true})");
    f.advance(2000);
    f.set(R"({"rtc.video.mute_me":false})");
    // At 2000 ms the due video repeat runs inside the first advance, before the set, so both the
    // old mute and the new unmute carry that time. The audio series runs on undisturbed to 4000.
    f.advance(8000);
    EXPECT_EQ(sentAt(f, packed(bc::PUnmuteAudio()), start), (std::vector<uint64_t>{0, 2000, 4000}));
    EXPECT_EQ(sentAt(f, packed(bc::PMuteVideo()), start), (std::vector<uint64_t>{0, 2000}));
    EXPECT_EQ(sentAt(f, packed(bc::PUnmuteVideo()), start), (std::vector<uint64_t>{2000, 4000, 6000}));
    EXPECT_FALSE(m.audioMuteAnnouncer);
    EXPECT_FALSE(m.videoMuteAnnouncer);
}

TEST(MuteAnnouncements, WhoAnnouncesWhat) {
    struct Case {
        const char* parameters;
        uint32_t peers;
        size_t peerStates;
        size_t mutes;
    };
    // With up to 20 peers both forms are sent, and the 21st silences them. Profiles 1 and 2 and
    // client type 3 announce nothing even with no peers. Turning compatible mode off drops the
    // three repeated mutes but keeps the single peer state.
    const Case cases[] = {
        {"{}", 20, 1, 3},
        {"{}", 21, 0, 0},
        {R"({"rtc.channel_profile":1})", 0, 0, 0},
        {R"({"rtc.channel_profile":2})", 0, 0, 0},
        {R"({"rtc.client_type":3})", 0, 0, 0},
        {R"({"rtc.compatible_mode":false})", 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.parameters << " peers " << c.peers);
        CallFixture f;
        f.set(c.parameters);
        f.begin();
        f.addPeers(c.peers);
        const uint64_t start = orvex::commons::tick_ms();
        f.set(R"({"rtc.audio.mute_me":true})");
        // Long enough for the whole series at 0, 2000 and 4000 ms.
        f.advance(7000);
        EXPECT_EQ(peerStates(f), c.peerStates);
        EXPECT_EQ(sentAt(f, packed(bc::PMuteAudio()), start).size(), c.mutes);
        // The two expected counts must account for all sends, so an announcement in some other
        // form would fail here.
        EXPECT_EQ(sendsBesideObserverReports(f), c.peerStates + c.mutes);
    }
}

TEST(MuteAnnouncements, TwoPairedCallsLearnEachOthersState) {
    CallFixture a;
    // The second fixture runs on the first one's clock, so it is declared later and destroyed
    // earlier.
    CallFixture b(&a.clock);
    a.set(R"({"rtc.video.enabled":true})");
    b.set(R"({"rtc.video.enabled":true})");
    a.begin(kCallInCall, 11);
    b.begin(kCallInCall, 22);
    a.zeb().pairWith(b.zeb());

    std::vector<std::string> heardByB;
    // Declared after the calls and the list it fills, so it goes first and sigslot disconnects it
    // while both still exist.
    struct Watcher : sigslot::has_slots<> {} watcher;
    b.call->peerAudioMutedSignal.connect(&watcher, [&](uint32_t uid, bool muted) {
        heardByB.push_back(std::to_string(uid) + (muted ? " muted" : " unmuted"));
    });

    // The clock is not advanced anywhere in this test: the paired doubles deliver during set(), so
    // the other side can be checked right after it.
    a.set(R"({"rtc.audio.mute_me":true})");
    ASSERT_NE(b.peers().findPeer(11), nullptr);
    EXPECT_EQ(b.peers().findPeer(11)->flags() & PeerManager::kAudioMutedByPeer, PeerManager::kAudioMutedByPeer);
    EXPECT_EQ(heardByB, (std::vector<std::string>{"11 muted"}));

    b.set(R"({"rtc.video.mute_me":true})");
    ASSERT_NE(a.peers().findPeer(22), nullptr);
    // Muting must not clear the enabled bit: a peer can have its video enabled and muted at once.
    EXPECT_EQ(a.peers().findPeer(22)->flags() & (PeerManager::kVideoMutedByPeer | PeerManager::kVideoEnabled),
              PeerManager::kVideoMutedByPeer | PeerManager::kVideoEnabled);

    a.set(R"({"rtc.audio.mute_me":false})");
    EXPECT_EQ(b.peers().findPeer(11)->flags() & PeerManager::kAudioMutedByPeer, 0u);
    EXPECT_EQ(heardByB, (std::vector<std::string>{"11 muted", "11 unmuted"}));

    // Either side may end first.
    b.end();
    a.set(R"({"rtc.audio.mute_me":true})");
    EXPECT_FALSE(a.zeb().sends.empty());
}

}  // namespace
