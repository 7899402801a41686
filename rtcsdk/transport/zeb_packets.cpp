/*
 * Turns media-server packets into bytes and back. A marshall writes the service and uri header and
 * then the body in a fixed order, and its unmarshall pops the same widths in the same order;
 * nothing on the wire names a field, so both sides have to change together. Records held in
 * containers go through the codecs at the top. The readers return no result: a body that ends
 * early shows only in the unpacker's state, so the caller checks that before it uses the fields.
 */
#include "zeb_packets.h"

namespace orvex::commons {

using rtc::protocol::link_stat_t;
using rtc::protocol::PresenterRecord;

// The length is fixed at 2 + 5 * 2 + 1 + 2 + 2 = 17 bytes, which is min_size, so a new field has
// to change push, pop and min_size together.
void codec<PresenterRecord>::push(packer& p, const PresenterRecord& r) {
    p.push_uint16(r.first);
    for (uint16_t v : r.values) p.push_uint16(v);
    p.push_uint8(r.byte).push_uint16(r.second).push_uint16(r.third);
}

void codec<PresenterRecord>::pop(unpacker& u, PresenterRecord& r) {
    r.first = u.pop_uint16();
    for (uint16_t& v : r.values) v = u.pop_uint16();
    r.byte = u.pop_uint8();
    r.second = u.pop_uint16();
    r.third = u.pop_uint16();
}

// The fields written here around the list take 12 + 3 + 4 = 19 bytes. The list varies in length,
// so the loss bytes, delayMs and tail are found only by reading it through first.
void codec<link_stat_t>::push(packer& p, const link_stat_t& s) {
    rtc::protocol::pack_audio_stat_item(p, s.stat);
    p.push_uint16(s.bandwidth).push_uint16(s.stat0).push_uint16(s.j100).push_uint16(s.j95);
    p.push_uint16(s.stat3).push_uint16(s.stat4);
    p.push(s.list);
    p.push_uint8(s.lost0).push_uint8(s.lost1).push_uint8(s.lost2);
    p.push_uint16(s.delayMs).push_uint16(s.tail);
}

void codec<link_stat_t>::pop(unpacker& u, link_stat_t& s) {
    rtc::protocol::unpack_audio_stat_item(u, s.stat);
    s.bandwidth = u.pop_uint16();
    s.stat0 = u.pop_uint16();
    s.j100 = u.pop_uint16();
    s.j95 = u.pop_uint16();
    s.stat3 = u.pop_uint16();
    s.stat4 = u.pop_uint16();
    u.pop(s.list);
    s.lost0 = u.pop_uint8();
    s.lost1 = u.pop_uint8();
    s.lost2 = u.pop_uint8();
    s.delayMs = u.pop_uint16();
    s.tail = u.pop_uint16();
}

}  // namespace orvex::commons

namespace orvex::rtc::protocol {

using commons::packer;
using commons::unpacker;

void marshall_speaker_report(packer& p, const PSpeakerReport& report) {
    p.push_uint16(PSpeakerReport::kService).push_uint16(PSpeakerReport::kUri);
    p.push_uint32(report.cid).push_uint32(report.uid).push(report.stats);
}

// The two header words are popped only to reach cid. They are not compared with kService and kUri,
// so the caller must already have picked this reader by uri.
void unmarshall_speaker_report(unpacker& u, PSpeakerReport& report) {
    u.pop_uint16();
    u.pop_uint16();
    report.cid = u.pop_uint32();
    report.uid = u.pop_uint32();
    u.pop(report.stats);
}

void marshall_presenter_report(packer& p, const PPresenterReport& report) {
    p.push_uint16(PPresenterReport::kService).push_uint16(PPresenterReport::kUri);
    p.push_uint32(report.cid).push_uint32(report.uid).push_uint8(report.flag).push(report.records);
}

void unmarshall_presenter_report(unpacker& u, PPresenterReport& report) {
    u.pop_uint16();
    u.pop_uint16();
    report.cid = u.pop_uint32();
    report.uid = u.pop_uint32();
    report.flag = u.pop_uint8();
    u.pop(report.records);
}

void PLoginZeb_v5::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(cid).push_uint32(uid).push_uint32(proto).push_uint64(ts);
    p.push(properties);
    p.push_string(ticket);
}

void PLoginZeb_v5::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    proto = u.pop_uint32();
    ts = u.pop_uint64();
    u.pop(properties);
    ticket = u.pop_string();
}

void PPong1_v3::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(cid).push_uint32(uid).push_uint16(seq);
    p.push_uint32(client_tx).push_uint32(server_rx).push_uint32(server_tx);
    p.push_uint64(send_time).push_uint64(server_time);
    p.push(delays);
}

void PPong1_v3::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    seq = u.pop_uint16();
    client_tx = u.pop_uint32();
    server_rx = u.pop_uint32();
    server_tx = u.pop_uint32();
    send_time = u.pop_uint64();
    server_time = u.pop_uint64();
    u.pop(delays);
}

// One body serves the audio and video requests; only the uri set by the constructor differs. The
// set drops duplicates and sorts by plain number, so 65534, 65535 and 0 around a wrap are held as
// 0, 65534, 65535.
void RexferRequest::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(cid).push_uint32(uid).push_uint32(source_uid).push(seqs);
}

void RexferRequest::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    source_uid = u.pop_uint32();
    u.pop(seqs);
}

// size goes out as the sender set it and is not computed from the payload: 100 payload bytes need
// size 107.
void PAudioRexferRes_v2::marshall(packer& p) {
    packet::marshall(p);
    p.push_fields(cid, uid, seq, ts, size, info_byte, info_word).push_bytes(payload);
}

void PAudioRexferRes_v2::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    u.pop_fields(cid, uid, seq, ts, size, info_byte, info_word).pop_bytes(payload);
}

// 28 bytes of fixed fields precede the payload. The reserved ones are written and read too,
// because leaving them out would shift the start of the payload.
void VideoData3Packet::marshall(packer& p) {
    packet::marshall(p);
    p.push_fields(cid, uid, seq, ts, frame, info0, info1, type, info2, flags, info3, reserved16, reserved32);
    p.push_bytes(payload);
}

void VideoData3Packet::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    u.pop_fields(cid, uid, seq, ts, frame, info0, info1, type, info2, flags, info3, reserved16, reserved32);
    u.pop_bytes(payload);
}

void PVideoData::marshall(packer& p) {
    packet::marshall(p);
    p.push_fields(cid, uid, seq, ts).push_bytes(payload);
}

void PVideoData::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    u.pop_fields(cid, uid, seq, ts).pop_bytes(payload);
}

// frame and flags follow the payload, so a reader reaches them only after taking the whole
// payload, unlike VideoData3Packet, where they come first.
void VideoFramePacket::marshall(packer& p) {
    packet::marshall(p);
    p.push_fields(cid, uid, seq, ts).push_bytes(payload).push_fields(frame, flags);
}

void VideoFramePacket::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    u.pop_fields(cid, uid, seq, ts).pop_bytes(payload);
    u.pop_fields(frame, flags);
}

void PBroadcastPacket::marshall(packer& p) {
    packet::marshall(p);
    p.push_fields(cid, uid).push_bytes(payload);
}

void PBroadcastPacket::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    u.pop_fields(cid, uid).pop_bytes(payload);
}

void PUserReport::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(cid).push_uint32(uid).push_bytes(payload);
}

void PUserReport::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    payload = u.pop_bytes();
}

// Only payload is filled here; cid and uid stay as they are, for the caller to set.
bool PUserReport::wrap(commons::packet& report) {
    packer p;
    report.pack(p);
    if (p.failed()) {
        // Clearing keeps a reused packet from carrying the bytes of an earlier report.
        payload.clear();
        return false;
    }
    // The bytes are copied because the packer is local and ends with this call.
    payload.assign(p.data(), p.data() + p.length());
    return true;
}

void PStreamMessageRexferred::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(cid).push_uint32(uid).push_uint16(stream_id).push_uint32(seq).push_uint32(ts);
    p.push_bytes(payload).push_uint32(tag);
}

void PStreamMessageRexferred::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    stream_id = u.pop_uint16();
    seq = u.pop_uint32();
    ts = u.pop_uint32();
    payload = u.pop_bytes();
    tag = u.pop_uint32();
}

// request_time comes after the variable list: three missing messages make 26 + 4 * 3 = 38 bytes.
// Its value comes back as the tag of PStreamMessageRexferred.
void PStreamMessageNak::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(cid).push_uint32(uid).push_uint32(peer_uid).push_uint16(stream_id);
    p.push(seqs);
    p.push_uint32(request_time);
}

void PStreamMessageNak::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    peer_uid = u.pop_uint32();
    stream_id = u.pop_uint16();
    u.pop(seqs);
    request_time = u.pop_uint32();
}

// With two servers, 20 + 6 * 2 = 32 bytes come before the statistics, which go through the
// link_stat_t codec above.
void ListenerReport::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(cid).push_uint32(uid).push_uint32(peer_uid);
    p.push(servers);
    p.push(stat);
}

void ListenerReport::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    peer_uid = u.pop_uint32();
    u.pop(servers);
    u.pop(stat);
}

ipv4_port_info reportServerItem(const commons::ip::sockaddr_t& server) {
    ipv4_port_info item;
    const uint16_t family = server.family();
    if (family != commons::ip::kFamilyIPv4 && family != commons::ip::kFamilyIPv6) return item;
    const uint8_t* b = server.bytes;
    // Both are read as little-endian words, so the wire carries the stored
    // bytes as they are: the address octets, then the port big-endian.
    item.ip = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    item.port = uint16_t(b[2] | b[3] << 8);
    return item;
}

}  // namespace orvex::rtc::protocol
