#include "call_stat.h"

#include <climits>
#include <cstdio>

#include "call_context.h"
#include "clock.h"
#include "event_engine.h"
#include "log.h"
#include "peer_manager.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace {

// 32-bit differences of the SDK clock: 1 for none, the largest for a step back.
uint64_t interval(uint64_t now, uint64_t last) {
    const int32_t d = int32_t(uint32_t(now) - uint32_t(last));
    if (d == 0) return 1;
    if (d < 0) return INT32_MAX;
    return uint64_t(d);
}

}  // namespace

CallStat::CallStat(CallContext& context) : context_(context), startWallMs_(commons::system_time_ms()) {
    if (context_.context) {
        context_.context->traffic() = commons::traffic_record{};
        timer_ = context_.context->createTimer([this] { onTimer(); }, kTickMs, true);
    }
}

CallStat::~CallStat() {
    updateRates(interval(commons::tick_ms(), lastTickMs_));
    const uint32_t total = txBytes_ + rxBytes_;
    commons::log(1, "**CALL STATS: duration %s, tx %s bytes, rx %s bytes, total %s bytes",
                 formatDuration(duration_).c_str(), formatSize(txBytes_).c_str(), formatSize(rxBytes_).c_str(),
                 formatSize(total).c_str());
    RtcStats record;
    fillStatsRecord(record);
    if (context_.context) context_.context->notification()->onLeaveChannel(record);
    timer_.reset();
}

void CallStat::onAudioSent(const audio_packet_t& packet) {
    if (packet.sourceFlag) {
        ++audioSentPlain;
        lastAudioCodec = packet.kindByte;
    } else {
        ++audioSentEmbedded;
    }
    audioTxBytes += uint32_t(packet.payload.size());
    totalSentBytes += packet.payload.size();
}

void CallStat::onVideoSent(const video_packet_t& packet) {
    ++videoSent;
    lastVideoFrameByte = packet.info2;
}

void CallStat::onAudioSendDone(bool consumed, uint64_t elapsedMs) {
    if (consumed) ++audioSendConsumed;
    ++audioSendPasses;
    audioSendMs += elapsedMs;
}

void CallStat::onVideoSendDone(bool consumed, uint64_t elapsedMs) {
    if (consumed) ++videoSendConsumed;
    ++videoSendPasses;
    videoSendMs += elapsedMs;
}

void CallStat::onAudioReceived(const audio_packet_t& packet, bool consumed, uint64_t elapsedMs) {
    ++audioReceived;
    if (consumed) ++audioReceiveConsumed;
    audioRxBytes += uint32_t(packet.payload.size());
    totalReceivedBytes += packet.payload.size();
    ++audioReceivePasses;
    audioReceiveMs += elapsedMs;
}

void CallStat::onVideoReceived(const video_packet_t&, bool consumed, uint64_t elapsedMs) {
    ++videoReceived;
    if (consumed) ++videoReceiveConsumed;
    ++videoReceivePasses;
    videoReceiveMs += elapsedMs;
}

void CallStat::updateRates(uint64_t intervalMs) {
    uint32_t tx = txBytes_, rx = rxBytes_;
    if (context_.context) {
        tx = context_.context->traffic().bytes_sent;
        rx = context_.context->traffic().bytes_received;
    }
    if (lastTickMs_ != 0) {
        txRate_ = uint16_t(double(uint32_t(tx - txBytes_)) * 8 / double(intervalMs));
        rxRate_ = uint16_t(double(uint32_t(rx - rxBytes_)) * 8 / double(intervalMs));
    }
    txBytes_ = tx;
    rxBytes_ = rx;
    audioTxBytes = 0;
    audioRxBytes = 0;
    duration_ = uint32_t((commons::system_time_ms() - startWallMs_) / 1000);
}

void CallStat::onTimer() {
    const uint64_t now = commons::tick_ms();
    updateRates(lastTickMs_ == 0 ? kTickMs : interval(now, lastTickMs_));
    lastTickMs_ = now;
    RtcStats record;
    fillStatsRecord(record);
    if (context_.context) context_.context->notification()->forwardEvent8(record);
}

void CallStat::addAudioPerf(const AudioPerfRecord& record) {
    for (int i = 0; i < 6; ++i) audioPerf.values[i] = uint16_t(audioPerf.values[i] + record.values[i]);
    audioPerf.span = int32_t(uint32_t(audioPerf.span) + uint32_t(record.span));
}

void CallStat::addVideoPerf(const VideoEncoderPerf& encoder, const VideoDecoderPerf& decoder) {
    videoEncoderPerf.values[0] = encoder.values[0];
    videoEncoderPerf.values[1] = encoder.values[1];
    for (int i = 2; i < 14; ++i)
        videoEncoderPerf.values[i] = uint16_t(videoEncoderPerf.values[i] + encoder.values[i]);
    videoEncoderPerf.span += encoder.span;
    for (int i = 0; i < 6; ++i)
        videoDecoderPerf.values[i] = uint16_t(videoDecoderPerf.values[i] + decoder.values[i]);
    videoDecoderPerf.span += decoder.span;
    videoEncoderTime = encoder.values[4] ? uint32_t(encoder.values[7]) * 50 / encoder.values[4] : 0;
    videoDecoderTime = decoder.values[2] ? uint32_t(decoder.values[5]) * 50 / decoder.values[2] : 0;
    if (commons::log_enabled(0x800))
        commons::log(0x800, "[ep] video encoder/decoder %d/%d ms/10 frames", int(videoEncoderTime),
                     int(videoDecoderTime));
}

void CallStat::fillStatsRecord(RtcStats& record) const {
    record.duration = duration_;
    record.txBytes = txBytes_;
    record.rxBytes = rxBytes_;
    record.txKBitRate = txRate_;
    record.rxKBitRate = rxRate_;
    record.users = (context_.peerManager ? context_.peerManager->peerCount() : 0) + 1;
    // Nothing here measures CPU usage.
    record.cpuAppUsage = 0;
    record.cpuTotalUsage = 0;
}

std::string CallStat::formatDuration(uint32_t s) {
    const uint32_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    char text[40];
    if (h > 0) std::snprintf(text, sizeof text, "%uh%um%us", h, m, sec);
    else if (m == 0) std::snprintf(text, sizeof text, "%us", sec);
    else std::snprintf(text, sizeof text, "%um%us", m, sec);
    return text;
}

std::string CallStat::formatSize(uint32_t value) {
    char text[40];
    if (value < 1024) std::snprintf(text, sizeof text, "%u", value);
    else if (value < 1024u * 1024u) std::snprintf(text, sizeof text, "%u.%uK", value / 1024, value % 1024);
    else std::snprintf(text, sizeof text, "%u.%uM", value / 1048576, (value % 1048576) / 1024);
    return text;
}

}  // namespace orvex::rtc
