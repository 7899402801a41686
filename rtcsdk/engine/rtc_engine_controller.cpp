/*
 * Carries out the engine's commands on the engine thread: the dispatcher hands each command to the
 * handler bound to its type, which calls the context's services or the current call. The call
 * context exists only between the start and stop commands, so handlers look it up anew and cope
 * with null. Outcomes go back through the notification, or as a reply on the command queue for the
 * two get commands. Two signals of the call context also lead here, to add queue figures to its
 * performance data.
 */
#include "rtc_engine_controller.h"

#include "call_context.h"
#include "call_manager.h"
#include "call_reporter.h"
#include "command_queue.h"
#include "json_wrapper.h"
#include "log.h"
#include "media_engine_loader.h"
#include "report_service.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace {

constexpr int kStreamMessageNotInCall = 113;
// Above zero, so the report service keeps the message pending until it is acknowledged, except on
// 2G, where it is untracked.
constexpr int kReportRetries = 3;

}  // namespace

RtcEngineController::RtcEngineController(RtcContext* context) : context_(context) {
    bind(&RtcEngineController::onCmdStartService);
    bind(&RtcEngineController::onCmdStopService);
    bind(&RtcEngineController::onCmdJoinChannel);
    bind(&RtcEngineController::onCmdLeaveChannel);
    bind(&RtcEngineController::onCmdGetParameters);
    bind(&RtcEngineController::onCmdSetParameters);
    bind(&RtcEngineController::onCmdGetProfile);
    bind(&RtcEngineController::onCmdSetProfile);
    bind(&RtcEngineController::onCmdNetworkInfo);
    bind(&RtcEngineController::onCmdEchoTest);
    bind(&RtcEngineController::onCmdCallRate);
    bind(&RtcEngineController::onCmdSetVideoCanvas);
    bind(&RtcEngineController::onCmdStreamMessage);
    bind(&RtcEngineController::onCmdReportMessage);
    bind(&RtcEngineController::onCmdWebAgentVideoStats);
}

RtcEngineController::~RtcEngineController() = default;

// T is deduced from the handler's parameter, so the signature alone decides which command reaches
// it. The command is passed as a mutable reference, which lets a handler fill in defaults.
template <class T>
void RtcEngineController::bind(void (RtcEngineController::*handler)(T&)) {
    dispatcher_.add_packet_handler<T>(
        [this, handler](T& command, const commons::ip::sockaddr_t*, bool) { (this->*handler)(command); });
}

CallContext* RtcEngineController::callContext() const {
    // Unchecked: only a CallContext may be registered under kCallTaskId. A null stays null.
    return static_cast<CallContext*>(context_->getTaskContext(kCallTaskId));
}

bool RtcEngineController::inCall() const {
    const CallContext* call = callContext();
    return call && call->callState == kCallInCall;
}

void RtcEngineController::reportApi(const char* api, int result) {
    context_->notification()->onApiCallExecuted(api, result);
}

void RtcEngineController::onCmdStartService(protocol::CmdStartService& command) {
    // Comes first so that the data folder, cache and plugins are in place when the call context is
    // built.
    context_->startService(command);
    auto* call = new CallContext(context_, command.configDirectory);
    // Ownership passes here, and the raw pointer stays good while the task is registered. A second
    // start replaces the call context, so the signals are connected on each start.
    context_->addTaskContext(call);
    call->commandQueuePerfSignal.connect(this, &RtcEngineController::onCommandQueuePerf);
    call->eventQueuePerfSignal.connect(this, &RtcEngineController::onEventQueuePerf);
    reportApi("rtc.api.start_engine", 0);
}

void RtcEngineController::onCmdStopService(protocol::CmdStopService&) {
    // The call context goes while the plugins are still loaded. Breaking the loop does not end
    // this handler, so the result is still reported.
    context_->removeTaskContext(kCallTaskId);
    context_->stopService();
    reportApi("rtc.api.stop_engine", 0);
}

// Commands taken after the stop in the same pass find no call context; the
// call operations then still answer (-7, a stream message 113).
void RtcEngineController::onCmdJoinChannel(protocol::CmdJoinChannel& command) {
    // A command queued before the service stopped finds no call context: -7.
    if (command.channelKey.empty()) command.channelKey = context_->appId();
    // An empty key has become the app id inside the command itself; a given key goes through
    // unchanged.
    reportApi("rtc.api.join_channel", runJoinChannel(callContext(), command));
}

void RtcEngineController::onCmdLeaveChannel(protocol::CmdLeaveChannel& command) {
    const int result = runLeaveChannel(callContext(), command);
    // Flushed before the result is reported, so the log of the leave is written out by the time
    // the application can react.
    commons::flush_log();
    reportApi("rtc.api.leave_channel", result);
}

void RtcEngineController::onCmdSetParameters(protocol::CmdSetParameters& command) {
    // The second argument is true in any state but kCallInCall, so also during a join and when
    // there is no call context.
    context_->parameterRegistry()->setParameters(command.parameters, !inCall(), false);
}

void RtcEngineController::onCmdGetParameters(protocol::CmdGetParameters& command) {
    commons::cjson::JsonWrapper answer;
    context_->parameterRegistry()->getParameters(command.request, answer);
    if (commandQueue_) commandQueue_->reply(answer);
}

void RtcEngineController::onCmdEchoTest(protocol::CmdEchoTest& command) {
    // Start and stop run the same operation; the flag here picks the reported name and whether the
    // log is flushed first.
    if (command.start != 0) {
        reportApi("rtc.api.start_echo_test", runEchoTest(callContext(), command));
        return;
    }
    const int result = runEchoTest(callContext(), command);
    commons::flush_log();
    reportApi("rtc.api.stop_echo_test", result);
}

void RtcEngineController::onCmdCallRate(protocol::CmdCallRate& command) {
    // Works from the context rather than the call's own reporter, so a rating needs no running
    // call here.
    reportApi("rtc.api.rate", CallReporter::reportRating(*context_, command));
}

void RtcEngineController::onCmdSetProfile(protocol::CmdSetProfile& command) {
    commons::cjson::JsonWrapper* profile = context_->getProfile();
    // Non-zero merges the text into the current document, zero parses it afresh. The reported 0
    // means the command was handled, not that the text was valid.
    if (command.merge != 0) profile->mergeFrom(command.profile.c_str());
    else profile->parse(command.profile.c_str());
    reportApi("rtc.api.set_profile", 0);
}

void RtcEngineController::onCmdGetProfile(protocol::CmdGetProfile&) {
    // A printed copy: the answer crosses to the caller's thread.
    commons::cjson::JsonWrapper answer;
    const commons::cjson::JsonWrapper* profile = context_->getProfile();
    // With an invalid profile the answer stays as constructed and is still sent, so the caller
    // gets a reply either way.
    if (profile->isValid()) answer.parse(profile->toString(false).c_str());
    if (commandQueue_) commandQueue_->reply(answer);
}

void RtcEngineController::onCmdNetworkInfo(protocol::CmdNetworkInfo& command) {
    // The watcher's records arrive as commands, which brings the monitor's handling onto the
    // engine thread.
    if (NetworkMonitor* monitor = context_->networkMonitor()) monitor->onNetworkChanged(command.info);
}

void RtcEngineController::onCmdSetVideoCanvas(protocol::CmdSetVideoCanvas& command) {
    // The view is bound even without a call, and before rendering starts, so startRender comes
    // after the binding it depends on.
    che::userManagerBindUserView(command.uid, command.view, command.renderMode, 0);
    CallContext* call = callContext();
    if (call && call->mediaEngine) call->mediaEngine->startRender(command.uid);
    reportApi("rtc.api.set_video_canvas", 0);
}

void RtcEngineController::onCmdStreamMessage(protocol::CmdStreamMessage& command) {
    CallContext* call = callContext();
    if (call && call->callState == kCallInCall && call->callManager) {
        // Nothing is reported here on this path; 113 answers when there is no call context, no
        // call manager or another call state.
        call->callManager->sendStreamMessage(command.streamId, command.seq, command.data);
        return;
    }
    reportApi("rtc.api.send_stream_message", kStreamMessageNotInCall);
}

void RtcEngineController::onCmdReportMessage(protocol::CmdReportMessage& command) {
    // Stands for empty data, matching the report service's own code. A payload of 65523 bytes
    // still fits (65535 less the 12-byte header); one of 65524 also gives -2.
    int result = -2;
    if (!command.data.empty()) {
        result = context_->getReportService()->report(command.data.data(), static_cast<unsigned>(command.data.size()),
                                                      kReportRetries);
    }
    reportApi("rtc.api.send_report_message", result);
}

void RtcEngineController::onCmdWebAgentVideoStats(protocol::CmdWebAgentVideoStats& command) {
    CallContext* call = callContext();
    if (!call || call->callState != kCallInCall) {
        commons::log(4, "failed to report web agent video stats");
        return;
    }
    // A call without a reporter drops the statistics silently, and no result is reported on any
    // path.
    if (call->callManager && call->callManager->callReporter) call->callManager->callReporter->reportWebAgentVideoStats(command);
}

// Counts add up, while each delay keeps the larger value: averages of 20 and 5 give 20, not 12.5,
// and 3 and 4 pending give 7. The order of merging therefore does not matter.
void RtcEngineController::mergePerf(commons::perf_counter_data& into, const commons::perf_counter_data& read) {
    into.pending += read.pending;
    into.processed += read.processed;
    if (read.average_delay > into.average_delay) into.average_delay = read.average_delay;
    if (read.max_delay > into.max_delay) into.max_delay = read.max_delay;
}

// The signal's data is added to in place; without a command queue it stays as it came.
void RtcEngineController::onCommandQueuePerf(commons::perf_counter_data& data) {
    if (!commandQueue_) return;
    commons::perf_counter_data read;
    commandQueue_->get_perf_counter(read);
    mergePerf(data, read);
}

void RtcEngineController::onEventQueuePerf(commons::perf_counter_data& data) {
    commons::perf_counter_data read;
    // Merged only when the notification has figures to give, so an unset reading never reaches the
    // totals.
    if (context_->notification()->getDeliveryPerfCounters(read)) mergePerf(data, read);
}

}  // namespace orvex::rtc
