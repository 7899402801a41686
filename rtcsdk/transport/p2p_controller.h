#pragma once
// The direct peer-to-peer path of a call, as far as the call session uses
// it: its readiness and its answers are what a test sets, and what it took is
// recorded. Audio never takes this path. The path itself (rendezvous,
// probing) comes with the transports and keeps this interface.
//
// Lives on the engine thread with its call context.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data_stream_records.h"
#include "media_packets.h"

namespace orvex::rtc {

class CallContext;

class P2PController {
public:
    P2PController(CallContext& context, int channelIndex);
    virtual ~P2PController();
    P2PController(const P2PController&) = delete;
    P2PController& operator=(const P2PController&) = delete;

    // Always -1.
    int sendAudioPacket(audio_packet_t& packet);
    // 0 when the path took the packet, else `answer` (non-zero).
    int sendVideoPacket(video_packet_t& packet);
    int sendBroadcastPacket3(rtc_packet_t& packet);
    int sendPacket(const std::string& packed);
    int sendStreamMessage(data_stream_packet_t& packet);
    int sendStreamMessageSync(data_stream_sync_packet_t& packet);

    bool isReady() const { return ready; }
    int channelIndex() const { return channelIndex_; }

    // Runs when the object goes (a test watches the order of teardown).
    std::function<void()> onDestroyed;

    // What a test sets: readiness, the answer of a path that is not ready
    // (0 makes it take everything), state (1 connected), first peer's delay,
    // round-trip time and byte counter.
    bool ready = false;
    int answer = -3;
    int state = 0;
    uint16_t peerDelay = 0;
    uint16_t rtt = 0;
    uint32_t bytes = 0;
    // Payloads it took, in order; seq holds the packet's sequence number.
    std::vector<rtc_packet_t> taken;

private:
    int offer(const rtc_packet_t& packet);

    [[maybe_unused]] CallContext& context_;
    int channelIndex_;
};

}  // namespace orvex::rtc
