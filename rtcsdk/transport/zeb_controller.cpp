#include "zeb_controller.h"

#include "call_context.h"
#include "call_manager.h"
#include "clock.h"
#include "event_engine.h"
#include "rtc_context.h"
#include "log.h"
#include "packet.h"

namespace orvex::rtc {

std::atomic<int> ZebController::joinDelayMs{ZebController::kDefaultJoinDelayMs};

ZebController::ZebController(CallContext& context) : context_(context) {
    context_.joinChannelSignal.connect(this, &ZebController::onJoinChannel);
}

ZebController::~ZebController() {
    loginTimer_.reset();
    unpair();
    if (onDestroyed) onDestroyed();
}

void ZebController::onJoinChannel(const protocol::CmdJoinChannel&) {
    const int delay = joinDelayMs.load();
    if (delay < 0 || !context_.context) return;
    loginTimer_ = context_.context->createTimer([this] { onLoggedIn(); }, uint64_t(delay), false);
    loginTimer_->schedule(uint64_t(delay));
}

void ZebController::onLoggedIn() {
    loginTimer_.reset();
    joined = true;
    loggedIn = 1;
    if (!context_.callManager) return;
    context_.callManager->onLinkStateChanged(0, 0);
    context_.callManager->onChannelJoined(0);
}

void ZebController::dropLink(int reason) {
    joined = false;
    loggedIn = 0;
    if (context_.callManager) context_.callManager->onLinkStateChanged(0, reason);
}

void ZebController::pairWith(ZebController& other) {
    unpair();
    other.unpair();
    partner_ = &other;
    other.partner_ = this;
}

void ZebController::unpair() {
    if (partner_) partner_->partner_ = nullptr;
    partner_ = nullptr;
}

void ZebController::record(SendKind kind, const rtc_packet_t& packet, std::string bytes, uint8_t codec) {
    sends.push_back({kind, packet, std::move(bytes), codec, commons::tick_ms()});
}

int ZebController::sendAudioPacket(audio_packet_t& packet) {
    record(SendKind::Audio, packet, {}, packet.kindByte);
    return 0;
}

int ZebController::sendVideoPacket(video_packet_t& packet) {
    record(SendKind::Video, packet);
    return 0;
}

int ZebController::sendBroadcastPacket(const std::string& bytes) {
    record(SendKind::Broadcast, {}, bytes);
    if (partner_ && partner_->context_.callManager) {
        rtc_packet_t relayed;
        relayed.uid = context_.uid;
        relayed.receiveTime = commons::tick_ms();
        relayed.payload.assign(bytes.begin(), bytes.end());
        partner_->context_.callManager->handleBroadcastPacket(relayed, false);
    }
    return 0;
}

int ZebController::sendBroadcastPacket3(rtc_packet_t& packet) {
    record(SendKind::Broadcast3, packet);
    if (partner_ && partner_->context_.callManager) {
        // The wire carries 16 bits of the sequence number and time stamp.
        rtc_packet_t relayed;
        relayed.uid = packet.uid;
        relayed.seq = packet.seq & 0xFFFF;
        relayed.ts = packet.ts & 0xFFFF;
        relayed.receiveTime = commons::tick_ms();
        relayed.payload = packet.payload;
        partner_->context_.callManager->onRecvBroadcastPacket(relayed);
    }
    return 0;
}

int ZebController::sendPacket(const std::string& packed) {
    record(SendKind::Packet, {}, packed);
    return 0;
}

int ZebController::sendStreamMessage(data_stream_packet_t& packet) {
    record(SendKind::Stream, packet);
    sends.back().streamId = packet.streamId;
    return 0;
}

int ZebController::sendStreamMessageSync(data_stream_sync_packet_t& packet) {
    record(SendKind::StreamSync, packet);
    sends.back().streamId = packet.streamId;
    sends.back().lastSeq = packet.sync;
    return 0;
}

int ZebController::sendUserReport(commons::packet& report) {
    commons::packer p;
    report.pack(p);
    record(SendKind::UserReport, {}, p.str());
    return 0;
}

int ZebController::sendVideoRexferRequest(uint32_t uid, int count, const std::vector<uint16_t>& sequences) {
    rtc_packet_t request;
    request.uid = uid;
    request.seq = uint32_t(count);
    for (uint16_t s : sequences) {
        request.payload.push_back(uint8_t(s));
        request.payload.push_back(uint8_t(s >> 8));
    }
    record(SendKind::VideoRexfer, request);
    return 0;
}

int ZebController::setChannelCount(int count) {
    channelCount = count;
    return 0;
}

int ZebController::shutdownChannel(int id) {
    if (id < 0 || id >= channelCount) {
        commons::log(2, "[zeb] cannot find zeb %d to shut down", id);
        return -2;
    }
    commons::log(1, "[zeb] shut down zeb %d", id);
    shutDown.push_back(id);
    return 0;
}

}  // namespace orvex::rtc
