// The engine's per-peer jitter statistics become audio reports and call
// statistics; its video RTCP goes to the other participants as a broadcast.
// Both arrive on the engine's threads and are copied before they are posted.
#include <cstring>
#include <memory>

#include "bridge_packets.h"
#include "call_context.h"
#include "call_manager.h"
#include "call_stat.h"
#include "chat_engine.h"
#include "clock.h"
#include "peer_manager.h"

namespace orvex::rtc::che {

namespace {

constexpr int kNotConnected = -3;

uint16_t halfWord(const JitterBytes& record, size_t offset) {
    return static_cast<uint16_t>(record.bytes[offset] | (record.bytes[offset + 1] << 8));
}

}  // namespace

int ChatEngine::onJitterStatistics(unsigned uid, const media::JitterRecord& record) {
    if (!context_->linkUp) return kNotConnected;
    auto bytes = std::make_shared<JitterBytes>();
    std::memcpy(bytes->bytes, &record, sizeof(bytes->bytes));
    if (!protocol::jitter_record_reportable(bytes->bytes)) return 0;
    const uint64_t wallMs = commons::system_time_ms();
    post([this, uid, wallMs, bytes] { publishAudioReport(uid, wallMs, *bytes); });
    return 0;
}

void ChatEngine::publishAudioReport(uint32_t uid, uint64_t wallMs, const JitterBytes& record) {
    uint16_t relayDelay = 0;
    PeerManager* peers = context_->peerManager.get();
    if (peers != nullptr && peers->getPeerDelay(uid, relayDelay)) {
        protocol::PAudioReport_v4 report;
        report.cid = context_->cid;
        report.uid = context_->uid;
        protocol::fill_audio_report(record.bytes, uid, wallMs, context_->minRttMs, relayDelay, report);
        context_->audioReportSignal(report);
    }
    CallManager* manager = context_->callManager.get();
    if (manager == nullptr || !manager->callStat) return;
    AudioPerfRecord perf;
    constexpr size_t kTimingOffsets[6] = {20, 24, 26, 28, 30, 32};
    for (size_t i = 0; i < 6; ++i) perf.values[i] = halfWord(record, kTimingOffsets[i]);
    perf.span = halfWord(record, 22);
    manager->callStat->addAudioPerf(perf);
}

int ChatEngine::sendVideoRtcp(unsigned targetUid, const uint8_t* data, int length) {
    commons::job_queue* queue = videoQueue_.get();
    if (!context_->linkUp || queue == nullptr) return kNotConnected;
    // A count the engine cannot mean, or bytes it did not give, is nothing to send.
    if (length <= 0 || data == nullptr) return 0;
    auto bytes = std::make_shared<std::string>();
    const int r = protocol::pack_video_rtcp(targetUid, data, static_cast<size_t>(length), *bytes);
    if (r < 0) return r;
    queue->push([this, bytes] {
        if (CallManager* manager = context_->callManager.get()) manager->sendBroadcastPacket(*bytes);
    });
    return static_cast<uint16_t>(length);
}

}  // namespace orvex::rtc::che
