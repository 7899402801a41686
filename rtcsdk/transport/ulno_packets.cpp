/*
 * Reads and writes the bodies of the channel-lookup messages and of the address records inside
 * them. Each marshall has an unmarshall that takes the same fields in the same order; nothing on
 * the wire names a field, so a change to one side must be made to the other. The messages let
 * packet handle its own part first and then add their fields, while the address records have no
 * such base and are written bare, as elements of a server list.
 */
#include "ulno_packets.h"

namespace orvex::rtc::protocol {

using commons::packer;
using commons::unpacker;

void zeb_addr_v3::marshall(packer& p) {
    p.push_uint16(reserved);
    p.push_uint32(ip);
    p.push_uint16(port);
    p.push_string(ticket);
}

void zeb_addr_v3::unmarshall(unpacker& u) {
    reserved = u.pop_uint16();
    ip = u.pop_uint32();
    port = u.pop_uint16();
    ticket = u.pop_string();
}

void zeb_addr_v4::marshall(packer& p) {
    p.push_uint16(reserved);
    p.push_bytes(ip);
    p.push_uint16(port);
    p.push_string(ticket);
}

void zeb_addr_v4::unmarshall(unpacker& u) {
    reserved = u.pop_uint16();
    u.pop(ip);
    port = u.pop_uint16();
    ticket = u.pop_string();
}

void ipv4_port_info::marshall(packer& p) {
    p.push_uint32(ip);
    p.push_uint16(port);
}

void ipv4_port_info::unmarshall(unpacker& u) {
    ip = u.pop_uint32();
    port = u.pop_uint16();
}

void CreateChannelRequest::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint64(ts);
    p.push_string(key);
    p.push_string(channel);
    p.push_string(info);
    p.push_map(detail);
    p.push_uint32(uid);
}

void CreateChannelRequest::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    ts = u.pop_uint64();
    key = u.pop_string();
    channel = u.pop_string();
    info = u.pop_string();
    u.pop(detail);
    uid = u.pop_uint32();
}

void GetZebRequest::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(app_id);
}

void GetZebRequest::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    app_id = u.pop_string();
}

void PGetZeb_Res_v1::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(code);
    p.push(servers);
}

void PGetZeb_Res_v1::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    code = u.pop_uint32();
    u.pop(servers);
}

void PGetZeb_Res_v2::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(code);
    p.push(servers);
}

void PGetZeb_Res_v2::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    code = u.pop_uint32();
    u.pop(servers);
}

// Folds the server's codes into the few the client publishes: 9 and 12 both give 110, 10 and 13
// both give 109. A code without a case, such as 6, comes out as 105, so an unknown refusal is
// still an error and can't be taken for the 0 of success.
int mapCreateChannelCode(uint32_t serverCode) {
    switch (serverCode) {
        case 0: return 0;
        case 5:
        case 11: return 101;
        case 7: return 102;
        case 9:
        case 12: return 110;
        case 10:
        case 13: return 109;
        default: return 105;
    }
}

}  // namespace orvex::rtc::protocol
