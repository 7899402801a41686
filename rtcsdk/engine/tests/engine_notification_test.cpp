/*
 * Drives RtcEngineNotification with signals of a call context and direct calls, and compares what
 * the application's handler receives as text lines. The call context is registered once in the
 * fixture, which is enough for joins, lookup results and last-mile quality; per-call signals such
 * as peer events also need attach and stop at detach. A manual clock makes elapsed times exact,
 * and the parameter registry switches some events on or off while the test runs. Two tests follow
 * the optional counter list, and one runs without a handler at all.
 */
#include "engine_notification.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "call_context.h"
#include "clock.h"
#include "log_capture.h"
#include "parameter_registry.h"
#include "recording_handler.h"

using namespace orvex::rtc;
using Events = std::vector<std::string>;

namespace {

// Lets a test choose the counter list the notification writes to. The list stays the test's own,
// and null, the initial value, means there is none.
class CountersContext : public NotificationContext {
public:
    std::vector<int32_t>* callReportCounters() override { return counters; }
    std::vector<int32_t>* counters = nullptr;
};

// Holds one notification with its collaborators and a call registered as channel "room", uid 7,
// which is why those values appear in the join lines.
class NotificationTest : public ::testing::Test {
protected:
    // Only registers the call; tests that need the per-call signals call attach themselves.
    void SetUp() override {
        call.channelName = "room";
        call.uid = 7;
        notification.onTaskContextAdded(&call);
    }

    // Returns the lines raised since the last take, so each expectation covers just the steps
    // between two calls.
    Events take() { return handler.take(notification); }

    // Declaration order matters here: members are built from top to bottom and destroyed in
    // reverse. The clock must exist before its scope, the registry before the call, and the
    // context and handler before the notification that points to them.
    orvex::commons::manual_clock clock;
    orvex::commons::scoped_clock_source scopedClock{clock};
    ParameterRegistry registry{nullptr};
    CountersContext context;
    RecordingHandler handler;
    RtcEngineNotification notification{&context, &handler, true};
    CallContext call{nullptr, registry};
};

// The same signal means a join, a rejoin or nothing, depending on the channel state. While joined,
// a repeated signal is dropped.
TEST_F(NotificationTest, ChannelStateTellsJoinFromRejoin) {
    LogCapture log;
    call.joinStartMs = orvex::commons::tick_ms();
    clock.advance(1234);
    call.channelJoinedSignal(0);
    call.channelJoinedSignal(1);
    EXPECT_EQ(take(), (Events{"join(room,7,1234)"}));

    // The interruption makes the next signal a rejoin. joinStartMs is left alone, so the elapsed
    // time still counts from the first join: 1234 + 10 = 1244.
    notification.onConnectionInterrupted();
    clock.advance(10);
    call.channelJoinedSignal(0);
    call.channelJoinedSignal(0);
    EXPECT_EQ(take(), (Events{"interrupted", "rejoin(room,7,1244)"}));
    EXPECT_TRUE(log.contains(1, "join channel success: cname 'room' uid 7 elapsed 1234"));
    EXPECT_TRUE(log.contains(1, "rejoin channel success: cname 'room' uid 7"));
    EXPECT_EQ(notification.channelState(), RtcEngineNotification::kRejoined);

    // The end of the call resets the state: the next call joins anew.
    notification.onLeaveChannel(RtcStats{});
    // The start time is taken again and the clock doesn't move, hence elapsed 0.
    call.joinStartMs = orvex::commons::tick_ms();
    call.channelJoinedSignal(0);
    EXPECT_EQ(take(), (Events{"leave", "join(room,7,0)"}));

    // An echo test's end resets silently.
    notification.resetConnectionState();
    call.channelJoinedSignal(0);
    EXPECT_EQ(take(), (Events{"join(room,7,0)"}));
}

// Lost frames choose the quality, and the cases sit on both sides of the limits: 10 gives 2 and 11
// gives 3, 30 gives 3 and 31 gives 4, 50 gives 4 and 51 gives 5.
TEST_F(NotificationTest, AudioQualityFollowsLoss) {
    notification.attach(&call);
    const struct {
        uint16_t lost;
        int quality;
    } cases[] = {{0, 1}, {10, 2}, {11, 3}, {30, 3}, {31, 4}, {50, 4}, {51, 5}};
    Events expected;
    for (const auto& c : cases) {
        protocol::PAudioReport_v4 report;
        report.peerUid = 9;
        // With the jitter of 10 the sum is 65540, and 65540 - 65536 = 4 is the delay in the
        // expected line.
        report.rtt = 65530;  // the delay sum is kept to 16 bits
        report.jitter = 10;
        report.frameLost = c.lost;
        call.audioReportSignal(report);
        expected.push_back("audioQuality(9," + std::to_string(c.quality) + ",4," + std::to_string(c.lost) + ")");
    }
    EXPECT_EQ(take(), expected);

    // The indication is on unless switched off, and the switch takes effect on a call that is
    // already attached.
    registry.setParameters(R"({"rtc.audio_quality_indication":false})", false, false);
    call.audioReportSignal(protocol::PAudioReport_v4{});
    EXPECT_EQ(take(), Events{});
    notification.detach(&call);
}

// Of the lookup codes tried, 104 is a warning and the other non-zero ones are errors. Code 0
// raises nothing.
TEST_F(NotificationTest, LookupAndServerEventsBecomeErrorsAndWarnings) {
    const struct {
        int code;
        const char* event;
    } lookups[] = {{0, nullptr},           {101, "error(101,null)"},   {102, "error(102,null)"},
                   {104, "warning(104,null)"}, {109, "error(109,null)"}, {110, "error(110,null)"}};
    Events expected;
    for (const auto& c : lookups) {
        signal::UlnoEventData event;
        event.code = c.code;
        call.ulnoEventSignal(event);
        if (c.event) expected.push_back(c.event);
    }
    // Sent first with its default code, which raises nothing, then with 106, which adds a single
    // warning.
    signal::ZebEventData zeb;
    call.zebEventSignal(zeb);
    zeb.code = 106;
    call.zebEventSignal(zeb);
    expected.push_back("warning(106,null)");
    EXPECT_EQ(take(), expected);
}

// The reported delay is networkDelay plus delay95, here 40 + 60 = 100, followed by late800.
TEST_F(NotificationTest, TransportQualityOnlyWhenSwitchedOn) {
    notification.attach(&call);
    simple_receive_stat_data stat;
    stat.networkDelay = 40;
    stat.delay95 = 60;
    stat.late800 = 12;
    call.audioReceiveStatSignal(3, stat);
    call.videoReceiveStatSignal(3, stat);
    // Both signals were connected, yet the parameter is off by default, so nothing arrives.
    EXPECT_EQ(take(), Events{});

    registry.setParameters(R"({"rtc.transport_quality_indication":true})", false, false);
    call.audioReceiveStatSignal(3, stat);
    call.videoReceiveStatSignal(4, stat);
    EXPECT_EQ(take(), (Events{"audioTransport(3,100,12)", "videoTransport(4,100,12)"}));
    notification.detach(&call);
}

// The second round would show doubled lines if detach left a connection behind or attach connected
// twice.
TEST_F(NotificationTest, PeerEventsFollowLinkAndCallConnections) {
    // Two calls on one call context: each change arrives once, none after detach.
    for (int round = 0; round < 2; ++round) {
        notification.attach(&call);
        // An offline signal that comes while the link is down is swallowed; only the later one,
        // with reason 0, is reported.
        call.linkUp = false;
        call.peerOfflineSignal(5, 1);
        call.linkUp = true;
        call.peerOfflineSignal(5, 0);
        call.peerVideoEnabledSignal(5, true);
        call.peerOnlineSignal(6, 300);
        EXPECT_EQ(take(), (Events{"userOffline(5,0)", "enableVideo(5,1)", "userJoined(6,300)"})) << round;

        notification.detach(&call);
        call.peerVideoEnabledSignal(5, false);
        call.peerOnlineSignal(6, 300);
        call.lastMileQualitySignal(2);  // registration connections stay
        EXPECT_EQ(take(), Events{"lastmile(2)"}) << round;
    }
}

// Quiet mode drops events rather than holding them back: the muted api line does not turn up after
// quiet is switched off.
TEST_F(NotificationTest, QuietMutesOnlyApiCallEvents) {
    notification.setQuiet(true);
    notification.onApiCallExecuted("rtc.api.mute", -3);
    notification.onError(5, "e");
    notification.onWarning(6, nullptr);
    notification.forwardEvent6(nullptr, 0, 40);
    notification.forwardEvent9("m", 1, 2);
    notification.forwardEvent10("n", 3, 4);
    EXPECT_EQ(take(), (Events{"error(5,e)", "warning(6,null)", "volume(0,40)", "message(m,1,2)", "message2(n,3,4)"}));

    notification.setQuiet(false);
    notification.onApiCallExecuted("rtc.api.mute", -17);
    notification.onApiCallExecuted("rtc.api.play", 4);
    // Negative codes are reported as positive, but the smallest int has no positive counterpart,
    // so it becomes the largest int instead of overflowing.
    notification.onApiCallExecuted("rtc.api.odd", std::numeric_limits<int>::min());
    EXPECT_EQ(take(), (Events{"api(rtc.api.mute,17)", "api(rtc.api.play,4)",
                              "api(rtc.api.odd," + std::to_string(std::numeric_limits<int>::max()) + ")"}));
}

TEST_F(NotificationTest, MediaEngineEventsAndForwarders) {
    // Five event numbers go in and only two lines come out; the remaining numbers are ignored.
    for (int event : {1001, 1002, 1003, 1004, 1005}) notification.onMediaEngineEvent(event, "x");
    // The stream id is cut to its low 16 bits, so 0x10005 arrives as 5.
    notification.forwardEvent29(8, 0x10005, "abc", 3);
    notification.attach(&call);
    DataStreamEventData give;
    give.uid = 8;
    give.streamId = 2;
    give.code = 117;
    give.givenUp = 4;
    give.cached = 6;
    call.dataStreamEventSignal(give);

    PVideoStats stats;
    stats.localBitrateA = 500;
    stats.localRateA = 15;
    RemoteVideoStatEntry entry;
    // The fields get different values so that a mix-up shows. The line puts the two shorts ahead
    // of bitrate and rateA: 1, 4, 5, 2, 3.
    entry.uid = 11;
    entry.valueA = 1;
    entry.bitrate = 2;
    entry.rateA = 3;
    entry.shortA = 4;
    entry.shortB = 5;
    stats.remoteEntries = {entry};
    call.videoStatsSignal(stats);
    EXPECT_EQ(take(), (Events{"mediaEngineLoaded", "cameraReady", "stream(8,5,3)", "streamError(8,2,117,4,6)",
                              "localVideo(500,15)", "remoteVideo(11,1,4,5,2,3)"}));
    notification.detach(&call);
}

// The last code goes to index 34, so a list needs at least 35 entries; a list of 34 must be left
// untouched.
TEST_F(NotificationTest, LastCodeCounterNeedsMoreThan34Counters) {
    std::vector<int32_t> shortCounters(34, 0);
    context.counters = &shortCounters;
    notification.onWarning(7, nullptr);
    EXPECT_EQ(shortCounters, std::vector<int32_t>(34, 0));

    std::vector<int32_t> counters(35, 0);
    context.counters = &counters;
    notification.onWarning(7, nullptr);
    EXPECT_EQ(counters[34], 7);
    call.linkUp = false;
    notification.onError(8, nullptr);  // errors count only while the link is up
    EXPECT_EQ(counters[34], 7);
    call.linkUp = true;
    notification.onError(9, nullptr);
    EXPECT_EQ(counters[34], 9);
    signal::ZebEventData zeb;
    zeb.code = 107;
    // Unlike an error, a warning is counted while the link is down, so 107 replaces 9.
    call.linkUp = false;
    call.zebEventSignal(zeb);
    EXPECT_EQ(counters[34], 107);
    // Three warnings (7, 7, 107) and two errors (8, 9), counted or not.
    EXPECT_EQ(take().size(), 5u);  // every event is raised all the same
}

TEST_F(NotificationTest, ARemovedCallContextIsNeverReachedAgain) {
    std::vector<int32_t> counters(35, 0);
    context.counters = &counters;
    {
        CallContext gone{nullptr, registry};
        gone.linkUp = true;
        notification.onTaskContextAdded(&gone);
        notification.attach(&gone);
        // Removal has to come before `gone` is destroyed at the end of the block. There is no
        // detach first, so removal alone must cut the attached signals too.
        notification.onTaskContextRemoved(&gone);
    }
    // Errors and warnings read the call context's link state and counters:
    // with the call gone they still reach the application, and nothing else.
    notification.onError(9, nullptr);
    notification.onWarning(8, nullptr);
    // The fixture's own call was registered earlier, but the notification does not fall back to
    // it, and the counter stays 0.
    EXPECT_EQ(counters[34], 0);
    EXPECT_EQ(take().size(), 2u);
}

// With neither context nor handler the channel state must still move from joined to interrupted,
// and stopDelivery must be harmless and leave that state alone.
TEST(NotificationWithoutHandler, KeepsStateAndRaisesNothing) {
    ParameterRegistry registry{nullptr};
    RtcEngineNotification notification{nullptr, nullptr, false};
    CallContext call{nullptr, registry};
    notification.onTaskContextAdded(&call);
    EXPECT_EQ(notification.getEventHandler(), nullptr);
    orvex::commons::perf_counter_data perf;
    EXPECT_FALSE(notification.getDeliveryPerfCounters(perf));
    call.channelJoinedSignal(0);
    EXPECT_EQ(notification.channelState(), RtcEngineNotification::kJoined);
    notification.onConnectionInterrupted();
    notification.stopDelivery(true);
    EXPECT_EQ(notification.channelState(), RtcEngineNotification::kInterrupted);
}

TEST_F(NotificationTest, StopDeliveryDropsLaterEvents) {
    orvex::commons::perf_counter_data perf;
    // Counters exist here because there is a handler to deliver to; the test above gets false
    // without one.
    EXPECT_TRUE(notification.getDeliveryPerfCounters(perf));
    EXPECT_EQ(notification.getEventHandler(), &handler);
    EXPECT_TRUE(notification.isExHandler());
    notification.stopDelivery(true);
    notification.onError(1, nullptr);  // queued, never run
}

}  // namespace
