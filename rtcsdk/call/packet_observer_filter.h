#pragma once
// The application's packet observer as a packet filter of the call: the
// media-engine bridge applies it to each audio and video packet before
// sending and before decoding. The direction is the uid's: 0 is outgoing.
//
// Called on the bridge's audio and video threads; takes no lock. The
// observer is read afresh for each packet, so one unregistered during a call
// is no longer called (packets then pass untouched). Audio counters belong
// to the audio thread and video counters to the video thread.
#include <atomic>

#include "packet_filters.h"
#include "rtc_packet_observer.h"

namespace orvex::rtc {

class PacketObserverFilter final : public IPacketObserverFilter {
public:
    // `observer` is the engine's registration slot; it outlives the filter.
    explicit PacketObserverFilter(const std::atomic<IPacketObserver*>& observer) : observer_(observer) {}
    // A bare pointer would make a temporary slot that dies at once.
    explicit PacketObserverFilter(std::atomic<IPacketObserver*>&&) = delete;
    explicit PacketObserverFilter(IPacketObserver*) = delete;

    // 0 passes the packet on (perhaps with a new payload), 1 drops it.
    // Audio embedded in broadcast packets is neither shown nor counted.
    int onAudioPacket(audio_packet_t& packet) override;
    int onVideoPacket(video_packet_t& packet) override;

private:
    using Callback = bool (IPacketObserver::*)(IPacketObserver::Packet&);
    // 0 or 1 as above; the caller counts it.
    int observe(IPacketObserver& observer, rtc_packet_t& packet, Callback callback);

    const std::atomic<IPacketObserver*>& observer_;
};

}  // namespace orvex::rtc
