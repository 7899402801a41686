/*
 * Converts between wire packets and the records used inside the SDK. The receiving side builds a
 * record from a packet through fillCommon() plus the fields of that type; the sending side, the
 * fillPacket() overloads, writes a record into a packet with the cid and uid given by the caller.
 * Payloads are moved, not copied, so the source of a conversion gives up its data. The two
 * directions are not exact mirrors: some fields are narrowed, masked or folded into flag bits.
 */
#include "media_packet_convert.h"

#include "clock.h"

namespace orvex::rtc {

namespace {

constexpr uint8_t kHighInfo2 = 0x08;     // info2 is 1 (else 3)
constexpr uint8_t kHighKind2 = 0x10;     // kind 2
constexpr uint8_t kHighStream3 = 0x20;   // stream type 3, sent only
constexpr uint8_t kHighKind0 = 0x80;     // kind 0; wins over kHighKind2
constexpr uint8_t kNeverSentFlag = 0x02; // the peer's packet flag stays local

// Works for any packet with uid, seq, ts and payload, and for any record that derives from
// rtc_packet_t.
template <class Packet>
void fillCommon(Packet& packet, uint64_t receiveTime, int32_t channel, rtc_packet_t& record) {
    record.uid = packet.uid;
    record.seq = packet.seq;
    record.ts = packet.ts;
    // Must come before the move below, which leaves the packet's payload without its contents;
    // read afterwards, the length would no longer be reliable.
    record.length = uint32_t(packet.payload.size());
    record.payload = std::move(packet.payload);
    // A receive time of 0 means the caller has none, and the current tick is used instead.
    record.receiveTime = receiveTime ? receiveTime : commons::tick_ms();
    record.channel = channel;
}

}  // namespace

// Fills the caller's record in place and sets the common fields only; the audio fields set by
// toAudioRecord() keep what they held.
void makeAudioPacket(protocol::PAudioData_v2& data, audio_packet_t& audio, int32_t channel, uint64_t receiveTime) {
    fillCommon(data, receiveTime, channel, audio);
}

audio_packet_t toAudioRecord(protocol::PAudioData_p2p& packet, uint64_t receiveTime, int32_t channel) {
    audio_packet_t audio;
    fillCommon(packet, receiveTime, channel, audio);
    audio.opaqueWord = packet.info_word;
    audio.kindByte = packet.info_byte;
    // Only the lowest bit counts: flags 0x03 give 1 and 0x02 gives 0.
    audio.sourceFlag = packet.flags & 1;
    return audio;
}

video_packet_t toVideoRecord(protocol::VideoData3Packet& packet, uint64_t receiveTime, int32_t channel) {
    video_packet_t video;
    fillCommon(packet, receiveTime, channel, video);
    video.frameWord = packet.frame;
    // One byte carries both values, kind in the high half and stream type in the low half: 0x21 is
    // kind 2, stream type 1.
    video.kind = packet.type >> 4;
    video.streamType = packet.type & 0x0F;
    video.info0 = packet.info0;
    video.info1 = packet.info1;
    video.info2 = packet.info2;
    video.flags = packet.flags;
    video.info3 = packet.info3;
    return video;
}

video_packet_t toVideoRecord(protocol::PVideoDataHigh& packet, uint64_t receiveTime, int32_t channel) {
    video_packet_t video;
    fillCommon(packet, receiveTime, channel, video);
    video.frameWord = packet.frame;
    // With neither bit set, kind keeps the record's own initial value. The stream type bit is not
    // read here, so streamType keeps its initial value too.
    if (packet.flags & kHighKind0) video.kind = 0;
    else if (packet.flags & kHighKind2) video.kind = 2;
    video.info2 = (packet.flags & kHighInfo2) ? 1 : 3;
    return video;
}

data_stream_packet_t toStreamRecord(protocol::PStreamMessage& packet, uint64_t receiveTime, int32_t channel) {
    data_stream_packet_t message;
    fillCommon(packet, receiveTime, channel, message);
    message.streamId = packet.stream_id;
    return message;
}

rtc_packet_t toBroadcastRecord(protocol::PBroadcastPacket3& packet, uint64_t receiveTime, int32_t channel) {
    rtc_packet_t record;
    fillCommon(packet, receiveTime, channel, record);
    return record;
}

data_stream_sync_packet_t toRexferredRecord(protocol::PStreamMessageRexferred& packet, uint64_t receiveTime,
                                            int32_t channel) {
    data_stream_sync_packet_t message;
    fillCommon(packet, receiveTime, channel, message);
    message.streamId = packet.stream_id;
    message.sync = packet.tag;
    return message;
}

void fillPacket(video_packet_t& record, uint32_t cid, uint32_t uid, protocol::VideoData3Packet& out) {
    out.cid = cid;
    out.uid = uid;
    // Sequence and time keep their low 16 bits on the wire: 70000 goes out as 4464.
    out.seq = uint16_t(record.seq);
    out.ts = uint16_t(record.ts);
    out.frame = record.frameWord;
    out.info0 = record.info0;
    out.info1 = record.info1;
    // Mirrors the split in toVideoRecord(). Each half has room for 0 to 15, so a kind of 18 would
    // go out as 2.
    out.type = uint8_t(record.kind << 4 | (record.streamType & 0x0F));
    out.info2 = record.info2;
    // Clears one bit and keeps the rest: 0x07 goes out as 0x05.
    out.flags = record.flags & ~kNeverSentFlag;
    out.info3 = record.info3;
    // Zeroed explicitly, so a packet object that is used again carries no old values.
    out.reserved16 = 0;
    out.reserved32 = 0;
    // Empties the record, so a caller that needs the payload again must copy it before this call.
    out.payload = std::move(record.payload);
}

void fillPacket(video_packet_t& record, uint32_t cid, uint32_t uid, protocol::PVideoDataHigh& out) {
    out.cid = cid;
    out.uid = uid;
    out.seq = uint16_t(record.seq);
    out.ts = uint16_t(record.ts);
    out.frame = record.frameWord;
    // This format has one bit for info2, so any value other than 1 is read back as 3. As an
    // example of the whole byte, info2 1, stream type 3 and kind 2 give 0x08 | 0x20 | 0x10 = 0x38.
    uint8_t flags = record.info2 == 1 ? kHighInfo2 : 0;
    if (record.streamType == 3) flags |= kHighStream3;
    if (record.kind == 0) flags |= kHighKind0;
    else if (record.kind == 2) flags |= kHighKind2;
    out.flags = flags;
    out.payload = std::move(record.payload);
}

void fillPacket(data_stream_packet_t& record, uint32_t cid, uint32_t uid, protocol::PStreamMessage& out) {
    out.cid = cid;
    out.uid = uid;
    out.stream_id = record.streamId;
    // Unlike the video and broadcast packets, the sequence is not cut to 16 bits here, and the
    // time keeps 32.
    out.seq = record.seq;
    out.ts = uint32_t(record.ts);
    out.payload = std::move(record.payload);
}

// The one overload that sends no payload: the record keeps its own, and only the sync value goes
// out beside the ids, sequence and time.
void fillPacket(data_stream_sync_packet_t& record, uint32_t cid, uint32_t uid, protocol::PStreamMessageSync& out) {
    out.cid = cid;
    out.uid = uid;
    out.stream_id = record.streamId;
    out.seq = record.seq;
    out.ts = uint32_t(record.ts);
    out.sync = record.sync;
}

void fillPacket(rtc_packet_t& record, uint32_t cid, uint32_t uid, protocol::PBroadcastPacket3& out) {
    out.cid = cid;
    out.uid = uid;
    out.seq = uint16_t(record.seq);
    out.ts = uint16_t(record.ts);
    out.payload = std::move(record.payload);
}

}  // namespace orvex::rtc
