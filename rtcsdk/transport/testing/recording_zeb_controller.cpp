/*
 * Plays the media-server link of a call. The join signal starts a timer, whose callback marks the
 * channel joined and tells the call manager; sends are recorded and answered with 0 whether or not
 * that login came. Between paired controllers, audio, video and both broadcast kinds are also
 * rebuilt as received packets and given to the partner's call manager before the send returns.
 * Installations are counted, so the factory stays until the last one ends.
 */
#include "recording_zeb_controller.h"

#include <mutex>

#include "call_context.h"
#include "call_manager.h"
#include "clock.h"
#include "event_engine.h"
#include "log.h"
#include "packet.h"
#include "rtc_context.h"
#include "zeb_controller_factory.h"

namespace orvex::rtc {

namespace {
std::mutex g_installMutex;
int g_installed = 0;
}  // namespace

void RecordingZebController::install() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (g_installed++ == 0) {
        setZebControllerFactory([](CallContext& context) -> std::unique_ptr<ZebController> {
            return std::make_unique<RecordingZebController>(context);
        });
    }
}

void RecordingZebController::uninstall() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    // The count stops at 0, so an unmatched uninstall cannot cancel a later install.
    if (g_installed > 0 && --g_installed == 0) setZebControllerFactory(nullptr);
}

std::atomic<int> RecordingZebController::joinDelayMs{RecordingZebController::kDefaultJoinDelayMs};

RecordingZebController::RecordingZebController(CallContext& context) : ZebController(context, Inert{}) {
    context_.joinChannelSignal.connect(this, &RecordingZebController::onJoinChannel);
}

RecordingZebController::~RecordingZebController() {
    // The timer's callback holds `this`, so it goes first. Then the partner forgets this object,
    // and onDestroyed runs last, while the members it may look at still exist.
    loginTimer_.reset();
    unpair();
    if (onDestroyed) onDestroyed();
}

void RecordingZebController::onJoinChannel(const protocol::CmdJoinChannel&) {
    const int delay = joinDelayMs.load();
    // A negative delay leaves the call waiting for a login that never comes, while 0 still goes
    // through the timer.
    if (delay < 0 || !context_.context) return;
    // Assigning drops a timer still pending from an earlier join signal, so one login is
    // outstanding at most.
    loginTimer_ = context_.context->createTimer([this] { onLoggedIn(); }, uint64_t(delay), false);
    loginTimer_->schedule(uint64_t(delay));
}

void RecordingZebController::onLoggedIn() {
    loginTimer_.reset();
    // The state comes before the notices, so the manager's handlers already see hasJoinedChannel()
    // true and one channel logged in.
    joined = true;
    loggedIn = 1;
    if (!context_.callManager) return;
    context_.callManager->onLinkStateChanged(0, 0);
    context_.callManager->onChannelJoined(0);
}

int RecordingZebController::setChannelCount(int count) {
    if (count < 0) return -2;
    channelCount = count;
    return 0;
}

void RecordingZebController::dropLink(int reason) {
    // Lowered first for the same reason as at login: a handler of the link change must not find
    // the old state.
    joined = false;
    loggedIn = 0;
    if (context_.callManager) context_.callManager->onLinkStateChanged(0, reason);
}

void RecordingZebController::pairWith(RecordingZebController& other) {
    // Both sides leave their old partners first. With A-B and C-D paired, A.pairWith(C) clears the
    // pointers in B and D, which would otherwise outlive the pairing.
    unpair();
    other.unpair();
    partner_ = &other;
    other.partner_ = this;
}

void RecordingZebController::unpair() {
    // The far side is cleared while partner_ still leads to it.
    if (partner_) partner_->partner_ = nullptr;
    partner_ = nullptr;
}

void RecordingZebController::record(SendKind kind, const rtc_packet_t& packet, std::string bytes, uint8_t codec) {
    // Only the rtc_packet_t part of a packet is kept. What a kind carries beyond it comes as
    // `codec` or is written to sends.back() straight after this call.
    sends.push_back({kind, packet, std::move(bytes), codec, commons::tick_ms()});
}

int RecordingZebController::sendAudioPacket(audio_packet_t& packet) {
    record(SendKind::Audio, packet, {}, packet.kindByte);
    if (partner_ && partner_->context_.callManager) {
        // As a media server relays it: the sender's uid, 16 bits of the
        // sequence number and time stamp, the engine's word and byte.
        audio_packet_t relayed;
        relayed.uid = context_.uid;
        // A sender's sequence number 65537 arrives as 1, so the receiving call has to extend it
        // again.
        relayed.seq = packet.seq & 0xFFFF;
        relayed.ts = packet.ts & 0xFFFF;
        relayed.receiveTime = commons::tick_ms();
        relayed.channel = 0;
        relayed.payload = packet.payload;
        relayed.opaqueWord = packet.opaqueWord;
        relayed.kindByte = packet.kindByte;
        relayed.sourceFlag = 1;
        partner_->context_.callManager->onRecvAudioPacket(relayed);
    }
    return 0;
}

int RecordingZebController::sendVideoPacket(video_packet_t& packet) {
    record(SendKind::Video, packet);
    if (partner_ && partner_->context_.callManager) {
        // Starts from a full copy, unlike audio, so fields not overwritten below reach the partner
        // as the sender set them.
        video_packet_t relayed = packet;
        relayed.uid = context_.uid;
        relayed.seq = packet.seq & 0xFFFF;
        relayed.ts = packet.ts & 0xFFFF;
        relayed.receiveTime = commons::tick_ms();
        relayed.channel = 0;
        // The sender's local flags stay on its own side.
        relayed.localFlags = 0;
        partner_->context_.callManager->onRecvVideoPacket(relayed);
    }
    return 0;
}

int RecordingZebController::sendBroadcastPacket(const std::string& bytes) {
    record(SendKind::Broadcast, {}, bytes);
    if (partner_ && partner_->context_.callManager) {
        rtc_packet_t relayed;
        // Sequence number and time stamp keep their defaults, as the packed bytes come without
        // either.
        relayed.uid = context_.uid;
        relayed.receiveTime = commons::tick_ms();
        relayed.payload.assign(bytes.begin(), bytes.end());
        partner_->context_.callManager->handleBroadcastPacket(relayed, false);
    }
    return 0;
}

int RecordingZebController::sendBroadcastPacket3(rtc_packet_t& packet) {
    record(SendKind::Broadcast3, packet);
    if (partner_ && partner_->context_.callManager) {
        // The wire carries 16 bits of the sequence number and time stamp.
        rtc_packet_t relayed;
        // Keeps the uid written in the packet, where the other relays put in the uid of the
        // sending call.
        relayed.uid = packet.uid;
        relayed.seq = packet.seq & 0xFFFF;
        relayed.ts = packet.ts & 0xFFFF;
        relayed.receiveTime = commons::tick_ms();
        relayed.payload = packet.payload;
        partner_->context_.callManager->onRecvBroadcastPacket(relayed);
    }
    return 0;
}

int RecordingZebController::sendPacket(const std::string& packed) {
    record(SendKind::Packet, {}, packed);
    return 0;
}

int RecordingZebController::sendStreamMessage(data_stream_packet_t& packet) {
    record(SendKind::Stream, packet);
    sends.back().streamId = packet.streamId;
    return 0;
}

int RecordingZebController::sendStreamMessageSync(data_stream_sync_packet_t& packet) {
    record(SendKind::StreamSync, packet);
    sends.back().streamId = packet.streamId;
    sends.back().lastSeq = packet.sync;
    return 0;
}

int RecordingZebController::sendUserReport(commons::packet& report) {
    // Packed here, so the record holds the report's bytes and not a reference to the caller's
    // object.
    commons::packer p;
    report.pack(p);
    record(SendKind::UserReport, {}, p.str());
    return 0;
}

int RecordingZebController::sendVideoRexferRequest(uint32_t uid, int count, const std::vector<uint16_t>& sequences) {
    rtc_packet_t request;
    request.uid = uid;
    // The request is folded into a packet record: seq holds `count` as given, not checked against
    // the list, and the payload holds two bytes for each number, low byte first. Sequence 0x1234
    // becomes 0x34, 0x12.
    request.seq = uint32_t(count);
    for (uint16_t s : sequences) {
        request.payload.push_back(uint8_t(s));
        request.payload.push_back(uint8_t(s >> 8));
    }
    record(SendKind::VideoRexfer, request);
    return 0;
}

int RecordingZebController::shutdownChannel(int id) {
    // With the default count of 1 only id 0 passes; with a count of 0 none does. A refused id is
    // not recorded.
    if (id < 0 || id >= channelCount) {
        commons::log(2, "[zeb] cannot find zeb %d to shut down", id);
        return -2;
    }
    commons::log(1, "[zeb] shut down zeb %d", id);
    shutDown.push_back(id);
    return 0;
}

}  // namespace orvex::rtc
