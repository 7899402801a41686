#pragma once
// One media packet as it travels through the SDK: created by the bridge for
// each encoded frame, by the transports for each arrival, and read or changed
// by the filters on the way. A record stays on one thread; to cross threads a
// copy is made and the job carrying it holds the only reference.
#include <cstdint>
#include <vector>

#include "orvex_media_engine.h"

namespace orvex::rtc {

class rtc_packet_t {
public:
    rtc_packet_t() = default;
    rtc_packet_t(const rtc_packet_t&) = default;
    rtc_packet_t& operator=(const rtc_packet_t&) = default;
    rtc_packet_t(rtc_packet_t&&) = default;
    rtc_packet_t& operator=(rtc_packet_t&&) = default;
    virtual ~rtc_packet_t() = default;

    uint32_t uid = 0;         // sender; 0 on what the local media engine produced
    uint32_t seq = 0;         // 16 bits of it travel on media packets
    uint32_t length = 0;      // payload length in bytes
    uint64_t ts = 0;          // ms: SDK clock on sent packets, the wire stamp on received ones
    uint64_t receiveTime = 0; // SDK clock ms at arrival; 0 on sent packets
    int32_t channel = -1;     // media-server channel it arrived on; -1 for none
    std::vector<uint8_t> payload;
};

class audio_packet_t : public rtc_packet_t {
public:
    audio_packet_t() = default;
    audio_packet_t(const audio_packet_t&) = default;
    audio_packet_t& operator=(const audio_packet_t&) = default;
    audio_packet_t(audio_packet_t&&) = default;
    audio_packet_t& operator=(audio_packet_t&&) = default;

    uint32_t opaqueWord = 0;     // the audio engine's word for the frame, handed back with it
    uint8_t sourceFlag = 0;      // 1 on audio from a media server, 0 inside a broadcast packet
    uint8_t kindByte = 0;        // the audio engine's byte for the frame, handed back with it
    uint32_t deliveryResult = 0; // the audio engine's answer; 0 while waiting for the audio thread
};

// The bytes of a video packet keep the names of the wire records. The media
// engine's frame description calls them differently: its opaque1/opaque2 are
// kind/streamType, opaque3/opaque4 are info0/info1, codecKind is info2 and
// extraByte is info3; flags is flags. localFlags never reaches the engine.
class video_packet_t : public rtc_packet_t {
public:
    video_packet_t() = default;
    video_packet_t(const video_packet_t&) = default;
    video_packet_t& operator=(const video_packet_t&) = default;
    video_packet_t(video_packet_t&&) = default;
    video_packet_t& operator=(video_packet_t&&) = default;

    uint32_t frameWord = 0;  // low 24 bits only
    uint8_t kind = 0;
    uint8_t streamType = 0;  // 0 high, 1 low, 2 medium
    uint8_t info0 = 0;
    uint8_t info1 = 0;
    uint8_t info2 = 0;       // 3 on a received packet may switch the decoder
    uint8_t flags = 0;       // bit 1 is the peer's packet flag
    uint8_t info3 = 0;       // the decoder switch happens only while it is 0
    uint8_t localFlags = 0;  // bit 0 on a retransmitted packet
};

constexpr uint32_t kFrameWordMask = 0xFFFFFF;

// The video engine's frame description lives in the interface header.
using media::VideoFrameDesc;

// Fills the description fields and the payload of a packet to be sent.
void fill_video_packet(const VideoFrameDesc& desc, video_packet_t& packet);
// The description a received packet is delivered with; it points into the
// packet's payload and is valid while the packet is unchanged.
VideoFrameDesc make_frame_desc(const video_packet_t& packet);

}  // namespace orvex::rtc
