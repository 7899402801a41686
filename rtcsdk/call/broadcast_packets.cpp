/*
 * Writes and reads the bodies of the call's broadcast, audio and billing packets. Each packet's
 * pair starts with the base packet's part and then handles its own fields in one fixed order, so a
 * field moved or resized in a marshall must change the same way in its unmarshall.
 */
#include "broadcast_packets.h"

namespace orvex::rtc::protocol {

using commons::packer;
using commons::unpacker;

namespace broadcast {

void PNetOb::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(text);
}

void PNetOb::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    text = u.pop_string();
}

void PPeerState::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(state).push_uint8(networkType).push_uint8(reserved);
}

void PPeerState::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    state = u.pop_uint32();
    networkType = u.pop_uint8();
    reserved = u.pop_uint8();
}

}  // namespace broadcast

void PAudioData_v2::marshall(packer& p) {
    packet::marshall(p);
    p.push_fields(cid, uid, seq, ts, length, codec, audioWord).push_bytes(payload);
}

void PAudioData_v2::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    u.pop_fields(cid, uid, seq, ts, length, codec, audioWord).pop_bytes(payload);
}

void VideoUserRecord::marshall(packer& p) const {
    p.push_uint32(uid).push_uint32(state).push_uint16(width).push_uint16(height).push_uint16(frameRate);
}

void VideoUserRecord::unmarshall(unpacker& u) {
    uid = u.pop_uint32();
    state = u.pop_uint32();
    width = u.pop_uint16();
    height = u.pop_uint16();
    frameRate = u.pop_uint16();
}

void PVideoBilling_v2::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(cid).push_uint32(uid).push_uint32(videoProfile).push_uint32(muteBits);
    // When the count cannot be written the records are left out too, as a reader would have no
    // number to go by.
    if (!commons::detail::push_count(p, users.size())) return;
    for (const auto& user : users) user.marshall(p);
}

void PVideoBilling_v2::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    videoProfile = u.pop_uint32();
    muteBits = u.pop_uint32();
    users.clear();
    const size_t n = u.pop_uint16();
    // Each record takes 14 bytes: a count beyond what is left fails at once.
    if (n > u.remaining() / 14) {
        u.fail();
        return;
    }
    // Reached only with a count that the remaining bytes can hold, which bounds the allocation:
    // with 30 bytes left a count of 2 passes and 3 fails.
    users.resize(n);
    for (auto& user : users) user.unmarshall(u);
}

}  // namespace orvex::rtc::protocol
