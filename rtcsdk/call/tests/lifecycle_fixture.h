#pragma once
// A call context owned by a real engine context, as the engine's start makes
// it, on a manual clock: commands go through its guards, the media-server
// double logs in on the join, and the application's events are recorded.
#include <event2/event.h>

#include <memory>
#include <string>

#include "call_context.h"
#include "call_fixture.h"
#include "call_manager.h"
#include "clock.h"
#include "engine_test_support.h"
#include "rtc_context.h"
#include "recording_p2p_controller.h"
#include "recording_zeb_controller.h"

// While it lives, joined calls never log in to the media-server double.
class NoLoginScope {
public:
    NoLoginScope() { orvex::rtc::RecordingZebController::joinDelayMs = -1; }
    ~NoLoginScope() {
        orvex::rtc::RecordingZebController::joinDelayMs = orvex::rtc::RecordingZebController::kDefaultJoinDelayMs;
    }
    NoLoginScope(const NoLoginScope&) = delete;
    NoLoginScope& operator=(const NoLoginScope&) = delete;
};

class LifecycleFixture {
public:
    // A second engine of a test shares the first one's clock, which must outlive it.
    explicit LifecycleFixture(const std::string& appId = "app", const std::string& dataDirectory = {},
                              orvex::commons::manual_clock* shared = nullptr)
        : clock(shared ? *shared : ownClock_),
          installed_(shared ? nullptr : std::make_unique<orvex::commons::scoped_clock_source>(ownClock_)),
          appId_(appId) {
        record_.eventHandler = &handler;
        record_.isExHandler = true;
        record_.appId = appId_.c_str();
        context = std::make_unique<orvex::rtc::RtcContext>(nullptr, record_, enginetest::silentWatcher());
        if (!dataDirectory.empty()) {
            orvex::rtc::protocol::CmdStartService start;
            start.dataDirectory = dataDirectory;
            context->startService(start);
        }
        call = new orvex::rtc::CallContext(context.get(), *context->parameterRegistry());
        context->addTaskContext(call);
    }
    ~LifecycleFixture() {
        context->removeTaskContext(2);
        context.reset();
    }

    void set(const std::string& json) { context->parameterRegistry()->setParameters(json, false, true); }

    static orvex::rtc::protocol::CmdJoinChannel joinCommand(const std::string& key = "key",
                                                            const std::string& channel = "room", uint32_t uid = 7) {
        orvex::rtc::protocol::CmdJoinChannel command;
        command.channelKey = key;
        command.channelName = channel;
        command.info = "info";
        command.uid = uid;
        command.startTimeMs = orvex::commons::tick_ms();
        return command;
    }
    int join(const std::string& key = "key", const std::string& channel = "room") {
        return call->joinChannel(joinCommand(key, channel));
    }
    int leave() { return call->leaveChannel(orvex::rtc::protocol::CmdLeaveChannel()); }
    // Joins and lets the media-server double log in.
    void joinAndConnect() {
        join();
        advance(orvex::rtc::RecordingZebController::kDefaultJoinDelayMs);
    }

    orvex::rtc::CallManager& manager() { return *call->callManager; }
    orvex::rtc::RecordingP2PController& p2p() {
        return dynamic_cast<orvex::rtc::RecordingP2PController&>(*call->callManager->p2pController);
    }
    orvex::rtc::RecordingZebController& zeb() {
        return dynamic_cast<orvex::rtc::RecordingZebController&>(*call->callManager->zebController);
    }

    // Moves the clock in steps of at most 100 ms and runs what became due.
    void advance(uint64_t ms) {
        while (ms > 0) {
            const uint64_t step = ms < 100 ? ms : 100;
            clock.advance(step);
            event_base_loop(context->eventEngine()->base(), EVLOOP_NONBLOCK);
            ms -= step;
        }
    }

    std::vector<std::string> events() { return handler.take(*context->notification()); }

private:
    orvex::commons::manual_clock ownClock_;

public:
    orvex::commons::manual_clock& clock;

private:
    std::unique_ptr<orvex::commons::scoped_clock_source> installed_;
    std::string appId_;

public:
    enginetest::NetworkScope network;
    StatsHandler handler;
    CallEngineScope engine;
    orvex::rtc::RecordingZebScope zebScope;  // before the calls it makes controllers for
    orvex::rtc::RecordingP2PScope p2pScope;
    std::unique_ptr<orvex::rtc::RtcContext> context;
    orvex::rtc::CallContext* call = nullptr;  // owned by the context

private:
    orvex::rtc::RtcEngineContextEx record_;
};
