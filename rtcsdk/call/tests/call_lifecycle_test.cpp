// The call context's guarded commands and what a call's begin and end make,
// connect and release, through a real engine context on the manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "last_mile_test.h"
#include "lifecycle_fixture.h"
#include "log_capture.h"
#include "peer_manager.h"
#include "zeb_controller.h"

using namespace orvex::rtc;

namespace {

// Joining returns at once with the call already in kCallInCall, while linkUp stays false until the
// double's login timer fires on the manual clock. The two states are therefore checked separately.
TEST(CallLifecycle, JoinConnectsThroughTheMediaServerDouble) {
    LifecycleFixture f;
    ASSERT_EQ(f.join(), 0);
    EXPECT_EQ(f.call->callState, kCallInCall);
    EXPECT_EQ(f.call->callId.size(), 32u);
    EXPECT_EQ(f.call->channelName, "room");
    EXPECT_EQ(f.call->uid, 7u);
    EXPECT_FALSE(f.call->linkUp);
    // Stopping one millisecond short of the delay and then adding that millisecond pins the moment
    // the link comes up: a timer firing early fails the first check, a late one the second.
    f.advance(RecordingZebController::kDefaultJoinDelayMs - 1);
    EXPECT_FALSE(f.call->linkUp);
    f.advance(1);
    EXPECT_TRUE(f.call->linkUp);
    EXPECT_EQ(f.call->connectionState, 2);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    // rfind with position 0 is a starts-with test, so the third value of the event is left open
    // here.
    EXPECT_EQ(events[0].rfind("join(room,7,", 0), 0u) << events[0];

    EXPECT_EQ(f.leave(), 0);
    EXPECT_EQ(f.call->callState, kCallIdle);
    EXPECT_EQ(f.call->callManager, nullptr);
    EXPECT_EQ(f.call->peerManager, nullptr);
    EXPECT_TRUE(f.call->callId.empty());
    // The join event was handed out by the earlier events() call and does not come back, so each
    // read shows what happened since the last one.
    EXPECT_EQ(f.events(), (std::vector<std::string>{"leave"}));
}

// One row of the refusal table. The command is a plain function pointer, which works because the
// lambdas in the table capture nothing and get the fixture as their argument.
struct Guard {
    const char* name;
    int before;  // 0 idle, 1 in a call, 2 in an echo test
    int (*command)(LifecycleFixture&);
    int result;
    const char* logLine;  // level 4, or null
};

// Each row puts a fresh fixture into the wanted state, runs one command that must be refused, and
// compares the state, call id and manager with what they were before. A refusal that tore down or
// restarted the running call would show up as a changed id or manager pointer.
TEST(CallLifecycle, GuardsRefuseWithTheirCodeAndChangeNothing) {
    const Guard cases[] = {
        {"empty key while idle", 0, [](LifecycleFixture& f) { return f.join("", "room"); }, -101, nullptr},
        // The key is checked before the state.
        {"empty key in a call", 1, [](LifecycleFixture& f) { return f.join("", "room"); }, -101, nullptr},
        {"empty channel name", 0, [](LifecycleFixture& f) { return f.join("key", ""); }, -102, nullptr},
        {"second join", 1, [](LifecycleFixture& f) { return f.join("key", "other"); }, -17,
         "failed to join channel due to NOT in IDLE"},
        {"join in an echo test", 2, [](LifecycleFixture& f) { return f.join(); }, -17,
         "failed to join channel due to NOT in IDLE"},
        {"echo test in a call", 1, [](LifecycleFixture& f) { return f.call->startEchoTest(); }, -5,
         "failed to start echo test due to NOT in IDLE"},
        {"stop echo test while idle", 0, [](LifecycleFixture& f) { return f.call->stopEchoTest(); }, -5,
         "failed to stop echo test due to NOT in ECHO TEST"},
        {"stop echo test in a call", 1, [](LifecycleFixture& f) { return f.call->stopEchoTest(); }, -5,
         "failed to stop echo test due to NOT in ECHO TEST"},
        {"leave while idle", 0, [](LifecycleFixture& f) { return f.leave(); }, -18,
         "failed to leave channel due to NOT in CALL"},
        {"leave an echo test", 2, [](LifecycleFixture& f) { return f.leave(); }, -18,
         "failed to leave channel due to NOT in CALL"},
    };
    for (const Guard& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleFixture f;
        if (c.before == 1) f.joinAndConnect();
        if (c.before == 2) {
            ASSERT_EQ(f.call->startEchoTest(), 0);
        }
        // Drops the events of the setup, such as the join, so that the list compared below holds
        // just what the refused command raised.
        f.events();
        const int state = f.call->callState;
        const std::string runningId = f.call->callId;
        // The raw pointer is kept for comparison: the same address afterwards means the manager
        // was neither released nor set where there was none.
        const CallManager* manager = f.call->callManager.get();
        // Capturing starts after the setup because beginning a call logs lines of its own, which
        // would break the check for an empty log below.
        LogCapture log;
        EXPECT_EQ(c.command(f), c.result);
        // The application gets the code without its sign: a result of -101 arrives as
        // "error(101,null)". The command's return value and the event are thus tied to the same
        // number.
        EXPECT_EQ(f.events(), (std::vector<std::string>{"error(" + std::to_string(-c.result) + ",null)"}));
        if (c.logLine) {
            EXPECT_TRUE(log.contains(4, c.logLine));
        } else {
            // Bad arguments, the rows with -101 and -102, are refused without a log line; the
            // refusals for a wrong state log at level 4.
            EXPECT_TRUE(log.lines.empty());
        }
        EXPECT_EQ(f.call->callState, state);
        EXPECT_EQ(f.call->callId, runningId);
        EXPECT_EQ(f.call->callManager.get(), manager);
    }
}

// One command ends either kind of activity. With nothing running it answers -2, and after a call
// or an echo test it must leave the context idle, so that the next start is accepted.
TEST(CallLifecycle, StopActiveCallEndsWhatRuns) {
    LifecycleFixture f;
    EXPECT_EQ(f.call->stopActiveCall(), -2);
    f.joinAndConnect();
    EXPECT_EQ(f.call->stopActiveCall(), 0);
    EXPECT_TRUE(f.call->isIdle());
    ASSERT_EQ(f.call->startEchoTest(), 0);
    EXPECT_EQ(f.call->stopActiveCall(), 0);
    EXPECT_TRUE(f.call->isIdle());
    // Both the call and the echo test took a media engine reference; zero shows that each end gave
    // its own back.
    EXPECT_EQ(f.call->mediaEngineRefs, 0);
}

// The clock is not moved between join and leave, so the login timer is still pending when the call
// ends. Leaving must succeed anyway, warn at level 2 and cancel the timer; otherwise a join event
// would follow the leave event once the clock runs on.
TEST(CallLifecycle, LeaveBeforeTheLinkJoinedWarnsAndEndsTheCall) {
    LifecycleFixture f;
    ASSERT_EQ(f.join(), 0);
    LogCapture log;
    EXPECT_EQ(f.leave(), 0);
    EXPECT_TRUE(log.contains(2, "leaving channel that was not joined yet"));
    EXPECT_TRUE(log.contains(1, "***CALL END"));
    EXPECT_EQ(f.call->callState, kCallIdle);
    EXPECT_EQ(f.call->callManager, nullptr);
    // The double's login timer went with the call.
    f.advance(100);
    EXPECT_EQ(f.events(), (std::vector<std::string>{"leave"}));
}

// The call manager takes the peer table and the media engine into its chains while it is built, so
// both must exist before it and outlive it. The hook on the transport's end looks at the call from
// inside the teardown to check the second half of that rule.
TEST(CallLifecycle, BeginMakesThePeerTableBeforeTheManagerAndEndReleasesInReverse) {
    LifecycleFixture f;
    f.joinAndConnect();
    CallManager& m = f.manager();
    // The manager found the peer table and the media engine in place.
    ASSERT_EQ(m.broadcastReceiveChain.size(), 1u);
    // The cast picks the filter base of the peer manager, since a base's address may differ from
    // that of the whole object. The chain holds the base pointer.
    EXPECT_EQ(m.broadcastReceiveChain[0].filter, static_cast<BroadcastPacketFilter*>(f.call->peerManager.get()));
    EXPECT_EQ(m.audioReceiveChain.size(), 3u);
    std::vector<std::string> seen;
    // The hook runs in the middle of leave(), when the transport is destroyed, and notes which of
    // the manager's dependencies are still there at that moment.
    f.zeb().onDestroyed = [&] {
        seen.push_back(std::string("transports go; peers ") + (f.call->peerManager ? "present" : "gone") +
                       ", engine refs " + std::to_string(f.call->mediaEngineRefs));
    };
    ASSERT_EQ(f.leave(), 0);
    // Peers present and one engine reference mean that the manager and its transports went first;
    // the checks after this show that the engine was released by the time leave() returned.
    EXPECT_EQ(seen, (std::vector<std::string>{"transports go; peers present, engine refs 1"}));
    EXPECT_EQ(f.call->mediaEngineRefs, 0);
    EXPECT_EQ(f.call->mediaEngine, nullptr);
}

TEST(CallLifecycle, ProfileTwoMutesTheCallAndTheEndClearsThePerCallValues) {
    LifecycleFixture f;
    f.set(R"({"rtc.channel_profile":2})");
    CallParameters& p = *f.call->parameters;
    // Both flags start out false, so finding them true after the join can be put down to the
    // profile.
    p.audioMuteMe.store(false);
    p.videoMuteMe.store(false);
    f.joinAndConnect();
    EXPECT_TRUE(p.audioMuteMe.value());
    EXPECT_TRUE(p.videoMuteMe.value());
    p.audioMutePeers.store(true);
    p.videoMutePeers.store(true);
    p.encryptionMasterKey.store("secret");
    p.encryptionMode.store("aes-256-xts");
    ASSERT_EQ(f.leave(), 0);
    EXPECT_FALSE(p.audioMuteMe.value());
    EXPECT_FALSE(p.videoMuteMe.value());
    EXPECT_FALSE(p.audioMutePeers.value());
    EXPECT_FALSE(p.videoMutePeers.value());
    // The end of a call clears the master key but keeps the encryption mode, so a key has to be
    // set again for the next call while the mode carries over.
    EXPECT_EQ(p.encryptionMasterKey.value(), "");
    EXPECT_EQ(p.encryptionMode.value(), "aes-256-xts");

    // Without profile 2 the join leaves the flags as they are.
    f.set(R"({"rtc.channel_profile":0})");
    f.joinAndConnect();
    EXPECT_FALSE(p.audioMuteMe.value());
    EXPECT_FALSE(p.videoMuteMe.value());
}

// The first two and last two characters stay readable and each one between becomes a star:
// "ab1234yz" gives four stars, "abcde" one. With four characters or fewer nothing lies between, so
// "abcd" and the empty id are logged as they are.
TEST(CallLifecycle, BeginLogMasksTheApplicationId) {
    const struct {
        const char* appId;
        const char* shown;
    } cases[] = {{"ab1234yz", "ab****yz"}, {"abcd", "abcd"}, {"abcde", "ab*de"}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId);
        LifecycleFixture f(c.appId);
        LogCapture log;
        ASSERT_EQ(f.join("key", "room"), 0);
        const std::string expected = std::string("***CALL BEGIN: appid:'") + c.shown + "' cname:'room' info:'info' sid:'" +
                                     f.call->callId + "'";
        EXPECT_TRUE(log.contains(1, expected)) << expected;
    }
}

// The engine is counted by its holders: the preview takes the first reference, the call a second
// one, giving 2. Leaving drops it to 1, and the engine goes when the preview is switched off and
// the count reaches 0.
TEST(CallLifecycle, MediaEngineLivesWhileThePreviewOrACallHoldsIt) {
    LifecycleFixture f;
    f.set(R"({"rtc.video.preview":true})");
    EXPECT_EQ(f.call->mediaEngineRefs, 1);
    ASSERT_NE(f.call->mediaEngine, nullptr);
    const MediaEngine* engine = f.call->mediaEngine.get();
    f.joinAndConnect();
    EXPECT_EQ(f.call->mediaEngineRefs, 2);
    ASSERT_EQ(f.leave(), 0);
    EXPECT_EQ(f.call->mediaEngineRefs, 1);
    // The same address as before the call shows that the call shared the preview's engine instead
    // of replacing it, which would have interrupted the preview.
    EXPECT_EQ(f.call->mediaEngine.get(), engine);
    f.set(R"({"rtc.video.preview":false})");
    EXPECT_EQ(f.call->mediaEngineRefs, 0);
    EXPECT_EQ(f.call->mediaEngine, nullptr);
}

// The parameter asks for the network test and stays set during the call; the call removes the
// running test and its end starts one again because the parameter still wants it.
TEST(CallLifecycle, NetworkTestGivesWayToTheCallAndResumesAfterIt) {
    LifecycleFixture f;
    f.set(R"({"rtc.lastmile_test":true})");
    ASSERT_NE(f.call->lastMileTest, nullptr);
    // Starting from 0 makes the value read after the join meaningful: it can only have come from
    // the test that the call stopped.
    EXPECT_EQ(f.call->lastMileResultA, 0u);
    f.advance(LastMileTest::kReportPeriodMs);  // its first report: nothing to ping, 6
    f.joinAndConnect();
    EXPECT_EQ(f.call->lastMileTest, nullptr);
    // The probe's last quality was kept for the call report.
    EXPECT_EQ(f.call->lastMileResultA, LastMileTest::kUnknownQuality);
    ASSERT_EQ(f.leave(), 0);
    EXPECT_NE(f.call->lastMileTest, nullptr);
    EXPECT_EQ(f.call->lastMileResultA, LastMileTest::kUnknownQuality);

    // Off before the call: nothing comes back.
    f.set(R"({"rtc.lastmile_test":false})");
    f.joinAndConnect();
    ASSERT_EQ(f.leave(), 0);
    EXPECT_EQ(f.call->lastMileTest, nullptr);
}

// An echo test uses a call manager and a media engine reference like a call, but has reporting
// switched off and gets no call reporter.
TEST(CallLifecycle, EchoTestRunsWithoutReportingAndEndsQuietly) {
    LifecycleFixture f;
    LogCapture log;
    ASSERT_EQ(f.call->startEchoTest(), 0);
    EXPECT_EQ(f.call->callState, kCallEchoTest);
    EXPECT_TRUE(f.call->isInEchoTest());
    EXPECT_FALSE(f.call->reportingEnabled);
    EXPECT_EQ(f.manager().callReporter, nullptr);
    EXPECT_EQ(f.call->mediaEngineRefs, 1);
    ASSERT_EQ(f.call->stopEchoTest(), 0);
    EXPECT_TRUE(f.call->isIdle());
    EXPECT_EQ(f.call->mediaEngineRefs, 0);
    EXPECT_TRUE(log.contains(1, "***ECHO TEST BEGIN"));
    EXPECT_TRUE(log.contains(1, "***ECHO TEST END"));
}

TEST(CallLifecycle, EndClearsTheDataStreamTable) {
    LifecycleFixture f;
    DataStreamTable& streams = f.context->dataStreams();
    EXPECT_EQ(streams.createStream(false, false), 1);
    EXPECT_EQ(streams.createStream(false, false), 2);
    f.joinAndConnect();
    ASSERT_EQ(f.leave(), 0);
    uint32_t seq = 0;
    EXPECT_EQ(streams.admitMessage(1, 1, seq), kDataStreamUnknown);
    // The id is 1 again, with the two top bits set for a stream created with both flags true:
    // 0xC000 plus 1. A table that had not been cleared would go on from the earlier ids 1 and 2.
    EXPECT_EQ(streams.createStream(true, true), 0xC001);
    // An echo test's end clears it too.
    ASSERT_EQ(f.call->startEchoTest(), 0);
    ASSERT_EQ(f.call->stopEchoTest(), 0);
    EXPECT_EQ(streams.createStream(false, false), 1);
}

TEST(CallLifecycle, DestroyingTheContextInACallLeavesFirst) {
    LifecycleFixture f;
    f.joinAndConnect();
    f.events();
    std::vector<RecordingZebController::Send>* sends = &f.zeb().sends;
    size_t quits = 0;
    // The transport is destroyed together with the context, so the sends have to be counted from
    // its hook, the last point at which the list can be read.
    f.zeb().onDestroyed = [&] {
        for (const auto& s : *sends) quits += s.kind == RecordingZebController::SendKind::Broadcast3 ? 1 : 0;
    };
    LogCapture log;
    ASSERT_TRUE(f.context->removeTaskContext(2));
    EXPECT_TRUE(log.contains(1, "[cm] emit leave channel signal"));
    EXPECT_TRUE(log.contains(1, "***CALL END"));
    EXPECT_GE(quits, 1u);
}

// An owner's teardown may drop the call manager while the call still runs;
// leaving, stopping or destroying the context afterwards must not reach it.
TEST(CallLifecycle, ACallWhoseManagerWasDroppedFirstEndsWithoutIt) {
    struct Case {
        const char* name;
        bool echoTest;
        bool destroy;  // the context goes instead of a leave or stop
    };
    const Case cases[] = {
        {"leave", false, false},
        {"stop echo test", true, false},
        {"context destroyed in a call", false, true},
        {"context destroyed in an echo test", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleFixture f;
        if (c.echoTest) {
            ASSERT_EQ(f.call->startEchoTest(), 0);
        } else {
            f.joinAndConnect();
        }
        // Stands for the owner's teardown: the manager goes while callState still says that a call
        // or an echo test is running.
        f.call->callManager.reset();
        LogCapture log;
        if (c.destroy) {
            ASSERT_TRUE(f.context->removeTaskContext(2));
        } else {
            // The state checks belong to this branch alone, since after removeTaskContext the call
            // pointer would refer to a destroyed object.
            EXPECT_EQ(c.echoTest ? f.call->stopEchoTest() : f.leave(), 0);
            EXPECT_TRUE(f.call->isIdle());
            EXPECT_EQ(f.call->peerManager, nullptr);
            EXPECT_EQ(f.call->mediaEngineRefs, 0);
        }
        EXPECT_TRUE(log.contains(2, "ending a call whose call manager is already gone"));
        EXPECT_TRUE(log.contains(1, c.echoTest ? "***ECHO TEST END" : "***CALL END"));
    }
    // Without an engine context, as a bench drives the router: the manager
    // and the peer table dropped by hand, then the context.
    ParameterRegistry registry(nullptr);
    auto call = std::make_unique<CallContext>(nullptr, registry);
    call->callState = kCallInCall;
    // The steps follow the order a call's begin needs: engine reference and peer table first, then
    // the manager that uses them. They are dropped by hand in reverse, with callState left at
    // kCallInCall, so the destructor still finds a running call but nothing left to release.
    call->addRefMediaEngine();
    call->peerManager = createPeerManager(*call);
    call->callManager = createCallManager(*call);
    call->callManager.reset();
    call->peerManager.reset();
    call->delRefMediaEngine();
    call.reset();
}

// Receives the stream request signal and notes each request as "uid:stream". Deriving from
// has_slots makes it disconnect itself when it is destroyed.
struct StreamRequests : sigslot::has_slots<> {
    void on(uint32_t uid, int stream) { seen.push_back(std::to_string(uid) + ":" + std::to_string(stream)); }
    std::vector<std::string> seen;
};

TEST(CallLifecycle, StreamRequestSkipsAPeerAlreadyOnThatStream) {
    LifecycleFixture f;
    StreamRequests requests;
    f.call->videoStreamRequestSignal.connect(&requests, &StreamRequests::on);
    // Outside a call every request goes out.
    f.call->requestVideoStream(100, 0);
    f.joinAndConnect();
    f.call->peerManager->onlinePeer(100);
    f.call->requestVideoStream(100, 1);
    f.call->requestVideoStream(100, 1);  // the peer is on it already
    f.call->requestVideoStream(100, 0);
    f.call->requestVideoStream(200, 0);  // not a known peer
    // Five requests were made and four went out. The repeated 100:1 is dropped, while going back
    // to stream 0 is a change and passes, and uid 200 passes because no peer entry exists to
    // compare with.
    EXPECT_EQ(requests.seen, (std::vector<std::string>{"100:0", "100:1", "100:0", "200:0"}));
}

}  // namespace
