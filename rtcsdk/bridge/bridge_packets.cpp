/*
 * Moves the bridge's two packet types to and from their wire form and fills the audio report from
 * the engine's raw jitter record. Each marshall and unmarshall pair must handle the same fields in
 * the same order and widths, since the fields carry no tags. A report is built in steps: the
 * record is tested for being reportable, fill_audio_report sets the peer's part, and the caller
 * supplies cid and uid.
 */
#include "bridge_packets.h"

#include "log.h"

namespace orvex::rtc::protocol {

using commons::packer;
using commons::unpacker;

packer& pack_audio_stat_item(packer& p, const AudioStatItem& item) {
    return p.push_uint32(item.rangeStart).push_uint16(item.rangeLength).push_uint16(item.ageMs).push_uint64(item.timeMs);
}

unpacker& unpack_audio_stat_item(unpacker& u, AudioStatItem& item) {
    item.rangeStart = u.pop_uint32();
    item.rangeLength = u.pop_uint16();
    item.ageMs = u.pop_uint16();
    item.timeMs = u.pop_uint64();
    return u;
}

void PAudioReport_v4::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(cid).push_uint32(uid).push_uint32(peerUid);
    pack_audio_stat_item(p, stat);
    p.push_uint16(rtt).push_uint16(jitter).push_uint16(frameLost).push_uint16(maxLost);
}

void PAudioReport_v4::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    cid = u.pop_uint32();
    uid = u.pop_uint32();
    peerUid = u.pop_uint32();
    unpack_audio_stat_item(u, stat);
    rtt = u.pop_uint16();
    jitter = u.pop_uint16();
    frameLost = u.pop_uint16();
    maxLost = u.pop_uint16();
}

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Bytes are widened to unsigned before shifting, since a top byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

bool jitter_record_reportable(const uint8_t (&record)[kJitterRecordSize]) { return le32(record + 4) != 0; }

void fill_audio_report(const uint8_t (&record)[kJitterRecordSize], uint32_t peerUid, uint64_t wallMs,
                       uint16_t minRttMs, uint16_t relayDelayMs, PAudioReport_v4& report) {
    report.peerUid = peerUid;
    report.stat.rangeStart = le32(record + 12);
    report.stat.rangeLength = report.stat.rangeStart == kNoRange
                                  ? 0
                                  : static_cast<uint16_t>(le16(record + 16) - static_cast<uint16_t>(report.stat.rangeStart));
    report.stat.ageMs = le16(record + 22);
    report.stat.timeMs = wallMs - report.stat.ageMs;
    // The halving is integer division: delay 40, minRttMs 31 and relay delay 10 give 40 + 15 + 10
    // = 65.
    report.rtt = static_cast<uint16_t>(le16(record) + minRttMs / 2 + relayDelayMs);
    report.jitter = le16(record + 4);
    report.frameLost = le16(record + 2);
    report.maxLost = le16(record + 8);
}

namespace broadcast {

void PVideoRtcp::marshall(packer& p) {
    packet::marshall(p);
    p.push_uint32(targetUid).push_string(payload);
}

void PVideoRtcp::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    targetUid = u.pop_uint32();
    payload = u.pop_string();
}

}  // namespace broadcast

int pack_video_rtcp(uint32_t targetUid, const void* data, size_t length, std::string& out) {
    // Null data counts as an empty payload whatever the length, so a packet is still packed and 0
    // returned.
    if (!data) length = 0;
    if (length > kMaxVideoRtcpPayload) {
        commons::log(4, "[che] video rtcp payload too long: %zu bytes", length);
        return kRtcpPayloadTooLong;
    }
    broadcast::PVideoRtcp packet;
    packet.targetUid = targetUid;
    if (length) packet.payload.assign(static_cast<const char*>(data), length);
    packer p;
    packet.pack(p);
    out = p.str();
    return static_cast<int>(length);
}

}  // namespace orvex::rtc::protocol
