/*
 * Writes and reads the fields of the ICE, peer probe and media packets. Each packet's marshall
 * puts the base packet's part first and its own fields after it, and unmarshall takes them back in
 * the same order. That order is the wire format: the two methods of a type must change together,
 * and the remote side with them, or later fields are read from the wrong place.
 */
#include "p2p_packets.h"

namespace orvex::rtc::protocol {

using commons::packer;
using commons::unpacker;

// Nested in the peer lists of p_pong_ice2 and p_join_ice3_reply, so it has no base packet part of
// its own.
void peer_info::marshall(packer& p) {
    p.push_string(peer_id).push_uint32(uid);
}

void peer_info::unmarshall(unpacker& u) {
    peer_id = u.pop_string();
    uid = u.pop_uint32();
}

// Shared by p_quit_ice, p_quit_ice_reply and p_peer_change_addr, so a change here alters all
// three.
void IceIdentityPacket::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(resource).push_string(peer_id).push_uint32(uid);
}

void IceIdentityPacket::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    resource = u.pop_string();
    peer_id = u.pop_string();
    uid = u.pop_uint32();
}

void p_ping_ice2::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(resource).push_string(peer_id).push_uint32(uid).push_uint16(seq);
}

void p_ping_ice2::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    resource = u.pop_string();
    peer_id = u.pop_string();
    uid = u.pop_uint32();
    seq = u.pop_uint16();
}

void p_pong_ice2::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(resource).push_string(peer_id).push_uint32(uid).push_uint16(seq);
    // The list comes last, so everything up to seq is laid out as in p_ping_ice2.
    p.push(peers);
}

void p_pong_ice2::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    resource = u.pop_string();
    peer_id = u.pop_string();
    uid = u.pop_uint32();
    seq = u.pop_uint16();
    u.pop(peers);
}

void p_join_ice3::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(app_id).push_string(resource).push_string(peer_id).push_uint32(uid);
    // The ports must already have gone through networkOrderPort: 4660 (0x1234) is held here as
    // 13330 (0x3412).
    p.push(addresses);
    p.push(opts);
}

void p_join_ice3::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    app_id = u.pop_string();
    resource = u.pop_string();
    peer_id = u.pop_string();
    uid = u.pop_uint32();
    u.pop(addresses);
    u.pop(opts);
}

void p_join_ice3_reply::marshall(packer& p) {
    packet::marshall(p);
    // The remaining fields follow whatever code says, so a refusal has the same layout as a
    // success.
    p.push_uint32(code).push_string(resource).push_string(peer_id).push_uint32(report);
    p.push(public_address);
    p.push(peers);
    p.push(opts);
}

void p_join_ice3_reply::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    code = u.pop_uint32();
    resource = u.pop_string();
    peer_id = u.pop_string();
    report = u.pop_uint32();
    u.pop(public_address);
    u.pop(peers);
    u.pop(opts);
}

void p_stun_request3::marshall(packer& p) {
    packet::marshall(p);
    // Own id before target id, then the uids likewise. Both pairs have matching types, so a swap
    // would compile and ask for the wrong peer.
    p.push_string(resource).push_string(peer_id).push_string(target_peer_id);
    p.push_uint32(uid).push_uint32(target_uid);
    p.push(opts);
}

void p_stun_request3::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    resource = u.pop_string();
    peer_id = u.pop_string();
    target_peer_id = u.pop_string();
    uid = u.pop_uint32();
    target_uid = u.pop_uint32();
    u.pop(opts);
}

void p_start_stun3::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(resource).push_string(peer_id).push_string(stun_id).push_string(remote_peer_id);
    // The address list sits between the strings and the numbers, so a reader has to take it out
    // before it can reach uid.
    p.push(remote_addresses);
    p.push_uint32(uid).push_uint32(remote_uid).push_uint32(rtt);
    p.push(opts);
}

void p_start_stun3::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    resource = u.pop_string();
    peer_id = u.pop_string();
    stun_id = u.pop_string();
    remote_peer_id = u.pop_string();
    u.pop(remote_addresses);
    uid = u.pop_uint32();
    remote_uid = u.pop_uint32();
    rtt = u.pop_uint32();
    u.pop(opts);
}

void PeerProbePacket::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(resource).push_string(from_peer_id).push_string(to_peer_id);
    p.push_uint32(from_uid).push_uint32(to_uid).push_uint64(time);
}

void PeerProbePacket::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    resource = u.pop_string();
    from_peer_id = u.pop_string();
    to_peer_id = u.pop_string();
    from_uid = u.pop_uint32();
    to_uid = u.pop_uint32();
    time = u.pop_uint64();
}

void PAudioData_p2p::marshall(packer& p) {
    packet::marshall(p);
    // push_fields here and pop_fields below must name the same members in the same order.
    p.push_fields(cid, uid, seq, ts, length, info_byte, flags, info_word).push_bytes(payload);
}

void PAudioData_p2p::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    u.pop_fields(cid, uid, seq, ts, length, info_byte, flags, info_word).pop_bytes(payload);
}

void PBroadcastPacket3::marshall(packer& p) {
    packet::marshall(p);
    p.push_fields(cid, uid, seq, ts).push_bytes(payload);
}

void PBroadcastPacket3::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    u.pop_fields(cid, uid, seq, ts).pop_bytes(payload);
}

void PStreamMessage::marshall(packer& p) {
    packet::marshall(p);
    // seq and ts are 32 bits wide here but 16 in PBroadcastPacket3, so the two field lists are not
    // interchangeable.
    p.push_uint32(cid).push_uint32(uid).push_uint16(stream_id).push_uint32(seq).push_uint32(ts).push_bytes(payload);
}

void PStreamMessage::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    stream_id = u.pop_uint16();
    seq = u.pop_uint32();
    ts = u.pop_uint32();
    payload = u.pop_bytes();
}

void PStreamMessageSync::marshall(packer& p) {
    packet::marshall(p);
    // The fields take 4 + 4 + 2 + 4 + 4 + 4 = 22 bytes, which leaves 6 of the packet's 28 for the
    // base part.
    p.push_uint32(cid).push_uint32(uid).push_uint16(stream_id).push_uint32(seq).push_uint32(ts).push_uint32(sync);
}

void PStreamMessageSync::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    stream_id = u.pop_uint16();
    seq = u.pop_uint32();
    ts = u.pop_uint32();
    sync = u.pop_uint32();
}

}  // namespace orvex::rtc::protocol
