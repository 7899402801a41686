#include "zeb_controller.h"

#include <algorithm>

#include "bridge_packets.h"
#include "call_context.h"
#include "call_manager.h"
#include "call_parameters.h"
#include "clock.h"
#include "event_engine.h"
#include "ip_address.h"
#include "log.h"
#include "network_monitor.h"
#include "rtc_context.h"
#include "ulno_client.h"
#include "zeb_client.h"
#include "zeb_reports.h"

namespace orvex::rtc {

namespace {
constexpr int kLogInfo = 1;
constexpr int kLogWarning = 2;
constexpr int kLogError = 4;

bool isMobile(int type) { return type >= 3 && type <= 5; }
}  // namespace

ZebController::ZebController(CallContext& context, Inert) : context_(context) {}

ZebController::ZebController(CallContext& context) : context_(context) {
    UlnoClientSignals signals;
    signals.joinChannelSignal = &context.joinChannelSignal;
    signals.lookupRequestSignal = &context.lookupRequestSignal;
    signals.ulnoEventSignal = &context.ulnoEventSignal;
    signals.testLookupSignal = &context.testLookupSignal;
    signals.networkChangedSignal = &context.networkChangedSignal;
    lookup_ = std::make_unique<UlnoClient>(&context, signals);
    context.ulnoEventSignal.connect(this, &ZebController::onLookupResult);
    context.zebEventSignal.connect(this, &ZebController::onChannelEvent);
    context.audioReportSignal.connect(this, &ZebController::onAudioReport);
    context.videoStatsSignal.connect(this, &ZebController::onVideoStats);
    context.audioReceiveStatSignal.connect(this, &ZebController::onAudioReceiveStats);
    context.videoReceiveStatSignal.connect(this, &ZebController::onVideoReceiveStats);
    context.networkChangedSignal.connect(this, &ZebController::onNetworkChanged);
    // The monitor emits from a job of the loop, never inside the socket
    // callback that learned the prefix, so the reset may close sockets.
    if (context.context && context.context->networkMonitor()) {
        context.context->networkMonitor()->nat64PrefixLearned.connect(this, &ZebController::onIpv6PrefixLearned);
    }
}

ZebController::~ZebController() {
    disconnect_all();
    joinTimer_.reset();
    // The call manager may be half gone: the sessions quit their servers
    // without telling it.
    for (auto& channel : channels_) channel->silent = true;
    while (!channels_.empty()) {
        std::unique_ptr<ZebClient> first = std::move(channels_.front());
        channels_.erase(channels_.begin());
        first.reset();
    }
    servers_.clear();
    lookup_.reset();
}

// ---- state ----

ZebClient* ZebController::channel(int id) const {
    for (const auto& c : channels_) {
        if (c->channelId == id) return c.get();
    }
    return nullptr;
}

size_t ZebController::indexOf(const ZebClient* client) const {
    for (size_t i = 0; i < channels_.size(); ++i) {
        if (channels_[i].get() == client) return i;
    }
    return channels_.size();
}

bool ZebController::hasJoinedChannel() const {
    return std::any_of(channels_.begin(), channels_.end(), [](const auto& c) { return c->joined; });
}

int ZebController::loggedInChannelCount() const {
    return int(std::count_if(channels_.begin(), channels_.end(),
                             [](const auto& c) { return c->joined && c->hasStreams(); }));
}

uint16_t ZebController::minRtt() const {
    uint16_t best = 0;
    for (const auto& c : channels_) {
        if (!c->hasStreams() || !c->qos) continue;
        const uint16_t rtt = c->qos->rtt;
        if (rtt != 0 && (best == 0 || rtt < best)) best = rtt;
    }
    return best;
}

// ---- sends ----

int ZebController::sendAudioPacket(audio_packet_t& packet) {
    for (size_t i = 0; i < channels_.size(); ++i) channels_[i]->sendAudioPacket(packet);
    return 0;
}

int ZebController::sendVideoPacket(video_packet_t& packet) {
    for (size_t i = 0; i < channels_.size(); ++i) channels_[i]->sendVideoPacket(packet);
    return 0;
}

int ZebController::sendBroadcastPacket(const std::string& bytes) {
    if (channels_.empty()) return 0;
    std::vector<uint8_t> payload(bytes.begin(), bytes.end());
    for (size_t i = 0; i < channels_.size(); ++i) channels_[i]->sendBroadcastPacket(payload);
    return 0;
}

int ZebController::sendBroadcastPacket3(rtc_packet_t& packet) {
    for (size_t i = 0; i < channels_.size(); ++i) channels_[i]->sendBroadcastPacket3(packet);
    return 0;
}

int ZebController::sendPacket(const std::string& packed) {
    for (size_t i = 0; i < channels_.size(); ++i) channels_[i]->sendPacket(packed);
    return 0;
}

int ZebController::sendStreamMessage(data_stream_packet_t& packet) {
    for (size_t i = 0; i < channels_.size(); ++i) channels_[i]->sendStreamMessage(packet);
    return 0;
}

int ZebController::sendStreamMessageSync(data_stream_sync_packet_t& packet) {
    for (size_t i = 0; i < channels_.size(); ++i) channels_[i]->sendStreamMessageSync(packet);
    return 0;
}

int ZebController::sendUserReport(commons::packet& report) {
    for (size_t i = 0; i < channels_.size(); ++i) channels_[i]->sendUserReport(report);
    return 0;
}

int ZebController::sendVideoRexferRequest(uint32_t uid, int count, const std::vector<uint16_t>& sequences) {
    for (size_t i = 0; i < channels_.size(); ++i) channels_[i]->requestVideoRexfer(uid, count, sequences);
    return 0;
}

// ---- channel count ----

int ZebController::setChannelCount(int count) {
    if (count < 0) return kUnknownChannel;
    wantedChannels_ = count;
    adjustChannels();
    for (size_t i = 0; i < channels_.size(); ++i) joinChannel(*channels_[i], true);
    return 0;
}

int ZebController::shutdownChannel(int id) {
    size_t index = channels_.size();
    for (size_t i = 0; i < channels_.size(); ++i) {
        if (channels_[i]->channelId == id) {
            index = i;
            break;
        }
    }
    if (index == channels_.size()) {
        commons::log(kLogWarning, "[zeb] cannot find zeb %d to shut down", id);
        return kUnknownChannel;
    }
    shutdown(index);
    if (int(channels_.size()) < wantedChannels_) wantedChannels_ = int(channels_.size());
    return 0;
}

void ZebController::addChannel() {
    int id = 0;
    while (channel(id)) ++id;
    channels_.push_back(std::make_unique<ZebClient>(&context_, id));
}

void ZebController::adjustChannels() {
    while (int(channels_.size()) < wantedChannels_) addChannel();
    while (int(channels_.size()) > wantedChannels_) {
        size_t victim = channels_.size() - 1;
        for (size_t i = channels_.size(); i-- > 0;) {
            if (!channels_[i]->joined) {
                victim = i;
                break;
            }
        }
        shutdown(victim);
    }
}

void ZebController::shutdown(size_t index) {
    commons::log(kLogInfo, "[zeb] shut down zeb %d", channels_[index]->channelId);
    destroyChannel(index);
}

void ZebController::destroyChannel(size_t index) {
    std::unique_ptr<ZebClient> gone = std::move(channels_[index]);
    channels_.erase(channels_.begin() + std::ptrdiff_t(index));
    gone.reset();
}

void ZebController::dropEverything() {
    while (!channels_.empty()) destroyChannel(0);
    servers_.clear();
}

// ---- joining ----

void ZebController::ensureJoinTimer() {
    if (joinTimer_ || !context_.context) return;
    joinTimer_ = context_.context->createTimer([this] { onJoinTimer(); }, kJoinTickMs, true);
}

int ZebController::joinChannel(ZebClient& client, bool relookupIfNone) {
    if (client.joined) return kBusy;
    if (servers_.isInUse(client.server)) return kBusy;
    commons::ip::sockaddr_t address;
    std::string ticket;
    if (!servers_.select(address, ticket, context_.isIpv4Network())) {
        if (relookupIfNone) context_.lookupRequestSignal();
        return kNoServer;
    }
    client.join(address, ticket, kLoginAttempts);
    ensureJoinTimer();
    return 0;
}

void ZebController::onJoinTimer() {
    const uint64_t now = commons::tick_ms();
    bool allJoined = true;
    // By index: a time-out may add channels behind the walk.
    for (size_t i = 0; i < channels_.size(); ++i) {
        ZebClient& c = *channels_[i];
        if (c.joined) continue;
        allJoined = false;
        if (!servers_.isTimedOut(c.server, now, kJoinTimeoutMs, true)) continue;
        commons::log(kLogError, "[ch%d] join zeb timeout: %s", c.channelId, commons::ip::to_string(c.server).c_str());
        signal::ZebEventData event;
        event.client = &c;
        event.code = ZebClient::kNoAnswer;
        onChannelEvent(event);
    }
    if (allJoined) joinTimer_.reset();  // the timer allows this inside its own tick
}

void ZebController::onChannelEvent(const signal::ZebEventData& event) {
    if (indexOf(event.client) == channels_.size()) return;  // not one of ours
    ZebClient& c = *event.client;
    if (event.code == ZebClient::kLinkUp) {
        if (context_.callManager) context_.callManager->onChannelJoined(c.channelId);
        return;
    }
    if (event.code == ZebClient::kRefused) {
        commons::log(kLogError, "[ch%d] join zeb failed, err %d - %s", c.channelId, event.detail,
                     commons::ip::to_string(c.server).c_str());
    } else if (event.code != ZebClient::kNoAnswer) {
        return;
    }
    ensureJoinTimer();
    adjustChannels();
    // A login that used up an attempt and failed is repeated at once; the
    // attempts bound the loop. Failures that use no attempt end it.
    for (;;) {
        const int r = c.login(-1);
        if (r == 0 || r == ZebClient::kAlreadyJoinedOrNoStream) return;
        // The session logged why it cannot bind; the join timer drives the
        // next attempt once this one times out.
        if (r == ZebClient::kCannotBind) return;
        if (r == ZebClient::kNoAttemptsLeft || r == ZebClient::kInvalidTicket) {
            commons::log(kLogInfo, "[zeb] failed to join zeb %s", commons::ip::to_string(c.server).c_str());
            servers_.reportFailure(c.server);
            joinChannel(c, true);
            return;
        }
    }
}

// ---- lookups and networks ----

void ZebController::onLookupResult(const signal::UlnoEventData& event) {
    if (event.code != 0 || event.servers.empty()) return;
    if (context_.cid == 0 && event.cid != 0) context_.cid = event.cid;
    if (context_.uid == 0 && event.uid != 0) context_.uid = event.uid;
    servers_.addServers(event.servers);
    adjustChannels();
    for (size_t i = 0; i < channels_.size(); ++i) joinChannel(*channels_[i], false);
}

void ZebController::onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType) {
    if (ipv6OnlyChanged || (oldType != newType && !(isMobile(oldType) && isMobile(newType)))) {
        dropEverything();
        return;
    }
    const uint64_t now = commons::tick_ms();
    for (size_t i = 0; i < channels_.size(); ++i) {
        const ZebClient& c = *channels_[i];
        const int32_t silence = int32_t(now - c.lastReceiveTime);
        commons::log(kLogInfo, "[ch%d] elapsed since last rx: %d", c.channelId, silence);
        // A channel that never received counts as silent whatever the clock says.
        if (c.lastReceiveTime == 0 || silence > kSilentMs) {
            dropEverything();
            return;
        }
    }
    if (context_.parameters->channelMode.value() != 0) adjustChannels();
}

void ZebController::onIpv6PrefixLearned() {
    while (!channels_.empty()) destroyChannel(0);
    servers_.clear();
    if (lookup_) lookup_->reset();
}

// ---- reports ----

void ZebController::onAudioReceiveStats(uint32_t peerUid, const simple_receive_stat_data& stat) {
    zeb_reports::sendListenerReport(context_, channels_, false, peerUid, stat);
}

void ZebController::onVideoReceiveStats(uint32_t peerUid, const simple_receive_stat_data& stat) {
    zeb_reports::sendListenerReport(context_, channels_, true, peerUid, stat);
}

void ZebController::onVideoStats(const PVideoStats& record) {
    if (!context_.peerManager) return;
    zeb_reports::sendVideoDownlinkStats(context_, *context_.peerManager, channels_, record);
}

void ZebController::onAudioReport(const protocol::PAudioReport_v4& report) {
    protocol::PAudioReport_v4 copy(report);
    zeb_reports::sendAudioReport(channels_, copy);
}

}  // namespace orvex::rtc
