// Records come from the classroom and, through it, from the signalling
// server: what does not fit is refused with -1 and raises no event.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tandema_test_support.h"
#include "test_support.h"

using namespace tandematest;

namespace {

// Gives the library malformed, misdirected, oversized and premature input and expects -1 with
// nothing left behind. Bad calls are rows of a name and a closure, so one loop runs them and a
// failure names its row. The first test works beside one live peer and then compares events,
// servers and peer state; the next fills the candidate limit; the last uses a separate copy of the
// library. This description starts with v=0 and has CRLF line ends, so rows using it fail for
// their own fault alone.
const char* kSdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n";

// The closure makes its record and returns the library's result unchanged.
struct Refusal {
    const char* name;
    std::function<int()> call;
};

TEST(PeerRefusals, BadInputIsRefusedWithoutEvent) {
    EventLog log;
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_EQ(InitPeerConnection(1, nullptr, nullptr, 2), 0);
    // The two events of the setup are awaited here, so a count of exactly 2 at the end means the
    // refused calls added none.
    ASSERT_TRUE(log.waitForCount(2));

    const Refusal rows[] = {
        {"type without zero byte", [] {
             TandemaPeerSignal r = signal(1, "offer", kSdp);
             // The usual pattern of these rows: a good record with one field spoilt. Filling the
             // whole array leaves no zero, so the library has to stop at the field's size.
             std::memset(r.type, 'o', sizeof r.type);
             return SetRemoteSdp(&r);
         }},
        {"mid without zero byte", [] {
             TandemaPeerSignal r = signal(1, "candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host");
             std::memset(r.sdp_mid, 'm', sizeof r.sdp_mid);
             return AddIceCandidate(&r);
         }},
        {"text without zero byte", [] {
             TandemaPeerSignal r = signal(1, "offer", kSdp);
             // Only the bytes after the valid text are filled, so the start looks right and the
             // missing zero is the sole fault.
             std::memset(r.sdp + std::strlen(kSdp), 'x', sizeof r.sdp - std::strlen(kSdp));
             return SetRemoteSdp(&r);
         }},
        {"description not starting with v=0", [] {
             // The v=0 line is there, but second; finding it somewhere is not enough.
             TandemaPeerSignal r = signal(1, "offer", "o=- 1 2 IN IP4 127.0.0.1\r\nv=0\r\n");
             return SetRemoteSdp(&r);
         }},
        {"description with LF lines", [] {
             TandemaPeerSignal r = signal(1, "answer", "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\n");
             return SetRemoteSdp(&r);
         }},
        {"description with one bare LF", [] {
             // Only the middle line lacks its CR, so a look at the first or last line end would
             // let it through.
             TandemaPeerSignal r = signal(1, "answer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\ns=-\r\n");
             return SetRemoteSdp(&r);
         }},
        {"description on one line", [] {
             TandemaPeerSignal r = signal(1, "offer", "v=0 o=- 1");
             return SetRemoteSdp(&r);
         }},
        {"unknown type", [] {
             // WebRTC knows this type, but SetRemoteSdp refuses it.
             TandemaPeerSignal r = signal(1, "pranswer", kSdp);
             return SetRemoteSdp(&r);
         }},
        {"candidate given as description", [] {
             // The text would do as a description; the type belongs to the other function.
             TandemaPeerSignal r = signal(1, "candidate", kSdp);
             return SetRemoteSdp(&r);
         }},
        {"description given as candidate", [] {
             TandemaPeerSignal r = signal(1, "offer", "candidate:1 1 udp 1 127.0.0.1 9 typ host");
             return AddIceCandidate(&r);
         }},
        {"empty candidate", [] {
             TandemaPeerSignal r = signal(1, "candidate", "");
             return AddIceCandidate(&r);
         }},
        {"null description", [] { return SetRemoteSdp(nullptr); }},
        {"null candidate", [] { return AddIceCandidate(nullptr); }},
        {"unknown peer: description", [] {
             // Peer 7 is never created, and the rest of the record is sound, so the id alone
             // causes the refusal.
             TandemaPeerSignal r = signal(7, "offer", kSdp);
             return SetRemoteSdp(&r);
         }},
        {"unknown peer: candidate", [] {
             TandemaPeerSignal r = signal(7, "candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host");
             return AddIceCandidate(&r);
         }},
        {"unknown peer: offer", [] { return CreateOffer(7); }},
        {"unknown peer: close", [] { return UnInitPeerConnection(7); }},
        {"unknown peer: remote mute", [] { return MuteRemoteVideo(7, 1); }},
        {"mode other than 1 and 2", [] { return InitPeerConnection(5, nullptr, nullptr, 3); }},
        {"negative server count", [] {
             // The pointer leads to a real entry, leaving the count as the only thing wrong.
             TandemaIceServer s = iceServer(TANDEMA_ICE_STUN, "stun:127.0.0.1:3478");
             return InitTurnSerUrl(&s, -1);
         }},
        {"server count over 64", [] {
             // 65 is the smallest count over the limit, and each entry is valid by itself.
             std::vector<TandemaIceServer> s(65, iceServer(TANDEMA_ICE_STUN, "stun:127.0.0.1:3478"));
             return InitTurnSerUrl(s.data(), 65);
         }},
        {"servers missing", [] { return InitTurnSerUrl(nullptr, 1); }},
        {"server kind unknown", [] {
             // The records tests use kinds 1 and 2; 3 is the first value beyond them.
             TandemaIceServer s = iceServer(3, "stun:127.0.0.1:3478");
             return InitTurnSerUrl(&s, 1);
         }},
        {"server address without zero byte", [] {
             TandemaIceServer s = iceServer(TANDEMA_ICE_TURN, "");
             std::memset(s.url, 't', sizeof s.url);
             return InitTurnSerUrl(&s, 1);
         }},
        {"server credential without zero byte", [] {
             // Kind and address are good here, so the unterminated credential must be noticed by
             // itself.
             TandemaIceServer s = iceServer(TANDEMA_ICE_TURN, "turn:127.0.0.1");
             std::memset(s.credential, 'c', sizeof s.credential);
             return InitTurnSerUrl(&s, 1);
         }},
    };
    // The rows share one module and one peer, and an expectation lets the remaining rows run after
    // a failure.
    for (const Refusal& row : rows) {
        EXPECT_EQ(row.call(), -1) << row.name;
    }
    // Refused server lists leave the one given before.
    TandemaIceServer turn = iceServer(TANDEMA_ICE_TURN, "turn:127.0.0.6:3478");
    ASSERT_EQ(InitTurnSerUrl(&turn, 1), 0);
    std::vector<TandemaIceServer> tooMany(65, turn);
    // Had the long list been taken, whole or cut to the limit, the state would show 65 or 64
    // servers and not 1.
    EXPECT_EQ(InitTurnSerUrl(tooMany.data(), 65), -1);
    // The temporary state lives to the end of the full expression, long enough for the borrowed
    // cJSON pointers inside it.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(debugState().get(), "ice_servers")), 1);

    // Events arrive through a queue, so a stray one could still be on its way; it has to be in the
    // log before the count is read.
    ASSERT_TRUE(log.flush());
    EXPECT_EQ(log.events().size(), 2u) << "a refused call raised an event";
    Json state = debugState();
    const cJSON* peer = findPeer(state.get(), 1);
    ASSERT_NE(peer, nullptr);
    // An empty type and, below, no candidates show that no refused record was stored on the live
    // peer.
    EXPECT_EQ(textAt(peer, "remote_type"), "");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(peer, "remote_candidates")), 0);
}

TEST(PeerRefusals, ARemotePeerGivesAtMost64Candidates) {
    EventLog log;
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_EQ(InitPeerConnection(3, nullptr, nullptr, 2), 0);
    ASSERT_TRUE(log.waitForCount(2));
    // The number makes every candidate different, so the count cannot be held down by duplicates.
    for (int n = 0; n < 65; ++n) {
        const std::string text = "candidate:" + std::to_string(n) + " 1 udp 1 127.0.0.1 9 typ host";
        TandemaPeerSignal r = signal(3, "candidate", text.c_str());
        // Numbers 0 to 63 are the 64 accepted; number 64 is the first one refused.
        EXPECT_EQ(AddIceCandidate(&r), n < 64 ? 0 : -1) << n;
    }
    Json state = debugState();
    const cJSON* peer = findPeer(state.get(), 3);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(peer, "remote_candidates")), 64);
    // A peer at its candidate limit still closes normally.
    EXPECT_EQ(UnInitPeerConnection(3), 0);
    // Everything queued has reached the log before the log goes.
    ASSERT_TRUE(log.flush());
}

// Calls on a library instance whose module was never set up, loaded from a
// copy so that no other test has initialised it.
TEST(PeerRefusals, CallsBeforeInitModuleAreRefused) {
    testsupport::TempDir dir;
    const std::string copy = dir.file("libtandema-fresh.so");
    testsupport::writeFile(copy, testsupport::readFile(testsupport::programFolder() + "libtandema.so"));
    // The loader tells libraries apart by file, so the copy gets globals of its own; opening the
    // original again could give back the instance already in use.
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // Finds functions in the copy. A direct call would reach the library this test is linked with,
    // so each row casts the looked-up pointer to the function's exact signature.
    auto fn = [handle](const char* name) { return dlsym(handle, name); };
    // These records are valid, so a refusal can come only from the missing InitModule. The rows
    // capture them by reference, and they outlive the loop.
    TandemaPeerSignal offer = signal(1, "offer", kSdp);
    TandemaPeerSignal candidate = signal(1, "candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host");
    TandemaIceServer stun = iceServer(TANDEMA_ICE_STUN, "stun:127.0.0.1:3478");
    const Refusal rows[] = {
        {"InitWebrtcModule", [&] { return reinterpret_cast<int (*)(int, int)>(fn("InitWebrtcModule"))(0, 0); }},
        {"UnWebrtcModule", [&] { return reinterpret_cast<int (*)()>(fn("UnWebrtcModule"))(); }},
        {"InitTurnSerUrl",
         [&] { return reinterpret_cast<int (*)(const TandemaIceServer*, int)>(fn("InitTurnSerUrl"))(&stun, 1); }},
        {"InitPeerConnection",
         [&] {
             return reinterpret_cast<int (*)(int, void*, void*, int)>(fn("InitPeerConnection"))(1, nullptr, nullptr, 2);
         }},
        {"CreateOffer", [&] { return reinterpret_cast<int (*)(int)>(fn("CreateOffer"))(1); }},
        {"SetRemoteSdp",
         [&] { return reinterpret_cast<int (*)(const TandemaPeerSignal*)>(fn("SetRemoteSdp"))(&offer); }},
        {"AddIceCandidate",
         [&] { return reinterpret_cast<int (*)(const TandemaPeerSignal*)>(fn("AddIceCandidate"))(&candidate); }},
        {"MuteLocalVideo", [&] { return reinterpret_cast<int (*)(int)>(fn("MuteLocalVideo"))(1); }},
        {"MuteLocalAudio", [&] { return reinterpret_cast<int (*)(int)>(fn("MuteLocalAudio"))(1); }},
        {"MuteRemoteVideo", [&] { return reinterpret_cast<int (*)(int, int)>(fn("MuteRemoteVideo"))(1, 1); }},
        {"UnInitPeerConnection", [&] { return reinterpret_cast<int (*)(int)>(fn("UnInitPeerConnection"))(1); }},
    };
    for (const Refusal& row : rows) {
        // An assertion, because the row would otherwise call through a null pointer.
        ASSERT_NE(fn(row.name), nullptr) << row.name;
        EXPECT_EQ(row.call(), -1) << row.name;
    }
    // The debug state answers even before InitModule and reports the module as not initialised.
    auto state = reinterpret_cast<const char* (*)()>(fn("tandema_debug_state"))();
    EXPECT_NE(std::string(state).find("\"initialised\":false"), std::string::npos) << state;
    // Comes last, since the function pointers and the state text all come from this library.
    dlclose(handle);
}

}  // namespace
