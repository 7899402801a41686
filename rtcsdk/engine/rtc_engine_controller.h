#pragma once
// The worker's end of the command road: the dispatcher that the command
// queue (and the data-stream queue) feed, one handler per command, the two
// synchronous answers and the queue-delay figures of the call's counters.
//
// Lives on "RtcEngineThread"; made before that thread starts and deleted
// after it has been joined.
#include <string>

#include "async_queue.h"
#include "engine_commands.h"
#include "packet.h"
#include "sigslot.h"

namespace orvex::rtc {

class CallContext;
class CommandQueue;
class RtcContext;

class RtcEngineController : public sigslot::has_slots<> {
public:
    explicit RtcEngineController(RtcContext* context);
    virtual ~RtcEngineController();
    RtcEngineController(const RtcEngineController&) = delete;
    RtcEngineController& operator=(const RtcEngineController&) = delete;

    // Where the synchronous answers go; set before the worker runs.
    void setCommandQueue(CommandQueue* queue) { commandQueue_ = queue; }
    // The consumer of both command queues.
    void onEvent(const std::string& buffer) { dispatcher_.on_event(buffer); }

    void onCmdStartService(protocol::CmdStartService& command);
    void onCmdStopService(protocol::CmdStopService& command);
    void onCmdJoinChannel(protocol::CmdJoinChannel& command);
    void onCmdLeaveChannel(protocol::CmdLeaveChannel& command);
    void onCmdSetParameters(protocol::CmdSetParameters& command);
    void onCmdGetParameters(protocol::CmdGetParameters& command);
    void onCmdEchoTest(protocol::CmdEchoTest& command);
    void onCmdCallRate(protocol::CmdCallRate& command);
    void onCmdSetProfile(protocol::CmdSetProfile& command);
    void onCmdGetProfile(protocol::CmdGetProfile& command);
    void onCmdNetworkInfo(protocol::CmdNetworkInfo& command);
    void onCmdSetVideoCanvas(protocol::CmdSetVideoCanvas& command);
    void onCmdStreamMessage(protocol::CmdStreamMessage& command);
    void onCmdReportMessage(protocol::CmdReportMessage& command);
    void onCmdWebAgentVideoStats(protocol::CmdWebAgentVideoStats& command);

    // The call's counter reports: each adds what happened since the last one.
    void onCommandQueuePerf(commons::perf_counter_data& data);
    void onEventQueuePerf(commons::perf_counter_data& data);

    // Adds `read` to a counter record: counts add up, delays take the larger.
    static void mergePerf(commons::perf_counter_data& into, const commons::perf_counter_data& read);

private:
    template <class T>
    void bind(void (RtcEngineController::*handler)(T&));
    // The registered call context, null outside start and stop.
    CallContext* callContext() const;
    bool inCall() const;
    void reportApi(const char* api, int result);

    RtcContext* context_;
    commons::event_dispatcher dispatcher_;
    CommandQueue* commandQueue_ = nullptr;
};

}  // namespace orvex::rtc
