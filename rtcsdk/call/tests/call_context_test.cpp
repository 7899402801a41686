/*
 * Checks a CallContext without an engine behind it: its starting state, its refusal of keys it
 * does not own, and its link to the engine notification. The registry is declared before the
 * context in each test because the context is built on it and must be destroyed first.
 */
#include "call_context.h"

#include <gtest/gtest.h>

#include "engine_notification.h"

using namespace orvex::rtc;
using orvex::commons::cjson::JsonWrapper;

namespace {

TEST(CallContext, FreshContextState) {
    ParameterRegistry registry(nullptr);
    {
        // The inner block ends the context while the registry is still alive, so the read after it
        // can show that the destroyed context no longer answers for its keys.
        CallContext call(nullptr, registry);
        ITaskContext& task = call;
        EXPECT_EQ(task.serviceId(), 2);
        EXPECT_EQ(call.callState, kCallIdle);
        EXPECT_EQ(call.connectionState, 2);
        EXPECT_EQ(call.regionFlag, -1);
        EXPECT_EQ(call.cid, 0u);
        EXPECT_FALSE(call.linkUp);
        EXPECT_TRUE(call.reportingEnabled);

        JsonWrapper answer;
        registry.getParameters(R"(["rtc.audio_quality_indication","rtc.transport_quality_indication","rtc.call_id"])",
                               answer);
        EXPECT_EQ(answer.toString(false),
                  R"({"rtc.audio_quality_indication":true,"rtc.transport_quality_indication":false,)"
                  R"("rtc.call_id":""})");

        // A signal without connections emits nothing; perf records are filled in place.
        orvex::commons::perf_counter_data perf;
        call.commandQueuePerfSignal(perf);
        call.p2pSwitchSignal(uint16_t{1});
    }
    // Neither the cells nor the fallback answer any more.
    JsonWrapper answer;
    registry.getParameters(R"(["rtc.audio_quality_indication","rtc.call_id"])", answer);
    EXPECT_EQ(answer.toString(false), "{}");
}

TEST(CallContext, DeclinesKeysWithoutCells) {
    ParameterRegistry registry(nullptr);
    CallContext call(nullptr, registry);
    bool handled = true;
    // The -2 comes with handled cleared, which marks the key as not owned instead of its value as
    // bad.
    EXPECT_EQ(call.setValue("rtc.unknown", JsonWrapper("1"), handled), -2);
    EXPECT_FALSE(handled);
    JsonWrapper out;
    EXPECT_EQ(call.getValue("rtc.unknown", nullptr, out), -2);
    // Declined, the value waits for an owner to come.
    registry.setParameters(R"({"rtc.unknown":1})", true, false);
    EXPECT_EQ(registry.pendingValues().toString(false), R"({"rtc.unknown":1})");
}

TEST(CallContext, OnlyTheCallContextRegistersWithTheNotification) {
    struct OtherTask : TaskContextBase<3> {
        OtherTask() : TaskContextBase<3>(nullptr) {}
    } other;
    ParameterRegistry registry(nullptr);
    CallContext call(nullptr, registry);
    RtcEngineNotification notification(nullptr, nullptr, false);
    notification.onTaskContextAdded(&other);
    // The same signal with the same 0 is sent twice. With only the other task added, the state
    // stays kLeft; once call itself has been added, it becomes kJoined, so the registration alone
    // makes the difference.
    call.channelJoinedSignal(0);
    EXPECT_EQ(notification.channelState(), RtcEngineNotification::kLeft);
    notification.onTaskContextAdded(&call);
    call.channelJoinedSignal(0);
    EXPECT_EQ(notification.channelState(), RtcEngineNotification::kJoined);
}

}  // namespace
