#pragma once
// The direct path of the call-session tests: its readiness and its answers
// are what a test sets, and what it took is recorded. Audio never takes this
// path. Nothing is sent, no socket is opened and no call signal is heard.
//
// Lives on the engine thread with its call context.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "p2p_controller.h"

namespace orvex::rtc {

class RecordingP2PController final : public P2PController {
public:
    RecordingP2PController(CallContext& context, int channelIndex) : P2PController(context, channelIndex, Inert{}) {}
    ~RecordingP2PController() override;

    // Makes the calls that begin while at least one installation holds use
    // this double, unless a RealP2PScope holds too. Any thread, while no call begins.
    static void install();
    static void uninstall();

    bool isReady() const override { return ready; }
    int sendAudioPacket(audio_packet_t&) override { return -1; }
    // 0 when the path took the packet, else `answer` (non-zero).
    int sendVideoPacket(video_packet_t& packet) override { return offer(packet); }
    int sendBroadcastPacket3(rtc_packet_t& packet) override { return offer(packet); }
    int sendPacket(const std::string& packed) override;
    int sendStreamMessage(data_stream_packet_t& packet) override { return offer(packet); }
    int sendStreamMessageSync(data_stream_sync_packet_t& packet) override { return offer(packet); }
    // peerDelay while state is 1 (connected), else 0.
    uint16_t firstPeerDelay() const override { return state == 1 ? peerDelay : 0; }
    uint32_t bytesSent() const override { return bytes; }
    uint16_t rtt() const override { return roundTrip; }

    // Runs when the object goes (a test watches the order of teardown).
    std::function<void()> onDestroyed;

    // What a test sets: readiness, the answer of a path that is not ready
    // (0 makes it take everything), state (1 connected), first peer's delay,
    // round-trip time and byte counter.
    bool ready = false;
    int answer = -3;
    int state = 0;
    uint16_t peerDelay = 0;
    uint16_t roundTrip = 0;
    uint32_t bytes = 0;
    // Payloads it took, in order; seq holds the packet's sequence number.
    std::vector<rtc_packet_t> taken;

private:
    int offer(const rtc_packet_t& packet);
};

// Installs the recording double while it lives.
class RecordingP2PScope {
public:
    RecordingP2PScope() { RecordingP2PController::install(); }
    ~RecordingP2PScope() { RecordingP2PController::uninstall(); }
    RecordingP2PScope(const RecordingP2PScope&) = delete;
    RecordingP2PScope& operator=(const RecordingP2PScope&) = delete;
};

// While it lives, calls get the real direct path even where the recording
// double is installed (the tests through the stand-ins).
class RealP2PScope {
public:
    RealP2PScope();
    ~RealP2PScope();
    RealP2PScope(const RealP2PScope&) = delete;
    RealP2PScope& operator=(const RealP2PScope&) = delete;
};

}  // namespace orvex::rtc
