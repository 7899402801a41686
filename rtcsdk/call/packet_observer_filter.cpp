/*
 * Shows the payloads of audio and video packets to the registered observer and turns its answer
 * into pass or drop. Both entry points follow the same path: load the observer, note the start
 * time, run observe(), then hand its result to updateStats. A packet that finds no observer passes
 * without reaching the statistics.
 */
#include "packet_observer_filter.h"

#include <vector>


namespace orvex::rtc {

namespace {

// A received packet is timed from its arrival.
uint32_t startOf(const rtc_packet_t& packet) {
    return static_cast<uint32_t>(packet.uid == 0 ? packet.ts : packet.receiveTime);
}

}  // namespace

int PacketObserverFilter::onAudioPacket(audio_packet_t& packet) {
    if (packet.sourceFlag == 0) return 0;
    // Loaded once, so the null check and the call use the same pointer even if the slot changes in
    // between.
    IPacketObserver* observer = observer_.load(std::memory_order_acquire);
    if (!observer) return 0;
    const uint32_t startMs = startOf(packet);
    const int result = observe(*observer, packet,
                               packet.uid == 0 ? &IPacketObserver::onSendAudioPacket
                                               : &IPacketObserver::onReceiveAudioPacket);
    updateStats(result, packet, startMs);
    return result;
}

int PacketObserverFilter::onVideoPacket(video_packet_t& packet) {
    IPacketObserver* observer = observer_.load(std::memory_order_acquire);
    if (!observer) return 0;
    const uint32_t startMs = startOf(packet);
    const int result = observe(*observer, packet,
                               packet.uid == 0 ? &IPacketObserver::onSendVideoPacket
                                               : &IPacketObserver::onReceiveVideoPacket);
    updateStats(result, packet, startMs);
    return result;
}

int PacketObserverFilter::observe(IPacketObserver& observer, rtc_packet_t& packet, Callback callback) {
    const unsigned char* original = packet.payload.data();
    const uint32_t originalSize = static_cast<uint32_t>(packet.payload.size());
    IPacketObserver::Packet view{original, originalSize};
    if (!(observer.*callback)(view)) return 1;
    // Compares address and size, not bytes. An observer that keeps the buffer but cuts the size
    // from 100 to 60 gets a 60-byte copy made below; a null buffer with size 0 empties the
    // payload.
    if (view.buffer == original && view.size == originalSize) return 0;
    // Bytes that do not exist cannot be copied: the packet goes no further.
    if (!view.buffer && view.size != 0) return 1;
    // The new bytes may lie inside the old payload: copy before replacing.
    std::vector<uint8_t> replacement(view.buffer, view.buffer + view.size);
    packet.payload.swap(replacement);
    // Only an outgoing packet's length follows the new payload; a received one keeps its length
    // field.
    if (packet.uid == 0) packet.length = static_cast<uint32_t>(packet.payload.size());
    return 0;
}

}  // namespace orvex::rtc
