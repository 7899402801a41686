// The engine's encoded frames out to the call manager, and received media in
// to the engine. Sends run on the engine's threads and only post; receives run
// on the engine thread and hand protected packets to the bridge's worker
// threads so decryption or the application's observer stays off the loop.
#include <memory>

#include "bridge_packets.h"
#include "call_context.h"
#include "call_manager.h"
#include "chat_engine.h"
#include "clock.h"
#include "packet_filters.h"

namespace orvex::rtc::che {

namespace {
// Used by onVideoRtcp; the audio and video packet handlers return 0 when their engine is missing.
constexpr int kNotLoaded = -7;
// Returned by both send methods while the link is down, and by sendVideoFrame also when it has no
// queue. Audio without a queue is dropped with 0.
constexpr int kNotConnected = -3;
// Bit 1 of a received packet's flags is the sender's packet flag, not the engine's.
constexpr uint8_t kPeerPacketFlag = 0x02;
constexpr uint8_t kSwitchCodecKind = 3;
constexpr int32_t kSwitchedVideoCodec = 6;
}  // namespace

// The pointer is borrowed from the call manager and is null when there is no manager or no filter,
// so callers check it.
IPacketObserverFilter* ChatEngine::protectionFilter() const {
    CallManager* manager = context_->callManager.get();
    return manager != nullptr ? manager->observerFilter() : nullptr;
}

// Copies the frame, runs the filter on the engine's own thread and queues the result for the call
// manager. A return of 0 does not mean the frame was sent: empty, filtered and unqueued frames
// give 0 too.
int ChatEngine::sendAudioFrame(const uint8_t* data, uint16_t length, uint8_t kind, uint8_t source, uint32_t word,
                               uint16_t seq) {
    if (!context_->linkUp) return kNotConnected;
    const uint64_t now = commons::tick_ms();
    // Noted before the empty check, so an empty frame still keeps the silence watchdog quiet.
    noteAudioFrame(now);
    if (data == nullptr || length == 0) return 0;
    auto packet = std::make_shared<audio_packet_t>();
    packet->ts = now;
    packet->kindByte = kind;
    packet->sourceFlag = source;
    packet->opaqueWord = word;
    packet->seq = seq;
    packet->payload.assign(data, data + length);
    packet->length = length;
    if (IPacketObserverFilter* filter = protectionFilter(); filter != nullptr && filter->onAudioPacket(*packet) != 0) {
        return 0;
    }
    commons::job_queue* queue = eventQueue_.get();
    if (queue == nullptr) return 0;
    queue->push(
        [this, queue, packet] {
            // Looked up when the job runs, because the manager may have gone since the frame was
            // queued.
            CallManager* manager = context_->callManager.get();
            if (manager == nullptr) return;
            // Replaces the time of queuing with the time the job left the queue, so the manager
            // sees when sending began.
            packet->ts = queue->last_pop_ms();
            manager->sendAudioPacket(*packet);
        },
        now);
    return 0;
}

int ChatEngine::sendVideoFrame(const media::VideoFrameDesc& frame) {
    // Only the low 16 bits of the length are tested: 0x10000 counts as empty, 0x10001 goes on.
    // This check precedes the link test, so an empty frame gives 0 even when offline.
    if (frame.data == nullptr || (frame.length & 0xFFFF) == 0) return 0;
    commons::job_queue* queue = videoQueue_.get();
    if (!context_->linkUp || queue == nullptr) return kNotConnected;
    const uint64_t now = commons::tick_ms();
    noteVideoFrame(now);
    auto packet = std::make_shared<video_packet_t>();
    packet->ts = now;
    // The counter moves on before the filter runs, so a frame the filter drops still uses up a
    // number.
    packet->seq = videoFrameCount_.fetch_add(1, std::memory_order_relaxed);
    fill_video_packet(frame, *packet);
    packet->length = static_cast<uint32_t>(packet->payload.size());
    if (IPacketObserverFilter* filter = protectionFilter(); filter != nullptr && filter->onVideoPacket(*packet) != 0) {
        return 0;
    }
    queue->push(
        [this, queue, packet] {
            CallManager* manager = context_->callManager.get();
            if (manager == nullptr) return;
            packet->ts = queue->last_pop_ms();
            manager->sendVideoPacket(*packet);
        },
        now);
    return 0;
}

// Without a worker the packet is delivered here, unfiltered, and the engine's result is written
// back to it. With one, filtering and delivery happen later on a copy.
int ChatEngine::onAudioPacket(audio_packet_t& packet) {
    if (audioEngine_ == nullptr) return 0;
    if (!audioThread_) {
        packet.deliveryResult = static_cast<uint32_t>(deliverAudio(packet));
        return 0;
    }
    auto copy = std::make_shared<audio_packet_t>(packet);
    // The engine's answer is not known yet when this returns, so the caller reads 0.
    packet.deliveryResult = 0;
    // The filter lives with the call manager, which outlives the worker
    // threads: the call ends them before it goes.
    IPacketObserverFilter* filter = protectionFilter();
    audioThread_->post([this, filter, copy] { deliverAudioPacket(filter, *copy); });
    return 0;
}

// Needs a non-null audioEngine_, which onAudioPacket has checked. The sequence number keeps its
// low 16 bits, so 65537 reaches the engine as 1.
int ChatEngine::deliverAudio(const audio_packet_t& packet) {
    return audioEngine_->deliverPacket(packet.uid, packet.payload.data(), static_cast<int>(packet.payload.size()),
                                       packet.kindByte, packet.opaqueWord, static_cast<uint16_t>(packet.seq));
}

// Runs on the audio worker. The result lands in the copy, not in the packet that the caller of
// onAudioPacket holds.
void ChatEngine::deliverAudioPacket(IPacketObserverFilter* filter, audio_packet_t& packet) {
    if (filter != nullptr && filter->onAudioPacket(packet) != 0) return;
    packet.deliveryResult = static_cast<uint32_t>(deliverAudio(packet));
}

media::VideoFrameDesc ChatEngine::toFrameDesc(const video_packet_t& packet) { return make_frame_desc(packet); }

int ChatEngine::onVideoPacket(video_packet_t& packet) {
    if (videoEngine_ == nullptr) return 0;
    // The codec type is recorded only if the engine accepts the change, so a refused switch is
    // tried again at the next matching packet, and an accepted one is not repeated.
    if (packet.info3 == 0 && packet.info2 == kSwitchCodecKind && videoCodecType_ != kSwitchedVideoCodec &&
        videoEngine_->setCodec(kSwitchedVideoCodec) == 0) {
        videoCodecType_ = kSwitchedVideoCodec;
    }
    // Cleared before the paths part, so direct and queued delivery see the same flags: 0x03
    // becomes 0x01.
    packet.flags = static_cast<uint8_t>(packet.flags & ~kPeerPacketFlag);
    if (!videoThread_) {
        const media::VideoFrameDesc desc = toFrameDesc(packet);
        videoEngine_->deliverFrame(packet.uid, &desc);
        return 0;
    }
    auto copy = std::make_shared<video_packet_t>(packet);
    IPacketObserverFilter* filter = protectionFilter();
    videoThread_->post([this, filter, copy] { deliverVideoPacket(filter, *copy); });
    return 0;
}

void ChatEngine::deliverVideoPacket(IPacketObserverFilter* filter, video_packet_t& packet) {
    // The filter comes before the descriptor is made, so the engine is given the packet as the
    // filter left it.
    if (filter != nullptr && filter->onVideoPacket(packet) != 0) return;
    const media::VideoFrameDesc desc = toFrameDesc(packet);
    videoEngine_->deliverFrame(packet.uid, &desc);
}

// With a worker, 0 means only that the packet was posted, and the engine's result is lost. RTCP
// does not pass through the filter on either path.
int ChatEngine::onVideoRtcp(uint32_t uid, const std::string& payload) {
    if (videoEngine_ == nullptr) return kNotLoaded;
    if (!videoThread_) {
        return videoEngine_->deliverRtcp(uid, reinterpret_cast<const uint8_t*>(payload.data()),
                                         static_cast<int>(payload.size()));
    }
    // The worker may run after the caller's string is gone, so it gets its own copy.
    auto copy = std::make_shared<const std::string>(payload);
    media::IVideoEngine* engine = videoEngine_;
    videoThread_->post([engine, uid, copy] {
        engine->deliverRtcp(uid, reinterpret_cast<const uint8_t*>(copy->data()), static_cast<int>(copy->size()));
    });
    return 0;
}

}  // namespace orvex::rtc::che
