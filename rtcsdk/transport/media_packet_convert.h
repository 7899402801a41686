#pragma once
// Media packets to and from the records the call manager and its filters
// take, one rule for every transport. Receiving fills a fresh record (the
// payload moves out of the packet); sending fills a packet from a record by
// lending it the record's payload, which goes back once the packet was sent.
#include <cstdint>
#include <type_traits>
#include <utility>

#include "broadcast_packets.h"
#include "data_stream_records.h"
#include "media_packets.h"
#include "p2p_packets.h"
#include "zeb_packets.h"

namespace orvex::rtc {

// ---- receiving: receiveTime 0 stands for the SDK clock now ----

// Uid, sequence number, time, payload, receive time and channel of a media
// server's (or an embedded) audio packet; the caller sets the rest.
void makeAudioPacket(protocol::PAudioData_v2& data, audio_packet_t& audio, int32_t channel, uint64_t receiveTime);

audio_packet_t toAudioRecord(protocol::PAudioData_p2p& packet, uint64_t receiveTime, int32_t channel);
// PVideoData3, or a PVideoRexferRes_v3 read the same way.
video_packet_t toVideoRecord(protocol::VideoData3Packet& packet, uint64_t receiveTime, int32_t channel);
video_packet_t toVideoRecord(protocol::PVideoDataHigh& packet, uint64_t receiveTime, int32_t channel);
data_stream_packet_t toStreamRecord(protocol::PStreamMessage& packet, uint64_t receiveTime, int32_t channel);
// The payload is the packed broadcast packet.
rtc_packet_t toBroadcastRecord(protocol::PBroadcastPacket3& packet, uint64_t receiveTime, int32_t channel);
// A retransmitted data-stream message; its tag goes in the sync word.
data_stream_sync_packet_t toRexferredRecord(protocol::PStreamMessageRexferred& packet, uint64_t receiveTime,
                                            int32_t channel);

// ---- sending: cid and uid are the call's; each fill moves the payload in ----

void fillPacket(video_packet_t& record, uint32_t cid, uint32_t uid, protocol::VideoData3Packet& out);
void fillPacket(video_packet_t& record, uint32_t cid, uint32_t uid, protocol::PVideoDataHigh& out);
void fillPacket(data_stream_packet_t& record, uint32_t cid, uint32_t uid, protocol::PStreamMessage& out);
void fillPacket(data_stream_sync_packet_t& record, uint32_t cid, uint32_t uid, protocol::PStreamMessageSync& out);
void fillPacket(rtc_packet_t& record, uint32_t cid, uint32_t uid, protocol::PBroadcastPacket3& out);

namespace detail {
template <class T, class = void>
struct has_payload : std::false_type {};
template <class T>
struct has_payload<T, std::void_t<decltype(std::declval<T&>().payload)>> : std::true_type {};
}  // namespace detail

// Builds a Packet from the record and returns send(packet); the record's
// payload is back in the record afterwards, uncopied.
template <class Packet, class Record, class Send>
auto sendConverted(Record& record, uint32_t cid, uint32_t uid, Send&& send) {
    Packet packet;
    fillPacket(record, cid, uid, packet);
    struct GiveBack {
        Record& record;
        Packet& packet;
        ~GiveBack() {
            if constexpr (detail::has_payload<Packet>::value) record.payload = std::move(packet.payload);
        }
    } giveBack{record, packet};
    return send(packet);
}

}  // namespace orvex::rtc
