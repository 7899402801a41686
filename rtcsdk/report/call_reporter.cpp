/*
 * Wires a call's signals to the reporter's slots and carries finished records to the report
 * service. A record gets its header from fillHeader, is encoded, and reaches sendEncoded, which
 * queues it or sends it at once; sendReportItem and the sendReport template both end there, so
 * they share its error codes. The constructor keeps a plain pointer to the CallContext and the
 * member reports read through it, so the context has to be alive whenever they run. Code counts
 * gather in a map until reportCounters sends and clears them.
 */
#include "call_reporter.h"


#include "call_context.h"
#include "clock.h"
#include "engine_commands.h"
#include "report_codec.h"
#include "report_service.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace ossar = io::orvex::ossar;

namespace {

constexpr size_t kUnsetCounterSlot = 15;

int64_t wallClockMs() {
    // The header's time is the wall clock as libevent reads it; the SDK clock
    // stands in so tests can fix it.
    return int64_t(commons::system_time_ms());
}

void addCounter(ossar::ZebdkCounter& counter, int32_t id, int32_t value) {
    ossar::ZebdkCounterItem item;
    item.__set_id(id);
    item.__set_value(value);
    counter.items.push_back(item);
}

}  // namespace

// Both vectors start at zero, so a slot that nobody has written counts as unchanged and stays out
// of the first counter report unless it is one of the always-sent slots.
CallReporter::CallReporter(CallContext& context)
    : context_(&context), counters_(kReportCounterSlots, 0), reportedCounters_(kReportCounterSlots, 0) {
    context.joinChannelSignal.connect(this, &CallReporter::onJoinChannel);
    context.ulnoEventSignal.connect(this, &CallReporter::onUlnoEvent);
    context.zebEventSignal.connect(this, &CallReporter::onZebEvent);
    context.peerOnlineSignal.connect(this, &CallReporter::onPeerOnline);
    context.leaveChannelSignal.connect(this, &CallReporter::onLeaveChannel);
    context.firstVideoFrameSignal.connect(this, &CallReporter::onFirstVideoFrame);
    context.firstRemoteVideoDecodedSignal.connect(this, &CallReporter::onRemoteFrameDecoded);
    context.videoStatsSignal.connect(this, &CallReporter::onVideoStats);
    context.streamReceiveStatSignal.connect(this, &CallReporter::onDataStreamReceiveStat);
    context.p2pOpenSignal.connect(this, &CallReporter::onP2POpen);
    context.p2pJoinIceSignal.connect(this, &CallReporter::onP2PJoinIce);
    context.p2pStartStunSignal.connect(this, &CallReporter::onP2PStartStun);
    context.p2pPeerProbeSignal.connect(this, &CallReporter::onP2PStunSuccess);
    context.p2pSendBeginSignal.connect(this, &CallReporter::onP2PSendDataBeginning);
    context.p2pSwitchSignal.connect(this, &CallReporter::onP2PSwitch);
    context.networkChangedSignal.connect(this, &CallReporter::onNetworkChanged);
    context.p2pStunStatSignal.connect(this, &CallReporter::onP2PStunStat);
    context.dataStreamEventSignal.connect(this, &CallReporter::onDataStreamEvent);
    // With -1 here against 0 in the reported copy, slot 15 counts as changed from the start: off
    // 2G the first counter report carries -1 under id 16 unless a writer has replaced it.
    if (kUnsetCounterSlot < counters_.size()) counters_[kUnsetCounterSlot] = -1;
}

CallReporter::~CallReporter() = default;

// Zero ids and an empty channel name mean "not known yet" and leave their fields unset;
// onUlnoEvent relies on this when it fills in the ids from its event.
void CallReporter::fillHeader(ossar::ZebdkHeader& header, const CallContext& context, bool full) {
    header.__set_sid(context.callId);
    header.__set_lts(wallClockMs());
    if (!full) return;
    if (!context.channelName.empty()) header.__set_cname(context.channelName);
    if (context.cid != 0) header.__set_cid(int64_t(context.cid));
    if (context.uid != 0) header.__set_uid(int64_t(context.uid));
}

int CallReporter::sendReportItem(const ossar::ReportItem& item, ReportService* service, int retries, bool now) {
    const std::string bytes = ossar::encode_report_item(item);
    return sendEncoded(bytes.data(), bytes.size(), service, retries, now);
}

// The size is checked before the service, so an empty record gives -1 even when there is no
// service.
int CallReporter::sendEncoded(const char* data, size_t size, ReportService* service, int retries, bool now) {
    if (size == 0) return -1;
    if (!service) return -7;
    return now ? service->report(data, unsigned(size), retries) : service->queueReport(data, unsigned(size), retries);
}

// Callback for use_report_bytes. The untyped pointer must be the Handing that sendReport keeps on
// its stack, so neither it nor the data may be kept after the return.
int CallReporter::handEncoded(void* handing, const char* data, size_t size) {
    const Handing& h = *static_cast<const Handing*>(handing);
    return sendEncoded(data, size, h.service, h.retries, h.now);
}

int CallReporter::increaseCounter(int code) {
    // A code seen for the first time is inserted as 0 and then raised to 1.
    ++errorCounts_[code];
    return 0;
}

int CallReporter::reportWebAgentVideoStats(const protocol::CmdWebAgentVideoStats& command) {
    ossar::ZebdkCounter counter;
    counter.__isset.header = true;
    counter.__isset.items = true;
    const WebAgentVideoStats& stats = command.stats;
    addCounter(counter, 122, int32_t(stats.value1));
    addCounter(counter, 123, int32_t(stats.value3));
    addCounter(counter, 125, int32_t(stats.value2));
    addCounter(counter, 124, int32_t(stats.value4));
    fillHeader(counter.header, *context_, false);
    counter.header.__set_peer(int64_t(stats.uid));
    return sendReport(kReportUriCounter, counter, context_->context->getReportService(), kReportCounterRetries);
}

int CallReporter::reportRating(RtcContext& context, const protocol::CmdCallRate& command) {
    if (context.appId().empty()) return -101;
    if (command.callId.empty()) return -2;
    ossar::ZebdkRating rating;
    rating.__isset.header = true;
    // The call id comes from the command, as no CallContext is at hand, so the header holds just
    // the session id and no time.
    rating.header.__set_sid(command.callId);
    rating.__set_vk(context.appId());
    rating.__set_rating(command.rating);
    rating.__set_description(command.description);
    return sendReport(kReportUriRating, rating, context.getReportService(), kReportEventRetries, true);
}

}  // namespace orvex::rtc
