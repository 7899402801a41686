/*
 * Writes and reads the bodies of the engine commands. Each marshall calls the packet version first
 * and then pushes its fields; the matching unmarshall does the same and pops the same types in the
 * same order. No field names or tags are written here, so a change of order or width in one of the
 * pair makes the other read every later field from the wrong place. Commands without fields have
 * no code here.
 */
#include "engine_commands.h"

namespace orvex::rtc::protocol {

using commons::packer;
using commons::unpacker;

void CmdStartService::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(configDirectory).push_string(dataDirectory).push_string(pluginDirectory);
}

void CmdStartService::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    configDirectory = u.pop_string();
    dataDirectory = u.pop_string();
    pluginDirectory = u.pop_string();
}

void CmdJoinChannel::marshall(packer& p) {
    packet::marshall(p);
    // uid follows three strings, so its offset varies with their lengths and it can only be
    // reached by popping them first.
    p.push_uint64(startTimeMs).push_string(channelKey).push_string(channelName).push_string(info).push_uint32(uid);
}

void CmdJoinChannel::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    startTimeMs = u.pop_uint64();
    channelKey = u.pop_string();
    channelName = u.pop_string();
    info = u.pop_string();
    uid = u.pop_uint32();
}

void CmdSetParameters::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(parameters);
}

void CmdSetParameters::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    parameters = u.pop_string();
}

void CmdGetParameters::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(request);
}

void CmdGetParameters::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    request = u.pop_string();
}

void CmdEchoTest::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint8(start);
}

void CmdEchoTest::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    start = u.pop_uint8();
}

void CmdCallRate::marshall(packer& p) {
    packet::marshall(p);
    // The wire carries rating as unsigned: -1 goes out as 0xFFFFFFFF.
    p.push_string(callId).push_uint32(static_cast<uint32_t>(rating)).push_string(description);
}

void CmdCallRate::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    callId = u.pop_string();
    // The cast back restores the sign, 0xFFFFFFFF becoming -1 again.
    rating = static_cast<int32_t>(u.pop_uint32());
    description = u.pop_string();
}

void CmdSetProfile::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(profile).push_uint8(merge);
}

void CmdSetProfile::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    profile = u.pop_string();
    merge = u.pop_uint8();
}

void CmdNetworkInfo::marshall(packer& p) {
    packet::marshall(p);
    p.push_string(info.ipv4).push_string(info.gateway_ipv4).push_string(info.ipv6).push_string(info.gateway_ipv6);
    p.push(info.ipv6_addresses).push(info.dns_servers);
    // The signed fields travel by bit pattern: an rssi of -60 is pushed as 4294967236 and read
    // back as -60.
    p.push_uint32(static_cast<uint32_t>(info.type)).push_uint32(static_cast<uint32_t>(info.subtype));
    p.push_uint32(static_cast<uint32_t>(info.level)).push_uint32(static_cast<uint32_t>(info.rssi));
    p.push_uint32(static_cast<uint32_t>(info.asu));
    p.push_string(info.ssid).push_string(info.bssid);
}

void CmdNetworkInfo::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    info.ipv4 = u.pop_string();
    info.gateway_ipv4 = u.pop_string();
    info.ipv6 = u.pop_string();
    info.gateway_ipv6 = u.pop_string();
    // Both lists have to be consumed here, before type; the chained pops run left to right,
    // addresses first.
    u.pop(info.ipv6_addresses).pop(info.dns_servers);
    info.type = static_cast<int32_t>(u.pop_uint32());
    info.subtype = static_cast<int32_t>(u.pop_uint32());
    info.level = static_cast<int32_t>(u.pop_uint32());
    info.rssi = static_cast<int32_t>(u.pop_uint32());
    info.asu = static_cast<int32_t>(u.pop_uint32());
    info.ssid = u.pop_string();
    info.bssid = u.pop_string();
}

void CmdSetVideoCanvas::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(uid).push_uint32(view).push_uint32(renderMode);
}

void CmdSetVideoCanvas::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    uid = u.pop_uint32();
    view = u.pop_uint32();
    renderMode = u.pop_uint32();
}

void CmdStreamMessage::marshall(packer& p) {
    packet::marshall(p);
    // The 16-bit push must meet a 16-bit pop: a 32-bit pop would swallow the first two bytes of
    // seq.
    p.push_uint16(streamId).push_uint32(seq).push_string(data);
}

void CmdStreamMessage::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    streamId = u.pop_uint16();
    seq = u.pop_uint32();
    data = u.pop_string();
}

void CmdReportMessage::marshall(packer& p) {
    packet::marshall(p);
    // Here the string precedes the number, the reverse of CmdStreamMessage; the pops below follow
    // suit.
    p.push_string(data).push_uint32(type);
}

void CmdReportMessage::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    data = u.pop_string();
    type = u.pop_uint32();
}

void CmdWebAgentVideoStats::marshall(packer& p) {
    packet::marshall(p);
    // The members are packed one by one, not as a memory block, so the layout of the struct does
    // not affect the wire. A member added to it is not sent until it is added in both functions.
    p.push_uint32(stats.uid).push_uint32(stats.value1).push_uint32(stats.value2);
    p.push_uint32(stats.value3).push_uint32(stats.value4);
}

void CmdWebAgentVideoStats::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    stats.uid = u.pop_uint32();
    stats.value1 = u.pop_uint32();
    stats.value2 = u.pop_uint32();
    stats.value3 = u.pop_uint32();
    stats.value4 = u.pop_uint32();
}

}  // namespace orvex::rtc::protocol
