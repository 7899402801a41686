#pragma once
// The filter interfaces of the call's packet chains. A filter sees one record,
// may change it, and answers 0 to pass it on or non-zero when it consumed it.
// Chains run on the engine thread; a call's observer filter is also reached
// from the bridge's audio and video threads.
#include <cstdint>

#include "clock.h"
#include "media_packets.h"

namespace orvex::rtc {

class data_stream_packet_t;
class data_stream_sync_packet_t;

class AudioPacketFilter {
public:
    virtual ~AudioPacketFilter() = default;
    virtual int onAudioPacket(audio_packet_t& packet) = 0;
};

class VideoPacketFilter {
public:
    virtual ~VideoPacketFilter() = default;
    virtual int onVideoPacket(video_packet_t& packet) = 0;
};

// Sees an rtc_packet_t whose payload is one packed broadcast packet.
class BroadcastPacketFilter {
public:
    virtual ~BroadcastPacketFilter() = default;
    virtual int onBroadcastPacket(rtc_packet_t& packet) = 0;
};

class DataStreamPacketFilter {
public:
    virtual ~DataStreamPacketFilter() = default;
    virtual int onDataStreamPacket(data_stream_packet_t& packet) = 0;
    virtual int onDataStreamSyncPacket(data_stream_sync_packet_t& packet) = 0;
};

// A filter that watches both media directions and counts what passed, how
// long it took and what it dropped. The direction is the uid's: 0 is sent.
class IPacketObserverFilter : public AudioPacketFilter, public VideoPacketFilter {
public:
    uint32_t audioSentCount = 0;
    uint32_t audioSentMs = 0;
    uint32_t audioSendDropped = 0;
    uint32_t audioReceivedCount = 0;
    uint32_t audioReceivedMs = 0;
    uint32_t audioReceiveDropped = 0;
    uint32_t videoSentCount = 0;
    uint32_t videoSentMs = 0;
    uint32_t videoSendDropped = 0;
    uint32_t videoReceivedCount = 0;
    uint32_t videoReceivedMs = 0;
    uint32_t videoReceiveDropped = 0;

protected:
    // Counts one audio outcome: `result` is the filter's answer, `startMs`
    // the SDK clock when filtering began.
    void updateStats(int result, const audio_packet_t& packet, uint32_t startMs) {
        const bool sent = packet.uid == 0;
        if (result != 0) {
            ++(sent ? audioSendDropped : audioReceiveDropped);
            return;
        }
        const uint32_t elapsed = static_cast<uint32_t>(commons::tick_ms()) - startMs;
        if (sent) {
            ++audioSentCount;
            audioSentMs += elapsed;
        } else {
            ++audioReceivedCount;
            audioReceivedMs += elapsed;
        }
    }
    // The same for a video outcome.
    void updateStats(int result, const video_packet_t& packet, uint32_t startMs) {
        const bool sent = packet.uid == 0;
        if (result != 0) {
            ++(sent ? videoSendDropped : videoReceiveDropped);
            return;
        }
        const uint32_t elapsed = static_cast<uint32_t>(commons::tick_ms()) - startMs;
        if (sent) {
            ++videoSentCount;
            videoSentMs += elapsed;
        } else {
            ++videoReceivedCount;
            videoReceivedMs += elapsed;
        }
    }
};

}  // namespace orvex::rtc
