// The call manager's side of joining and leaving, the link state with its
// timers, and the data-stream messages between the table and the transports.
#include <vector>

#include "broadcast_packets.h"
#include "call_context.h"
#include "call_manager.h"
#include "call_stat.h"
#include "cache_manager.h"
#include "clock.h"
#include "engine_notification.h"
#include "event_engine.h"
#include "log.h"
#include "p2p_controller.h"
#include "packet_caches.h"
#include "rtc_context.h"
#include "zeb_controller.h"

namespace orvex::rtc {

namespace {

// What one stream needs for sending, copied out of the table inside forEach so that the sends can
// follow after it has returned.
struct StreamMark {
    uint16_t id;
    uint32_t counter;
    uint32_t lastSeq;
};

}  // namespace

// ---- join and leave ----

int CallManager::joinChannel(const protocol::CmdJoinChannel& command) {
    CallContext& call = *callContext;
    // Armed before any link exists, so a join that never gets a link also ends in onConnectionLost
    // once the period has passed. onLinkStateChanged cancels it on success.
    startConnectionLostTimer();
    // Assigning the new object alone would build it before the old one is destroyed; stopping
    // first keeps two of them from existing at once.
    stopCallStat();
    callStat = std::make_unique<CallStat>(call);
    if (call.context) {
        call.context->cacheManager()->beginSession(call.callId, call.lastUnendedSession, call.lastFailedSession);
    }
    commons::log(1, "[cm] emit join channel signal, size=%d", int(call.joinChannelSignal.connection_count()));
    call.joinChannelSignal(command);
    // Cleared only after the signal, so its listeners can still read both session strings while
    // they run.
    call.lastUnendedSession.clear();
    call.lastFailedSession.clear();
    return 0;
}

// Everything bound for the peers goes out before leaveChannelSignal is raised: first the closing
// stream messages, then the quit. A receiver drops the sender from its peer table on the quit, so
// the streams have to be closed ahead of it. The caller still holds callId here, since endCall
// clears it only after this returns.
int CallManager::leaveChannel() {
    CallContext& call = *callContext;
    // Read before the signal, whose listeners may change the link state; endSession needs to know
    // whether the call was linked when the leave began.
    const bool joined = call.linkUp;
    commons::log(1, "[cm] emit leave channel signal");
    flushStreams();
    protocol::broadcast::PQuit quit;
    sendPackedBroadcast(quit);
    // Peers of older versions only hear it through the media servers.
    if (call.parameters->compatibleMode.value()) sendServerBroadcast(quit);
    call.leaveChannelSignal();
    stopCallStat();
    if (call.context) call.context->cacheManager()->endSession(call.callId, joined);
    return 0;
}

int CallManager::startEchoTest() {
    callContext->testLookupSignal();
    return 0;
}

int CallManager::stopEchoTest() {
    callContext->leaveChannelSignal();
    stopCallStat();
    return 0;
}

// Does nothing when no statistics run, so the join, leave and echo-test paths can call it without
// a check.
void CallManager::stopCallStat() { callStat.reset(); }

// ---- link state ----

void CallManager::onLinkStateChanged(int, int reason) {
    // The call counts as linked while either transport works, whatever the reason says. If the
    // relay reports a loss but the direct path is ready, connected stays true, the timers keep
    // running and the application hears nothing.
    CallContext& call = *callContext;
    const bool connected = reason == 0 || (zebController && zebController->hasJoinedChannel()) ||
                           (p2pController && p2pController->isReady());
    // Compared before linkUp is overwritten, or a change could not be seen.
    const bool changed = connected != call.linkUp;
    call.linkUp = connected;
    if (connected) {
        // Zero marks the billing report as due, so the next link tick with video enabled sends one
        // without waiting for the interval.
        lastVideoBillingMs = 0;
        connectionLostTimer.reset();
        // Made only when absent: a repeated report of a working link must not restart the tick.
        if (!linkTimer && call.context) {
            linkTimer = call.context->createTimer([this] { onLinkTimer(); }, kLinkTickMs, true);
        }
        // Streams that went quiet with the link are synchronised again.
        if (dataStreamSendChain && !dataStreamTimer) startDataStreamTimer();
        return;
    }
    // Only the step from linked to unlinked is reported; further failures while already down stay
    // silent, as does a close with kLinkClosedByTransport.
    if (changed && reason != kLinkClosedByTransport) {
        if (RtcEngineNotification* n = call.notification()) n->onConnectionInterrupted();
    }
    linkTimer.reset();
    dataStreamTimer.reset();
    // Leaves a running timer alone, so repeated failures do not push back the moment the
    // connection counts as lost.
    startConnectionLostTimer();
}

void CallManager::onChannelJoined(int link) {
    callContext->connectionState = 2;
    callContext->channelJoinedSignal(link);
}

void CallManager::startConnectionLostTimer() {
    // One timer at most; an existing one keeps its original deadline.
    if (connectionLostTimer || !callContext->context) return;
    const int period = callContext->parameters->connectionLostPeriod.value();
    // A period of zero or less turns the lost-connection report off.
    if (period <= 0) return;
    connectionLostTimer = callContext->context->createTimer([this] { onConnectionLostTimer(); }, uint64_t(period), false);
    connectionLostTimer->schedule(uint64_t(period));
}

void CallManager::onConnectionLostTimer() {
    // Emptying the slot lets startConnectionLostTimer arm a new one the next time the link fails.
    connectionLostTimer.reset();
    callContext->connectionState = 1;
    if (RtcEngineNotification* n = callContext->notification()) n->onConnectionLost();
}

void CallManager::onLinkTimer() {
    if (!callContext->linkUp) return;
    sendPeerState();
    if (!callContext->parameters->videoEnabled.value()) return;
    const uint64_t now = commons::tick_ms();
    // Zero means due now; otherwise the report waits until more than the interval has passed. A
    // link that comes up and a local video change both set it back to zero.
    if (lastVideoBillingMs != 0 && now - lastVideoBillingMs <= kVideoBillingIntervalMs) return;
    sendVideoBilling();
    lastVideoBillingMs = now;
}

// Zero stands for no measurement and never wins over a real one: 40 and 25 give 25, 0 and 25 give
// 25, 40 and 0 give 40. Only two zeros store zero.
void CallManager::updateMinRtt() {
    const uint16_t a = zebController ? zebController->minRtt() : 0;
    const uint16_t b = p2pController ? p2pController->rtt() : 0;
    callContext->minRttMs = (b != 0 && (a == 0 || b < a)) ? b : a;
}

// Two logged-in relay channels and a ready direct path count as 3.
int CallManager::connectedLinkCount() const {
    return (zebController ? zebController->loggedInChannelCount() : 0) + (p2pController && p2pController->isReady() ? 1 : 0);
}

uint16_t CallManager::p2pPeerDelay() const {
    return p2pController ? p2pController->firstPeerDelay() : 0;
}

uint32_t CallManager::p2pBytes() const { return p2pController ? p2pController->bytesSent() : 0; }

// ---- data streams ----

int CallManager::sendStreamMessage(uint16_t streamId, uint32_t seq, std::string& data) {
    // The first message builds the chain and starts the sync timer. From then on the chain's
    // existence marks the call as using streams, which onLinkStateChanged checks when the link
    // returns.
    if (!dataStreamSendChain) {
        composeDataStreamSendChain();
        startDataStreamTimer();
    }
    data_stream_packet_t message;
    message.uid = 0;
    message.seq = seq;
    message.streamId = streamId;
    message.ts = commons::tick_ms();
    message.payload.assign(data.begin(), data.end());
    message.length = uint32_t(message.payload.size());
    // The caller's string is emptied here and refilled from the message at the end, so it gets
    // back the payload as the filters left it.
    data.clear();
    bool consumed = false;
    for (const auto& entry : *dataStreamSendChain) {
        // A nonzero result means the filter has taken the message, and neither transport sees it.
        if (entry.filter->onDataStreamPacket(message) != 0) {
            consumed = true;
            break;
        }
    }
    if (!consumed) {
        message.ts = commons::tick_ms();
        // The direct path goes first; the relay sends only when that path is absent or declines
        // with a nonzero result.
        if (!p2pController || p2pController->sendStreamMessage(message) != 0) {
            if (zebController) zebController->sendStreamMessage(message);
        }
    }
    data.assign(message.payload.begin(), message.payload.end());
    return 0;
}

int CallManager::sendStreamMessageSync(uint16_t streamId, uint32_t counter, uint32_t lastSeq) {
    data_stream_sync_packet_t record;
    record.streamId = streamId;
    record.seq = counter;
    record.sync = lastSeq;
    record.ts = commons::tick_ms();
    if (!p2pController || p2pController->sendStreamMessageSync(record) != 0) {
        if (zebController) zebController->sendStreamMessageSync(record);
    }
    return 0;
}

void CallManager::startDataStreamTimer() {
    if (dataStreamTimer || !callContext->context) return;
    dataStreamTimer = callContext->context->createTimer([this] { onDataStreamTimer(); }, kDataStreamSyncPeriodMs, true);
}

void CallManager::onDataStreamTimer() {
    if (!callContext->context) return;
    // Counted under the table's lock; sent after it, so that no transport
    // runs while the application's threads wait for the table.
    std::vector<StreamMark> marks;
    callContext->context->dataStreams().forEach([&marks](uint16_t id, DataStreamTable::Stream& stream) {
        // The counter rises before it is copied, so a stream at 4 sends 5, and each tick's record
        // carries a new number even if lastSeq has not moved.
        marks.push_back({id, ++stream.syncCounter, stream.lastSeq});
    });
    for (const StreamMark& mark : marks) sendStreamMessageSync(mark.id, mark.counter, mark.lastSeq);
}

void CallManager::flushStreams() {
    if (!callContext->context) return;
    std::vector<StreamMark> marks;
    callContext->context->dataStreams().forEach([&marks](uint16_t id, DataStreamTable::Stream& stream) {
        // The sync counter is copied but not raised, and the sends below do not use it. A stream
        // whose last message was 7 gets an empty message numbered 8.
        marks.push_back({id, stream.syncCounter, stream.lastSeq});
    });
    // An empty message past the last one closes the stream at the receivers.
    for (const StreamMark& mark : marks) {
        std::string empty;
        sendStreamMessage(mark.id, mark.lastSeq + 1, empty);
    }
}

void CallManager::onRecvStreamMessage(data_stream_packet_t& message) {
    FilterChain<DataStreamPacketFilter>& chain = composeDataStreamReceiveChain();
    message.length = uint32_t(message.payload.size());
    for (const auto& entry : chain) {
        // A filter that returns nonzero keeps the message from the application.
        if (entry.filter->onDataStreamPacket(message) != 0) return;
    }
    if (RtcEngineNotification* n = callContext->notification()) {
        n->forwardEvent29(message.uid, message.streamId, reinterpret_cast<const char*>(message.payload.data()),
                          int(message.payload.size()));
    }
}

void CallManager::onRecvStreamMessageSync(data_stream_sync_packet_t& record) {
    FilterChain<DataStreamPacketFilter>& chain = composeDataStreamReceiveChain();
    record.length = uint32_t(record.payload.size());
    for (const auto& entry : chain) {
        if (entry.filter->onDataStreamSyncPacket(record) != 0) return;
    }
    if (RtcEngineNotification* n = callContext->notification()) {
        n->forwardEvent29(record.uid, record.streamId, reinterpret_cast<const char*>(record.payload.data()),
                          int(record.payload.size()));
    }
}

}  // namespace orvex::rtc
