#include "p2p_controller.h"

namespace orvex::rtc {

P2PController::P2PController(CallContext& context, int channelIndex) : context_(context), channelIndex_(channelIndex) {}

P2PController::~P2PController() {
    if (onDestroyed) onDestroyed();
}

int P2PController::sendAudioPacket(audio_packet_t&) { return -1; }

int P2PController::offer(const rtc_packet_t& packet) {
    const int result = ready ? 0 : answer;
    if (result == 0) taken.push_back(packet);
    return result;
}

int P2PController::sendVideoPacket(video_packet_t& packet) { return offer(packet); }

int P2PController::sendBroadcastPacket3(rtc_packet_t& packet) { return offer(packet); }

int P2PController::sendStreamMessage(data_stream_packet_t& packet) { return offer(packet); }

int P2PController::sendStreamMessageSync(data_stream_sync_packet_t& packet) { return offer(packet); }

int P2PController::sendPacket(const std::string& packed) {
    rtc_packet_t packet;
    packet.payload.assign(packed.begin(), packed.end());
    return offer(packet);
}

}  // namespace orvex::rtc
