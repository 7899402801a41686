/*
 * Translates between the media engine's frame description and the SDK's video packet, copying the
 * payload on the way in and only pointing at it on the way out.
 */
#include "media_packets.h"

namespace orvex::rtc {

void fill_video_packet(const VideoFrameDesc& desc, video_packet_t& packet) {
    packet.frameWord = desc.frameWord & kFrameWordMask;
    packet.info0 = desc.byteA;
    packet.info1 = desc.byteB;
    packet.info2 = static_cast<uint8_t>(desc.valueC);
    packet.kind = static_cast<uint8_t>(desc.valueD);
    packet.streamType = static_cast<uint8_t>(desc.valueE);
    packet.flags = static_cast<uint8_t>(desc.valueF);
    packet.info3 = static_cast<uint8_t>(desc.valueG);
    // Only the low 16 bits of the length count: 0x10005 copies 5 bytes. Null data forces size 0,
    // so the assign below gets an empty range.
    const uint32_t size = desc.data ? (desc.length & 0xFFFF) : 0;
    packet.payload.assign(desc.data, desc.data + size);
}

VideoFrameDesc make_frame_desc(const video_packet_t& packet) {
    VideoFrameDesc desc;
    desc.data = packet.payload.empty() ? nullptr : packet.payload.data();
    desc.length = static_cast<uint32_t>(packet.payload.size());
    desc.frameWord = packet.frameWord;
    desc.byteA = packet.info0;
    desc.byteB = packet.info1;
    desc.valueC = packet.info2;
    desc.valueD = packet.kind;
    desc.valueE = packet.streamType;
    desc.valueF = packet.flags;
    return desc;
}

}  // namespace orvex::rtc
