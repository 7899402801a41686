#include "packet_observer_filter.h"

#include <vector>

#include "clock.h"

namespace orvex::rtc {

int PacketObserverFilter::onAudioPacket(audio_packet_t& packet) {
    if (packet.sourceFlag == 0) return 0;
    const bool sent = packet.uid == 0;
    return observe(packet, sent ? &IPacketObserver::onSendAudioPacket : &IPacketObserver::onReceiveAudioPacket,
                   sent ? Counters{audioSentCount, audioSentMs, audioSendDropped}
                        : Counters{audioReceivedCount, audioReceivedMs, audioReceiveDropped});
}

int PacketObserverFilter::onVideoPacket(video_packet_t& packet) {
    const bool sent = packet.uid == 0;
    return observe(packet, sent ? &IPacketObserver::onSendVideoPacket : &IPacketObserver::onReceiveVideoPacket,
                   sent ? Counters{videoSentCount, videoSentMs, videoSendDropped}
                        : Counters{videoReceivedCount, videoReceivedMs, videoReceiveDropped});
}

int PacketObserverFilter::observe(rtc_packet_t& packet, Callback callback, Counters counters) {
    IPacketObserver* observer = observer_.load(std::memory_order_acquire);
    if (!observer) return 0;
    const bool sent = packet.uid == 0;
    // A received packet is timed from its arrival.
    const uint64_t startMs = sent ? packet.ts : packet.receiveTime;
    const unsigned char* original = packet.payload.data();
    const uint32_t originalSize = static_cast<uint32_t>(packet.payload.size());
    IPacketObserver::Packet view{original, originalSize};
    bool pass = (observer->*callback)(view);
    if (pass && (view.buffer != original || view.size != originalSize)) {
        if (!view.buffer && view.size != 0) {
            // Bytes that do not exist cannot be copied: the packet goes no further.
            pass = false;
        } else {
            // The new bytes may lie inside the old payload: copy before replacing.
            std::vector<uint8_t> replacement(view.buffer, view.buffer + view.size);
            packet.payload.swap(replacement);
            if (sent) packet.length = static_cast<uint32_t>(packet.payload.size());
        }
    }
    if (!pass) {
        ++counters.dropped;
        return 1;
    }
    ++counters.passedCount;
    const uint64_t now = commons::tick_ms();
    if (now > startMs) counters.passedMs += static_cast<uint32_t>(now - startMs);
    return 0;
}

}  // namespace orvex::rtc
