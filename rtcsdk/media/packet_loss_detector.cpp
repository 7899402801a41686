#include "packet_loss_detector.h"

namespace orvex::rtc {

namespace {
constexpr uint16_t kNoLastSeq = 0xFFFF;
// A gap of more missing numbers than this is taken as a jump, not a loss.
constexpr int32_t kMaxLossStep = 49;
}  // namespace

int PacketLossDetector::recordPacket(const rtc_packet_t& packet) {
    return table_.insert(static_cast<uint16_t>(packet.seq), packet.receiveTime) ? 0 : 1;
}

bool PacketLossDetector::detectLoss(const rtc_packet_t& packet, uint16_t lastSeq, std::set<uint16_t>& missing) const {
    if (lastSeq == kNoLastSeq) return false;
    const uint16_t seq = static_cast<uint16_t>(packet.seq);
    // Widened without wrap-around: a wrap shows as a step backwards.
    const int32_t step = int32_t(seq) - int32_t(lastSeq);
    if (step >= 2 && step <= kMaxLossStep) {
        commons::log(0x800, "[ch%d] packet loss detected, last received %u, now %u", packet.channel, lastSeq, seq);
        for (uint32_t n = uint32_t(lastSeq) + 1; n < seq; ++n) {
            if (!table_.contains(static_cast<uint16_t>(n))) missing.insert(static_cast<uint16_t>(n));
        }
    } else if (step != 1) {
        commons::log(0x800, "[ch%d] packet out of order, last received %u, now %u", packet.channel, lastSeq, seq);
    }
    return !missing.empty();
}

}  // namespace orvex::rtc
