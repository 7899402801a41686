#pragma once
// The filter interfaces of the call's packet chains. A filter sees one record,
// may change it, and answers 0 to pass it on or non-zero when it consumed it.
// Chains run on the engine thread; a call's observer filter is also reached
// from the bridge's audio and video threads.
#include <atomic>
#include <cstddef>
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
// Its users run on the bridge's threads while the statistics read the
// counters on the engine thread: each counter is atomic, relaxed, as the
// counters are independent figures. Each medium and direction has its own
// thread and its own cache line, so the threads do not contend.
class IPacketObserverFilter : public AudioPacketFilter, public VideoPacketFilter {
public:
    using Counter = std::atomic<uint32_t>;
    static constexpr size_t kCacheLine = 64;
    alignas(kCacheLine) Counter audioSentCount{0};
    Counter audioSentMs{0};
    Counter audioSendDropped{0};
    alignas(kCacheLine) Counter audioReceivedCount{0};
    Counter audioReceivedMs{0};
    Counter audioReceiveDropped{0};
    alignas(kCacheLine) Counter videoSentCount{0};
    Counter videoSentMs{0};
    Counter videoSendDropped{0};
    alignas(kCacheLine) Counter videoReceivedCount{0};
    Counter videoReceivedMs{0};
    Counter videoReceiveDropped{0};

private:
    // Fills the last line, so that a derived class's members do not share it.
    [[maybe_unused]] char endOfCounters_[kCacheLine - 3 * sizeof(Counter)] = {};

protected:
    // Counts one outcome: `result` is the filter's answer, `startMs` the SDK
    // clock when filtering began.
    void updateStats(int result, const audio_packet_t& packet, uint32_t startMs) {
        count(result, packet, startMs, audioSentCount, audioSentMs, audioSendDropped, audioReceivedCount,
              audioReceivedMs, audioReceiveDropped);
    }
    void updateStats(int result, const video_packet_t& packet, uint32_t startMs) {
        count(result, packet, startMs, videoSentCount, videoSentMs, videoSendDropped, videoReceivedCount,
              videoReceivedMs, videoReceiveDropped);
    }

private:
    static void count(int result, const rtc_packet_t& packet, uint32_t startMs, Counter& sentCount, Counter& sentMs,
                      Counter& sendDropped, Counter& receivedCount, Counter& receivedMs, Counter& receiveDropped) {
        constexpr auto relaxed = std::memory_order_relaxed;
        const bool sent = packet.uid == 0;
        if (result != 0) {
            (sent ? sendDropped : receiveDropped).fetch_add(1, relaxed);
            return;
        }
        const uint32_t elapsed = static_cast<uint32_t>(commons::tick_ms()) - startMs;
        (sent ? sentCount : receivedCount).fetch_add(1, relaxed);
        (sent ? sentMs : receivedMs).fetch_add(elapsed, relaxed);
    }
};

}  // namespace orvex::rtc
