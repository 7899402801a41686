#include "ulno_packets.h"

namespace orvex::rtc::protocol {

using commons::packer;
using commons::unpacker;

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

void PCreateChannelAndGetAddrs_v4::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint64(ts);
    p.push_string(key);
    p.push_string(channel);
    p.push_string(info);
    p.push_map(detail);
    p.push_uint32(uid);
}

void PCreateChannelAndGetAddrs_v4::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    ts = u.pop_uint64();
    key = u.pop_string();
    channel = u.pop_string();
    info = u.pop_string();
    u.pop(detail);
    uid = u.pop_uint32();
}

void PCreateChannelAndGetAddrs_Res_v4::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(code);
    p.push_uint32(cid);
    p.push_uint32(uid);
    p.push_uint64(server_ts);
    p.push_string(text);
    p.push_vector(servers);
    p.push_map(detail);
}

void PCreateChannelAndGetAddrs_Res_v4::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    code = u.pop_uint32();
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    server_ts = u.pop_uint64();
    text = u.pop_string();
    u.pop(servers);
    u.pop(detail);
}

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
