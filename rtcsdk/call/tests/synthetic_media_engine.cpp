#include "synthetic_media_engine.h"

#include <time.h>

#include <algorithm>

#include "call_manager.h"
#include "clock.h"
#include "event_engine.h"
#include "packet_filters.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace {

// Finer than the frame periods, so frames leave close to their slots.
constexpr uint64_t kTickMs = 5;
constexpr uint64_t kVideoPeriodNumeratorUs = 1000000;

void putHeader(std::vector<uint8_t>& payload, uint32_t frame, uint64_t captureUs) {
    for (int i = 0; i < 4; ++i) payload[size_t(i)] = uint8_t(frame >> (8 * i));
    for (int i = 0; i < 8; ++i) payload[size_t(4 + i)] = uint8_t(captureUs >> (8 * i));
}

bool readHeader(const std::vector<uint8_t>& payload, uint32_t& frame, uint64_t& captureUs) {
    if (payload.size() < SyntheticMediaEngine::kHeaderBytes) return false;
    frame = 0;
    captureUs = 0;
    for (int i = 0; i < 4; ++i) frame |= uint32_t(payload[size_t(i)]) << (8 * i);
    for (int i = 0; i < 8; ++i) captureUs |= uint64_t(payload[size_t(4 + i)]) << (8 * i);
    return true;
}

// The rest of a payload: a pattern of the frame, so a corrupted record
// does not read back as another valid one by chance.
void fillBody(std::vector<uint8_t>& payload, uint32_t frame) {
    for (size_t i = SyntheticMediaEngine::kHeaderBytes; i < payload.size(); ++i) payload[i] = uint8_t(frame + i);
}

}  // namespace

SyntheticMediaEngine::SyntheticMediaEngine(CallContext& call, SyntheticMediaLog& log, bool video)
    : call_(call), log_(log), video_(video) {
    if (call_.context) timer_ = call_.context->createTimer([this] { tick(); }, kTickMs, true);
}

SyntheticMediaEngine::~SyntheticMediaEngine() = default;

uint64_t SyntheticMediaEngine::monotonicUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

audio_packet_t SyntheticMediaEngine::makeAudioRecord(uint32_t frame, uint16_t seq, uint64_t nowMs,
                                                     uint64_t captureUs) {
    audio_packet_t packet;
    packet.seq = seq;
    packet.ts = nowMs;
    packet.sourceFlag = kAudioSourceFlag;
    packet.payload.resize(kAudioPayloadBytes);
    putHeader(packet.payload, frame, captureUs);
    fillBody(packet.payload, frame);
    packet.length = uint32_t(packet.payload.size());
    return packet;
}

size_t SyntheticMediaEngine::videoFrameBytes(uint32_t frame) {
    return frame % kVideoFramesPerSecond == 0 ? 3600 : 1300 + (frame % 5) * 100;
}

std::vector<video_packet_t> SyntheticMediaEngine::makeVideoRecords(uint32_t frame, size_t bytes, uint16_t firstSeq,
                                                                   uint64_t nowMs, uint64_t captureUs) {
    // Even shares, so every record has room for the header.
    bytes = std::max(bytes, kHeaderBytes);
    const size_t count = std::min<size_t>((bytes + kMaxVideoRecordBytes - 1) / kMaxVideoRecordBytes, 255);
    bytes = std::min(bytes, count * kMaxVideoRecordBytes);
    std::vector<video_packet_t> records(count);
    for (size_t i = 0; i < count; ++i) {
        video_packet_t& packet = records[i];
        packet.seq = uint16_t(firstSeq + i);
        packet.ts = nowMs;
        packet.frameWord = frame & kFrameWordMask;
        packet.kind = frame % kVideoFramesPerSecond == 0 ? kKeyFrameKind : kDeltaFrameKind;
        packet.streamType = 0;
        packet.info0 = uint8_t(i);
        packet.info1 = uint8_t(count);
        packet.payload.resize(bytes / count + (i < bytes % count ? 1 : 0));
        putHeader(packet.payload, frame, captureUs);
        fillBody(packet.payload, frame);
        packet.length = uint32_t(packet.payload.size());
    }
    return records;
}

bool SyntheticMediaEngine::readDelivery(const audio_packet_t& packet, uint64_t arrivalUs, SyntheticDelivery& out) {
    if (packet.payload.size() != kAudioPayloadBytes) return false;
    SyntheticDelivery d;
    if (!readHeader(packet.payload, d.frame, d.captureUs)) return false;
    d.uid = packet.uid;
    d.seq = packet.seq;
    d.arrivalUs = arrivalUs;
    out = d;
    return true;
}

bool SyntheticMediaEngine::readDelivery(const video_packet_t& packet, uint64_t arrivalUs, SyntheticDelivery& out) {
    SyntheticDelivery d;
    // Index and count as they came: the peer-to-peer path does not carry them.
    if (!readHeader(packet.payload, d.frame, d.captureUs)) return false;
    d.uid = packet.uid;
    d.video = true;
    d.seq = packet.seq;
    d.index = packet.info0;
    d.count = packet.info1;
    d.arrivalUs = arrivalUs;
    out = d;
    return true;
}

int SyntheticMediaEngine::onAudioPacket(audio_packet_t& packet) {
    const uint64_t arrivalUs = monotonicUs();
    // The rest of the chain sees the record as it came, as with the bridge,
    // which decrypts a copy on its own thread.
    audio_packet_t copy = packet;
    CallManager* manager = call_.callManager.get();
    IPacketObserverFilter* filter = manager ? manager->observerFilter() : nullptr;
    if (filter && filter->onAudioPacket(copy) != 0) return 0;
    SyntheticDelivery delivery;
    if (!readDelivery(copy, arrivalUs, delivery)) {
        log_.unreadable.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (log_.onDelivered) log_.onDelivered(delivery);
    return 0;
}

int SyntheticMediaEngine::onVideoPacket(video_packet_t& packet) {
    const uint64_t arrivalUs = monotonicUs();
    video_packet_t copy = packet;
    CallManager* manager = call_.callManager.get();
    IPacketObserverFilter* filter = manager ? manager->observerFilter() : nullptr;
    if (filter && filter->onVideoPacket(copy) != 0) return 0;
    SyntheticDelivery delivery;
    if (!readDelivery(copy, arrivalUs, delivery)) {
        log_.unreadable.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (log_.onDelivered) log_.onDelivered(delivery);
    return 0;
}

// Frames are numbered by their slot from the first linked tick on: a late
// tick sends every frame that fell due meanwhile, and frames due while the
// link is down are never sent, as a live source would lose them. A frame's
// capture time is when it is made, so latency figures hold no tick delay.
void SyntheticMediaEngine::tick() {
    if (log_.hold.load()) {
        log_.holding.store(true);
        return;
    }
    const uint64_t now = monotonicUs();
    const bool linked = call_.linkUp && call_.callManager != nullptr;
    if (startUs_ == 0) {
        if (!linked) return;
        startUs_ = now;
    }
    while (startUs_ + uint64_t(nextAudioFrame_) * kAudioPeriodUs <= now) {
        if (linked) sendAudio(nextAudioFrame_, monotonicUs());
        ++nextAudioFrame_;
    }
    if (!video_) return;
    auto videoDue = [this](uint32_t frame) {
        return startUs_ + uint64_t(frame) * kVideoPeriodNumeratorUs / kVideoFramesPerSecond;
    };
    while (videoDue(nextVideoFrame_) <= now) {
        if (linked) sendVideo(nextVideoFrame_, monotonicUs());
        ++nextVideoFrame_;
    }
}

void SyntheticMediaEngine::sendAudio(uint32_t frame, uint64_t captureUs) {
    audio_packet_t packet = makeAudioRecord(frame, audioSeq_++, commons::tick_ms(), captureUs);
    CallManager* manager = call_.callManager.get();
    if (IPacketObserverFilter* filter = manager->observerFilter(); filter && filter->onAudioPacket(packet) != 0) return;
    manager->sendAudioPacket(packet);
    log_.audioSent.fetch_add(1, std::memory_order_relaxed);
}

void SyntheticMediaEngine::sendVideo(uint32_t frame, uint64_t captureUs) {
    auto records = makeVideoRecords(frame, videoFrameBytes(frame), videoSeq_, commons::tick_ms(), captureUs);
    videoSeq_ = uint16_t(videoSeq_ + records.size());
    CallManager* manager = call_.callManager.get();
    IPacketObserverFilter* filter = manager->observerFilter();
    for (video_packet_t& packet : records) {
        if (filter && filter->onVideoPacket(packet) != 0) continue;
        manager->sendVideoPacket(packet);
    }
    log_.videoFramesSent.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace orvex::rtc
