#pragma once
// The retransmission caches of sent packets, as far as the call session uses
// them: each keeps copies of what it is given (at most kCapacity, the oldest
// going first) and passes it on. Answering retransmission requests comes with
// the media path and keeps this interface.
//
// Live on the engine thread with their call manager.
#include <cstddef>
#include <deque>

#include "data_stream_records.h"
#include "packet_filters.h"

namespace orvex::rtc {

constexpr size_t kPacketCacheCapacity = 512;

template <class Packet>
class PacketCopies {
public:
    void keep(const Packet& packet) {
        if (copies_.size() == kPacketCacheCapacity) copies_.pop_front();
        copies_.push_back(packet);
    }
    const std::deque<Packet>& copies() const { return copies_; }

private:
    std::deque<Packet> copies_;
};

class AudioPacketCache : public AudioPacketFilter, public PacketCopies<audio_packet_t> {
public:
    int onAudioPacket(audio_packet_t& packet) override {
        keep(packet);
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
