#pragma once
// The retransmission caches of sent packets, as far as the call session uses
// them: each keeps copies of what it is given (at most kCapacity, the oldest
// going first) and passes it on. Answering retransmission requests comes with
// the media path and keeps this interface.
//
// Live on the engine thread with their call manager.
#include <cstddef>
#include <vector>

#include "data_stream_records.h"
#include "packet_filters.h"

namespace orvex::rtc {

constexpr size_t kPacketCacheCapacity = 512;

template <class Packet>
class PacketCopies {
public:
    // Once full, the oldest copy's storage takes the new one: no allocation.
    void keep(const Packet& packet) {
        if (slots_.size() < kPacketCacheCapacity) {
            slots_.push_back(packet);
            return;
        }
        slots_[next_] = packet;
        next_ = (next_ + 1) % kPacketCacheCapacity;
    }
    size_t size() const { return slots_.size(); }
    // The copy kept last; only while size() > 0.
    const Packet& newest() const { return slots_[(next_ + slots_.size() - 1) % slots_.size()]; }

private:
    std::vector<Packet> slots_;
    size_t next_ = 0;  // the oldest slot once full
};

// Embedded audio (flag 0) is not retransmitted, so it is not kept.
class AudioPacketCache : public AudioPacketFilter, public PacketCopies<audio_packet_t> {
public:
    int onAudioPacket(audio_packet_t& packet) override {
        if (packet.sourceFlag) keep(packet);
        return 0;
    }
};

class VideoPacketCache : public VideoPacketFilter, public PacketCopies<video_packet_t> {
public:
    int onVideoPacket(video_packet_t& packet) override {
        keep(packet);
        return 0;
    }
};

class DataStreamPacketCache : public DataStreamPacketFilter, public PacketCopies<data_stream_packet_t> {
public:
    int onDataStreamPacket(data_stream_packet_t& packet) override {
        keep(packet);
        return 0;
    }
    // A sent synchronisation mark goes no further.
    int onDataStreamSyncPacket(data_stream_sync_packet_t&) override { return 1; }
};

}  // namespace orvex::rtc
