/*
 * Checks which events the library delivers, in what order and on which thread. An EventLog records
 * every callback, and its hook lets a test act inside one. Each test registers the callback with
 * InitModule, starts the module, creates peers and signals, then waits for a count or a flush
 * before comparing event codes. Two tests share a mutex between caller and callback to prove that
 * library calls queue events instead of waiting for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "tandema_test_support.h"
#include "test_support.h"

using namespace tandematest;

namespace {

std::vector<int> eventCodes(const std::vector<Event>& events) {
    std::vector<int> codes;
    for (const Event& e : events) codes.push_back(e.event);
    return codes;
}

TEST(PeerEvents, ArriveInCallOrderOnOneThreadThatIsNotTheCallers) {
    EventLog log;
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    TandemaIceServer servers[] = {iceServer(TANDEMA_ICE_STUN, "stun:127.0.0.4:3478"),
                                  iceServer(TANDEMA_ICE_TURN, "turn:127.0.0.5:3478?transport=udp", "user", "secret")};
    ASSERT_EQ(InitTurnSerUrl(servers, 2), 0);
    std::memset(servers, 0, sizeof servers);  // the library keeps its own copy
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_EQ(InitPeerConnection(1, reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x20), 2), 0);
    ASSERT_EQ(CreateOffer(1), 0);
    ASSERT_EQ(InitPeerConnection(2, nullptr, nullptr, 1), 0);

    ASSERT_TRUE(log.waitForCount(6));
    std::vector<Event> events = log.events();
    // Module ready (5), peer 1 ready (16), its offer (11), a host and a relay candidate (10, 10),
    // then peer 2 ready (16). The STUN server adds no candidate, and peer 2 comes last because its
    // call was made last.
    EXPECT_EQ(eventCodes(events), (std::vector<int>{5, 16, 11, 10, 10, 16}));
    std::set<std::thread::id> threads;
    for (const Event& e : events) threads.insert(e.thread);
    // One distinct id across all six events proves a single delivery thread; the next check proves
    // it is not this one.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());

    EXPECT_EQ(events[1].record.peer_id, 1);
    EXPECT_EQ(events[5].record.peer_id, 2);
    const TandemaPeerSignal& offer = events[2].record;
    EXPECT_EQ(offer.peer_id, 1);
    EXPECT_EQ(offer.reserved, 0);
    EXPECT_STREQ(offer.type, "offer");
    const std::string sdp = offer.sdp;
    EXPECT_EQ(sdp.rfind("v=0\r\n", 0), 0u);
    EXPECT_NE(sdp.find("a=peer-id:1\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("\r\nm=audio "), std::string::npos);
    EXPECT_NE(sdp.find("\r\nm=video "), std::string::npos);
    EXPECT_EQ(sdp.substr(sdp.size() - 2), "\r\n");
    for (size_t i = 0; i < sdp.size(); ++i) {
        if (sdp[i] == '\n') {
            EXPECT_EQ(sdp[i - 1], '\r') << "bare LF at " << i;
        }
    }
    EXPECT_STREQ(events[3].record.type, "candidate");
    EXPECT_STREQ(events[3].record.sdp_mid, "audio");
    EXPECT_NE(std::string(events[3].record.sdp).find("127.0.0.1 50001 typ host"), std::string::npos);
    EXPECT_NE(std::string(events[4].record.sdp).find("127.0.0.5 60001 typ relay"), std::string::npos);

    // A second offer carries a new session id.
    ASSERT_EQ(CreateOffer(1), 0);
    // The second offer brings three more events, a description and two candidates, so nine in all,
    // with the new description at index 6.
    ASSERT_TRUE(log.waitForCount(9));
    const std::string second = log.events()[6].record.sdp;
    // Compares only the text before the s= line, where the session id stands; the rest of the two
    // offers may well be equal.
    EXPECT_NE(second.substr(0, second.find("\r\ns=")), sdp.substr(0, sdp.find("\r\ns=")));
}

TEST(PeerEvents, RemoteOfferIsAnsweredAndTheConnectionReportedOnce) {
    EventLog log;
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    ASSERT_EQ(InitTurnSerUrl(nullptr, 0), 0);  // no TURN: host candidates only
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_EQ(InitPeerConnection(3, nullptr, nullptr, 1), 0);
    TandemaPeerSignal offer = signal(3, "offer", "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\n");
    ASSERT_EQ(SetRemoteSdp(&offer), 0);
    TandemaPeerSignal candidate = signal(3, "candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host", "audio");
    ASSERT_EQ(AddIceCandidate(&candidate), 0);
    // The same candidate again must not report the connection twice. The flush below lets a second
    // 19 reach the log before the codes are compared.
    ASSERT_EQ(AddIceCandidate(&candidate), 0);
    ASSERT_TRUE(log.flush());
    std::vector<Event> events = log.events();
    // One 10 instead of two, since without a TURN server there is no relay candidate.
    EXPECT_EQ(eventCodes(events), (std::vector<int>{5, 16, 11, 10, 19}));
    EXPECT_STREQ(events[2].record.type, "answer");
    EXPECT_NE(std::string(events[2].record.sdp).find("a=recvonly\r\n"), std::string::npos);
    EXPECT_EQ(events[4].record.peer_id, 3);
}

TEST(PeerEvents, TheStateFileFollowsEveryEvent) {
    testsupport::TempDir dir;
    const std::string file = dir.file("state.json");
    setenv("TANDEMA_DEBUG_STATE", file.c_str(), 1);
    EventLog log;
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    ASSERT_EQ(InitTurnSerUrl(nullptr, 0), 0);
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_EQ(InitPeerConnection(3, nullptr, nullptr, 1), 0);
    TandemaPeerSignal offer = signal(3, "offer", "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\n");
    ASSERT_EQ(SetRemoteSdp(&offer), 0);
    TandemaPeerSignal candidate = signal(3, "candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host", "audio");
    ASSERT_EQ(AddIceCandidate(&candidate), 0);
    ASSERT_TRUE(log.flush());
    // Unset once the flush is done and before the first check that could leave the test early, so
    // the variable does not reach later tests.
    unsetenv("TANDEMA_DEBUG_STATE");
    // The connection's event was the last: the file shows the peer connected.
    Json state(cJSON_Parse(testsupport::readFile(file).c_str()), cJSON_Delete);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(boolAt(findPeer(state.get(), 3), "connected"));
    // No temporary file may remain beside the finished state file.
    EXPECT_FALSE(testsupport::exists(file + ".tmp"));
}

// The classroom holds its peer lock while it calls in, and its callback takes
// that lock: no call may wait for the callback.
TEST(PeerEvents, CallbackTakingTheCallersLockNeverDeadlocks) {
    EventLog log;
    std::mutex peerLock;
    std::atomic<int> entered{0};
    log.hook = [&](int, const TandemaPeerSignal&) {
        // Counted before taking the lock, so the test can tell that a callback has begun and is
        // about to wait.
        ++entered;
        std::lock_guard<std::mutex> lock(peerLock);
    };
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    {
        std::lock_guard<std::mutex> lock(peerLock);
        ASSERT_EQ(InitWebrtcModule(0, 0), 0);
        ASSERT_EQ(InitPeerConnection(1, nullptr, nullptr, 2), 0);
        ASSERT_EQ(CreateOffer(1), 0);
        // While the caller holds the lock no hook can get past it, so the log must be empty
        // although three calls have already succeeded.
        EXPECT_TRUE(log.events().empty());
    }
    ASSERT_TRUE(log.waitForCount(4));

    // Stopping the module while a callback waits for the lock the caller holds.
    {
        std::unique_lock<std::mutex> lock(peerLock);
        // All four earlier events have been logged, so the next increment can come only from peer
        // 2's first event.
        const int before = entered.load();
        ASSERT_EQ(InitPeerConnection(2, nullptr, nullptr, 2), 0);
        ASSERT_EQ(CreateOffer(2), 0);
        while (entered.load() == before) std::this_thread::yield();
        // The callback cannot finish until this thread releases the lock, so a stop that joined
        // the event thread here would hang. Calls after the stop must fail.
        EXPECT_EQ(UnWebrtcModule(), 0);
        EXPECT_EQ(CreateOffer(2), -1);
    }
    // The callback that was waiting completes; the rest of the queue was dropped.
    ASSERT_TRUE(log.waitFor([](const std::vector<Event>& e) {
        return !e.empty() && e.back().event == TANDEMA_EVENT_READY_FOR_OFFER && e.back().record.peer_id == 2;
    }));

    // The module starts again.
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_TRUE(log.waitFor([](const std::vector<Event>& e) { return e.back().event == TANDEMA_EVENT_MODULE_READY; }));
    ASSERT_TRUE(log.flush());
    std::vector<Event> events = log.events();
    // Peer 2's ready event (16) is there because its callback had already begun; its offer and
    // candidate were still queued and are gone. The final 5 is the restart.
    EXPECT_EQ(eventCodes(events), (std::vector<int>{5, 16, 11, 10, 16, 5}));
    // The restarted module knows no peers: neither 1 nor 2 survives the stop.
    EXPECT_EQ(debugState() ? cJSON_GetArraySize(cJSON_GetObjectItem(debugState().get(), "peers")) : -1, 0);
}

// A callback may call back in; what it queues follows what was queued before.
TEST(PeerEvents, CallbackCallingInQueuesBehindEarlierEvents) {
    EventLog log;
    std::mutex peerLock;  // held while calling, taken by the callback first
    log.hook = [&peerLock](int event, const TandemaPeerSignal& record) {
        std::lock_guard<std::mutex> lock(peerLock);
        // Runs with peerLock held by this very thread. If CreateOffer called back directly instead
        // of queueing, the hook would lock the same mutex twice.
        if (event == TANDEMA_EVENT_READY_FOR_OFFER && record.peer_id == 1) CreateOffer(1);
    };
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    {
        // Held over all three calls, so the hook cannot create its offer until peer 2's ready
        // event is queued. That makes the order 5, 16, 16, 11, 10 certain rather than a matter of
        // timing.
        std::lock_guard<std::mutex> lock(peerLock);
        ASSERT_EQ(InitWebrtcModule(0, 0), 0);
        ASSERT_EQ(InitPeerConnection(1, nullptr, nullptr, 2), 0);
        ASSERT_EQ(InitPeerConnection(2, nullptr, nullptr, 2), 0);
    }
    ASSERT_TRUE(log.waitForCount(5));
    EXPECT_EQ(eventCodes(log.events()), (std::vector<int>{5, 16, 16, 11, 10}));
}

}  // namespace
