#pragma once
// A media engine that produces and consumes synthetic media in place of the
// voice and video engines: on the engine loop it hands the call manager one
// 20 ms audio record every 20 ms and 15 video frames a second split into
// records of at most 1000 bytes, and it records every record it is handed.
// Like the bridge it runs the call's observer filter (the packet encryption
// when a master key is set) on what it sends and on a copy of what it
// receives. Payloads carry the frame number and the capture time
// (CLOCK_MONOTONIC, microseconds), so two processes on one host can measure
// one-way latency.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "call_context.h"
#include "media_engine.h"

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {

// One record handed to the engine, as read back from its payload.
struct SyntheticDelivery {
    uint32_t uid = 0;
    bool video = false;
    uint32_t seq = 0;
    uint32_t frame = 0;
    uint32_t index = 0;  // the record's place in its frame (audio: 0)
    uint32_t count = 1;  // records of the frame (audio: 1)
    uint64_t captureUs = 0;
    uint64_t arrivalUs = 0;
};

// Shared by the engines a program makes (one per call) and the program.
struct SyntheticMediaLog {
    // Every record read back, on the engine thread.
    std::function<void(const SyntheticDelivery&)> onDelivered;
    // Records handed to the call manager; any thread reads them.
    std::atomic<uint64_t> audioSent{0};
    std::atomic<uint64_t> videoFramesSent{0};
    // Received records whose payload was not ours (or not decrypted).
    std::atomic<uint64_t> unreadable{0};
    // Set by the program to stop sending; the engine answers with `holding`
    // on its next tick, after which the sent counts are final.
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
};

class SyntheticMediaEngine final : public MediaEngine {
public:
    static constexpr uint64_t kAudioPeriodUs = 20000;
    static constexpr uint64_t kVideoFramesPerSecond = 15;
    static constexpr size_t kAudioPayloadBytes = 80;
    static constexpr size_t kMaxVideoRecordBytes = 1000;
    // Frame number (u32) and capture time (u64), little-endian, first in
    // every payload.
    static constexpr size_t kHeaderBytes = 12;
    static constexpr uint8_t kAudioSourceFlag = 1;
    // Kind 0 marks the first frame of each second, 2 the others.
    static constexpr uint8_t kKeyFrameKind = 0;
    static constexpr uint8_t kDeltaFrameKind = 2;

    SyntheticMediaEngine(CallContext& call, SyntheticMediaLog& log, bool video);
    ~SyntheticMediaEngine() override;

    // Received media, from the call's receive chains; the chain's record is
    // left as it came.
    int onAudioPacket(audio_packet_t& packet) override;
    int onVideoPacket(video_packet_t& packet) override;

    int onVideoRtcp(uint32_t, const std::string&) override { return 0; }
    int startRender(uint32_t) override { return 0; }
    int setAudioCodecConfig(const AudioCodecConfig&) override { return 0; }
    int setVideoEncoderConfig(const VideoEncoderConfig&) override { return 0; }
    int setVideoEngineOption(int) override { return 0; }
    int getVideoEngineValue(int& value) override {
        value = 0;
        return 0;
    }
    int switchVideoStream(uint32_t, int) override { return 0; }
    int setVideoMinDelay(uint32_t, int) override { return 0; }
    int getPerfCounters(uint32_t*) override { return -7; }

    // The records, as the engine builds and reads them.
    static audio_packet_t makeAudioRecord(uint32_t frame, uint16_t seq, uint64_t nowMs, uint64_t captureUs);
    // Bytes of video frame `frame`: larger on the first frame of a second.
    static size_t videoFrameBytes(uint32_t frame);
    // The frame's records, their payloads `bytes` long together, numbered
    // from `firstSeq`.
    static std::vector<video_packet_t> makeVideoRecords(uint32_t frame, size_t bytes, uint16_t firstSeq,
                                                        uint64_t nowMs, uint64_t captureUs);
    // False when the payload is too short to be ours.
    static bool readDelivery(const audio_packet_t& packet, uint64_t arrivalUs, SyntheticDelivery& out);
    static bool readDelivery(const video_packet_t& packet, uint64_t arrivalUs, SyntheticDelivery& out);

    static uint64_t monotonicUs();

private:
    void tick();
    void sendAudio(uint32_t frame, uint64_t captureUs);
    void sendVideo(uint32_t frame, uint64_t captureUs);

    CallContext& call_;
    SyntheticMediaLog& log_;
    const bool video_;
    std::unique_ptr<commons::timer> timer_;
    // CLOCK_MONOTONIC of audio and video frame 0; 0 until the first link.
    uint64_t startUs_ = 0;
    uint32_t nextAudioFrame_ = 0;
    uint32_t nextVideoFrame_ = 0;
    uint16_t audioSeq_ = 0;
    uint16_t videoSeq_ = 0;
};

}  // namespace orvex::rtc
