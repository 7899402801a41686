#pragma once
// How the call session and the media path reach the media engine. The bridge
// stands in the call's audio and video receive chains through its two filter
// parts; its owner deletes it through this interface.
#include <cstdint>
#include <string>

#include "media_packets.h"
#include "packet_filters.h"

namespace orvex::rtc {

// Audio coding and playout settings; null or -1 leaves a setting as it is.
struct AudioCodecConfig {
    const char* codecName = nullptr;
    int32_t dtx = -1;
    int32_t framesPerPacket = -1;
    int32_t interleavesPerPacket = -1;
    int32_t minPlayoutDelay = -1;  // ms
    int32_t maxPlayoutDelay = -1;  // ms
};

// Video encoder settings; -1 means not set. A profile lookup fills width,
// height, bitrateKbps and frameRate and leaves the others as they were.
struct VideoEncoderConfig {
    int32_t codec = -1;
    int32_t width = -1;
    int32_t height = -1;
    int32_t bitrateKbps = -1;
    int32_t frameRate = -1;
    int32_t fecLevel = -1;
    int32_t autoResize = -1;
};

// Lives on the engine thread: created, configured and deleted there.
class MediaEngine : public AudioPacketFilter, public VideoPacketFilter {
public:
    ~MediaEngine() override = default;

    // Video RTCP from user `uid` for the local video engine.
    virtual int onVideoRtcp(uint32_t uid, const std::string& payload) = 0;
    // A remote user (uid != 0) or the local view (0).
    virtual int startRender(uint32_t uid) = 0;
    virtual int setAudioCodecConfig(const AudioCodecConfig& config) = 0;
    virtual int setVideoEncoderConfig(const VideoEncoderConfig& config) = 0;
    virtual int setVideoEngineOption(int option) = 0;
    virtual int getVideoEngineValue(int& value) = 0;
    // Stream 0 (high), 1 (low) or 2 (medium) of a user.
    virtual int switchVideoStream(uint32_t uid, int streamType) = 0;
    virtual int setVideoMinDelay(uint32_t uid, int delayMs) = 0;
    // The media engine's running performance counters, 33 u32 words
    // (media::kPerformanceCounterWords); -7 without a media engine.
    virtual int getPerfCounters(uint32_t* counters) = 0;
};

}  // namespace orvex::rtc
