/*
 * Turns signals of the call context and direct calls into calls on an optional
 * AsyncRtcEventHandler. onTaskContextAdded remembers the call context and connects four signals at
 * once; attach adds those for peers, media and statistics, and onTaskContextRemoved undoes both.
 * On the way the handlers filter by the call's view fields, convert values, keep the latest code
 * in the call report counters and run a small state machine that tells a first join from a rejoin.
 * Without a handler the state and the counter still move and only the delivery is skipped.
 */
#include "engine_notification.h"

#include <cstdlib>
#include <limits>

#include "call_view.h"
#include "clock.h"
#include "log.h"
#include "task_context.h"

namespace orvex::rtc {

namespace {
constexpr int kLogMarker = 1;
constexpr int kLogDetail = 0x800;
constexpr int kCallContextServiceId = 2;
}  // namespace

RtcEngineNotification::RtcEngineNotification(NotificationContext* context, IRtcEngineEventHandler* handler,
                                             bool isExHandler)
    : context_(context) {
    // Without a handler there is no delivery object, and each use of delivery_ below therefore
    // tests it first.
    if (handler) delivery_ = std::make_unique<AsyncRtcEventHandler>(handler, isExHandler);
}

RtcEngineNotification::~RtcEngineNotification() {
    // The delivery first; the signal base then disconnects everything.
    delivery_.reset();
}

bool RtcEngineNotification::isExHandler() const { return delivery_ && delivery_->isExHandler(); }

IRtcEngineEventHandler* RtcEngineNotification::getEventHandler() const {
    return delivery_ ? delivery_->handler() : nullptr;
}

bool RtcEngineNotification::getDeliveryPerfCounters(commons::perf_counter_data& out) {
    return delivery_ && delivery_->getPerfCounters(out);
}

void RtcEngineNotification::stopDelivery(bool wait) {
    // The object is kept after the stop, so getEventHandler and isExHandler go on answering.
    if (delivery_) delivery_->stop(wait);
}

void RtcEngineNotification::onTaskContextAdded(ITaskContext* task) {
    // The service id is a cheap first filter; the dynamic_cast below then makes sure that the
    // context really offers the CallView signals.
    if (!task || task->serviceId() != kCallContextServiceId) return;
    auto* call = dynamic_cast<CallView*>(task);
    if (!call) return;
    callContext_ = call;
    call->lastMileQualitySignal.connect(this, &RtcEngineNotification::forwardEvent12);
    call->channelJoinedSignal.connect(this, &RtcEngineNotification::onChannelJoined);
    call->ulnoEventSignal.connect(this, &RtcEngineNotification::onUlnoEvent);
    call->zebEventSignal.connect(this, &RtcEngineNotification::onZebEvent);
}

void RtcEngineNotification::onTaskContextRemoved(ITaskContext* task) {
    // The call context is deleted right after: nothing may reach it later.
    if (!callContext_ || dynamic_cast<CallView*>(task) != callContext_) return;
    // detach runs whether or not attach was called; with the four lines below it covers all
    // fifteen signals this class connects.
    detach(callContext_);
    callContext_->lastMileQualitySignal.disconnect(this);
    callContext_->channelJoinedSignal.disconnect(this);
    callContext_->ulnoEventSignal.disconnect(this);
    callContext_->zebEventSignal.disconnect(this);
    // recordCode, and the handlers that need viewFields, test this pointer, so clearing it keeps
    // them off the deleted context.
    callContext_ = nullptr;
}

// Each signal connected here has its counterpart in detach; a new one must be added to both, or it
// stays connected after detach.
void RtcEngineNotification::attach(CallView* call) {
    if (!call) return;
    call->audioReportSignal.connect(this, &RtcEngineNotification::onAudioReport);
    call->videoStatsSignal.connect(this, &RtcEngineNotification::onVideoStats);
    // One handler serves both statistics signals; the lambdas add the audio flag that the signal
    // does not carry. this is passed as well, so that disconnect(this) can find them.
    call->audioReceiveStatSignal.connect(
        this, [this](uint32_t uid, const simple_receive_stat_data& stat) { onReceiveStat(true, uid, stat); });
    call->videoReceiveStatSignal.connect(
        this, [this](uint32_t uid, const simple_receive_stat_data& stat) { onReceiveStat(false, uid, stat); });
    call->firstVideoFrameSignal.connect(this, &RtcEngineNotification::onFirstVideoFrame);
    call->peerOnlineSignal.connect(this, &RtcEngineNotification::onPeerOnline);
    call->peerOfflineSignal.connect(this, &RtcEngineNotification::onPeerOffline);
    call->peerAudioMutedSignal.connect(this, &RtcEngineNotification::onPeerAudioMuted);
    call->peerVideoMutedSignal.connect(this, &RtcEngineNotification::onPeerVideoMuted);
    call->peerVideoEnabledSignal.connect(this, &RtcEngineNotification::onPeerVideoEnabled);
    call->dataStreamEventSignal.connect(this, &RtcEngineNotification::onDataStreamEvent);
}

void RtcEngineNotification::detach(CallView* call) {
    if (!call) return;
    call->audioReportSignal.disconnect(this);
    call->videoStatsSignal.disconnect(this);
    call->audioReceiveStatSignal.disconnect(this);
    call->videoReceiveStatSignal.disconnect(this);
    call->firstVideoFrameSignal.disconnect(this);
    call->peerOnlineSignal.disconnect(this);
    call->peerOfflineSignal.disconnect(this);
    call->peerAudioMutedSignal.disconnect(this);
    call->peerVideoMutedSignal.disconnect(this);
    call->peerVideoEnabledSignal.disconnect(this);
    call->dataStreamEventSignal.disconnect(this);
}

void RtcEngineNotification::onApiCallExecuted(const std::string& api, int result) {
    if (quiet_) return;
    // The most negative code has no positive twin; it arrives as the largest.
    const int err = result == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : std::abs(result);
    // err holds the size of the code without its sign: -2 and 2 both reach the handler as 2.
    if (commons::log_enabled(kLogDetail)) commons::log(kLogDetail, "api call executed: %s err %d", api.c_str(), err);
    if (delivery_) delivery_->onApiCallExecuted(api.c_str(), err);
}

void RtcEngineNotification::recordCode(int code) {
    if (!callContext_ || !context_) return;
    std::vector<int32_t>* counters = context_->callReportCounters();
    // The counters may be absent or too short for the slot, so both are tested before the write.
    // The slot is overwritten, so it holds the latest code, not a sum.
    if (!counters || counters->size() <= kLastCodeCounter) return;
    (*counters)[kLastCodeCounter] = static_cast<int32_t>(code);
}

void RtcEngineNotification::onError(int code, const char* msg) {
    // An error is recorded only while the link is up; onWarning records without that condition.
    // The handler hears of both either way.
    if (callContext_ && callContext_->viewFields().linkUp) recordCode(code);
    if (delivery_) delivery_->onError(code, msg);
}

void RtcEngineNotification::onWarning(int code, const char* msg) {
    recordCode(code);
    if (delivery_) delivery_->onWarning(code, msg);
}

void RtcEngineNotification::onMediaEngineEvent(int event, const char*) {
    if (!delivery_) return;
    // Only these four numbers have a handler call; any other event is dropped, and the text
    // argument is never used.
    switch (event) {
        case 1002: delivery_->onMediaEngineLoadSuccess(); break;
        case 1005: delivery_->onCameraReady(); break;
        case 1006: delivery_->onMediaEngineStartCallSuccess(); break;
        case 1007: delivery_->onVideoStopped(); break;
        default: break;
    }
}

void RtcEngineNotification::onFirstRemoteVideoDecoded(uint32_t uid, int width, int height, int elapsed) {
    if (!delivery_) return;
    commons::log(kLogMarker, "onRemoteFirstFrameDecoded user %u resolution %d * %d, elapsed %u", uid, width, height,
                 static_cast<unsigned>(elapsed));
    delivery_->onFirstRemoteVideoDecoded(uid, width, height, elapsed);
}

void RtcEngineNotification::onLeaveChannel(const RtcStats& stats) {
    // Back to the start state, so the next join is reported as a first join, not a rejoin.
    channelState_ = kLeft;
    if (delivery_) delivery_->onLeaveChannel(stats);
}

void RtcEngineNotification::onConnectionInterrupted() {
    // The next onChannelJoined turns this into a rejoin.
    channelState_ = kInterrupted;
    if (delivery_) delivery_->onConnectionInterrupted();
}

// channelState_ is left alone: after an interruption and a loss, a later join still counts as a
// rejoin.
void RtcEngineNotification::onConnectionLost() {
    if (delivery_) delivery_->onConnectionLost();
}

void RtcEngineNotification::forwardEvent6(const AudioVolumeInfo* speakers, uint32_t count, int totalVolume) {
    if (delivery_) delivery_->onAudioVolumeIndication(speakers, count, totalVolume);
}

void RtcEngineNotification::forwardEvent8(const RtcStats& stats) {
    if (delivery_) delivery_->onRtcStats(stats);
}

void RtcEngineNotification::forwardEvent9(const char* text, int a, int b) {
    if (delivery_) delivery_->onMediaEngineMessage(text, a, b);
}

void RtcEngineNotification::forwardEvent10(const char* text, int a, int b) {
    if (delivery_) delivery_->onMediaEngineMessage2(text, a, b);
}

void RtcEngineNotification::forwardEvent11(uint32_t uid, int txQuality, int rxQuality) {
    if (delivery_) delivery_->onNetworkQuality(uid, txQuality, rxQuality);
}

void RtcEngineNotification::forwardEvent12(int quality) {
    if (delivery_) delivery_->onLastmileQuality(quality);
}

void RtcEngineNotification::forwardEvent28(int status) {
    if (delivery_) delivery_->onRecordingServiceStatus(status);
}

void RtcEngineNotification::forwardEvent29(uint32_t uid, int streamId, const char* data, int length) {
    if (delivery_) {
        delivery_->onStreamMessage(uid, static_cast<unsigned short>(streamId), data, static_cast<unsigned>(length));
    }
}

void RtcEngineNotification::forwardEvent35(const char* data, int length) {
    if (delivery_) delivery_->onRawMessage(data, length);
}

void RtcEngineNotification::onChannelJoined(int) {
    // Only kLeft and kInterrupted lead on: left, joined, interrupted, rejoined is one full path. A
    // repeated signal in kJoined or kRejoined returns, so the handler hears of each join once.
    if (channelState_ == kLeft) {
        channelState_ = kJoined;
    } else if (channelState_ == kInterrupted) {
        channelState_ = kRejoined;
    } else {
        return;
    }
    // The state has already moved, so a join without a handler or context is not reported later.
    if (!delivery_ || !callContext_) return;
    const CallView::Fields call = callContext_->viewFields();
    // Unsigned 32-bit subtraction survives the wrap of the clock: a start at 0xFFFFFF00 and a tick
    // of 0x100 give 0x200, 512 ms.
    const int elapsed = static_cast<int>(static_cast<uint32_t>(commons::tick_ms()) -
                                         static_cast<uint32_t>(call.joinStartMs));
    const char* channel = call.channel;
    const uint32_t uid = call.uid;
    if (channelState_ == kJoined) {
        commons::log(kLogMarker, "join channel success: cname '%s' uid %u elapsed %d", channel, uid, elapsed);
        delivery_->onJoinChannelSuccess(channel, uid, elapsed);
    } else {
        commons::log(kLogMarker, "rejoin channel success: cname '%s' uid %u", channel, uid);
        delivery_->onRejoinChannelSuccess(channel, uid, elapsed);
    }
}

void RtcEngineNotification::onUlnoEvent(const signal::UlnoEventData& event) {
    // Code 0 is no event; the four listed codes go out as errors, others as warnings. The route
    // matters for the counter too, as onError records only while linkUp is set.
    switch (event.code) {
        case 0: return;
        case 101:
        case 102:
        case 109:
        case 110: onError(event.code, nullptr); return;
        default: onWarning(event.code, nullptr); return;
    }
}

void RtcEngineNotification::onZebEvent(const signal::ZebEventData& event) {
    if (event.code == 0) return;
    // The same two steps as onWarning, with no code singled out as an error.
    recordCode(event.code);
    if (delivery_) delivery_->onWarning(event.code, nullptr);
}

// Maps loss to a grade from 1, no loss, to 5, with inclusive upper bounds: 10 gives 2, 11 gives 3,
// 50 gives 4 and 51 gives 5.
int RtcEngineNotification::audioQualityOfLoss(uint16_t lost) {
    if (lost == 0) return 1;
    if (lost <= 10) return 2;
    if (lost <= 30) return 3;
    if (lost <= 50) return 4;
    return 5;
}

void RtcEngineNotification::onAudioReport(const protocol::PAudioReport_v4& report) {
    if (!callContext_ || !callContext_->viewFields().audioQualityIndication) return;
    const uint16_t lost = report.frameLost;
    // Round trip and jitter are added into one delay: 120 and 30 give 150. lost is both graded and
    // passed on raw.
    const auto delay = static_cast<uint16_t>(report.rtt + report.jitter);
    if (delivery_) delivery_->onAudioQuality(report.peerUid, audioQualityOfLoss(lost), delay, lost);
}

void RtcEngineNotification::onVideoStats(const PVideoStats& stats) {
    if (!delivery_) return;
    LocalVideoStats local;
    local.sentBitrate = stats.sentBitrate();
    local.sentFrameRate = stats.sentFrameRate();
    delivery_->onLocalVideoStats(local);
    // One local report goes out per signal, then one remote report for each entry; with no remote
    // entries the local one stands alone.
    for (const auto& entry : stats.remoteEntries) {
        RemoteVideoStats remote;
        remote.uid = entry.uid;
        remote.valueA = entry.valueA;
        remote.valueD = entry.shortA;
        remote.valueE = entry.shortB;
        remote.receivedBitrate = entry.bitrate;
        remote.receivedFrameRate = entry.rateA;
        delivery_->onRemoteVideoStats(remote);
    }
}

void RtcEngineNotification::onReceiveStat(bool audio, uint32_t uid, const simple_receive_stat_data& stat) {
    if (!callContext_ || !callContext_->viewFields().transportQualityIndication || !delivery_) return;
    const auto delay = static_cast<uint16_t>(stat.networkDelay + stat.delay95);
    // late800 is what the handler receives as the loss figure.
    const uint16_t lost = stat.late800;
    if (audio) {
        delivery_->onAudioTransportQuality(uid, delay, lost);
    } else {
        delivery_->onVideoTransportQuality(uid, delay, lost);
    }
}

void RtcEngineNotification::onFirstVideoFrame(bool local, uint32_t uid, int width, int height, int elapsed) {
    if (!delivery_) return;
    // The local handler call carries no uid; it appears only in the log line.
    if (local) {
        commons::log(kLogMarker, "onFirstVideoFrame local %u resolution %d * %d, elapsed %u", uid, width, height,
                     static_cast<unsigned>(elapsed));
        delivery_->onFirstLocalVideoFrame(width, height, elapsed);
    } else {
        commons::log(kLogMarker, "onFirstVideoFrame remote %u resolution %d * %d, elapsed %u", uid, width, height,
                     static_cast<unsigned>(elapsed));
        delivery_->onFirstRemoteVideoFrame(uid, width, height, elapsed);
    }
}

void RtcEngineNotification::onPeerOnline(uint32_t uid, int elapsed) {
    if (delivery_) delivery_->onUserJoined(uid, elapsed);
}

void RtcEngineNotification::onPeerOffline(uint32_t uid, int reason) {
    // Once the link is down, peers going offline are not reported one by one.
    if (!callContext_ || !callContext_->viewFields().linkUp) return;
    if (delivery_) delivery_->onUserOffline(uid, reason);
}

void RtcEngineNotification::onPeerAudioMuted(uint32_t uid, bool muted) {
    if (delivery_) delivery_->onUserMuteAudio(uid, muted);
}

void RtcEngineNotification::onPeerVideoMuted(uint32_t uid, bool muted) {
    if (delivery_) delivery_->onUserMuteVideo(uid, muted);
}

void RtcEngineNotification::onPeerVideoEnabled(uint32_t uid, bool enabled) {
    if (delivery_) delivery_->onUserEnableVideo(uid, enabled);
}

void RtcEngineNotification::onDataStreamEvent(const DataStreamEventData& event) {
    if (delivery_) {
        delivery_->onStreamMessageError(event.uid, static_cast<int>(event.streamId), static_cast<int>(event.code),
                                        static_cast<int>(event.givenUp), static_cast<int>(event.cached));
    }
}

}  // namespace orvex::rtc
