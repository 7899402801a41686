#pragma once
// What the bridge sends on from the media engine: the per-peer audio report,
// the video RTCP broadcast, and the periodic video statistics record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packet.h"

namespace orvex::rtc::protocol {

constexpr uint32_t kNoRange = 0xFFFFFFFF;

// 16 bytes on the wire, also the head of the media-server report packets.
struct AudioStatItem {
    uint32_t rangeStart = 0;  // start of a counter range; kNoRange for none
    uint16_t rangeLength = 0;        // end minus start, 16-bit; 0 without a range
    uint16_t ageMs = 0;
    uint64_t timeMs = 0;             // wall clock at capture minus ageMs
};

commons::packer& pack_audio_stat_item(commons::packer& p, const AudioStatItem& item);
commons::unpacker& unpack_audio_stat_item(commons::unpacker& u, AudioStatItem& item);

// Receive-side audio statistics of one remote user (42 bytes packed).
class PAudioReport_v4 : public commons::packet {
public:
    static constexpr uint16_t kService = 1;
    static constexpr uint16_t kUri = 35;
    PAudioReport_v4() : packet(kService, kUri) {}

    void unmarshall(commons::unpacker& u) override;
    void marshall(commons::packer& p) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t peerUid = 0;
    AudioStatItem stat;
    uint16_t rtt = 0;
    uint16_t jitter = 0;
    uint16_t frameLost = 0;
    uint16_t maxLost = 0;
};

// The media engine's jitter statistics record: 36 bytes, of which the report
// reads a few little-endian words. A word of 0 at offset 4 means no report.
constexpr size_t kJitterRecordSize = 36;
bool jitter_record_reportable(const uint8_t (&record)[kJitterRecordSize]);

// The peer's part of a report from a jitter record: peerUid, the stat item
// (timeMs = wallMs - ageMs), rtt = engine delay + minRttMs / 2 + relayDelayMs
// in 16-bit arithmetic, jitter, frameLost and maxLost. cid and uid stay.
void fill_audio_report(const uint8_t (&record)[kJitterRecordSize], uint32_t peerUid, uint64_t wallMs,
                       uint16_t minRttMs, uint16_t relayDelayMs, PAudioReport_v4& report);

namespace broadcast {

// An opaque video RTCP payload for every receiver (targetUid 0) or one user.
class PVideoRtcp : public commons::packet {
public:
    static constexpr uint16_t kService = 3;
    static constexpr uint16_t kUri = 0;
    PVideoRtcp() : packet(kService, kUri) {}

    void unmarshall(commons::unpacker& u) override;
    void marshall(commons::packer& p) override;

    uint32_t targetUid = 0;
    std::string payload;
};

}  // namespace broadcast

// Header, targetUid and the payload's u16 length take 12 of the 65535 bytes
// a packet may have.
constexpr size_t kMaxVideoRtcpPayload = commons::kMaxPacketSize - 12;
constexpr int kRtcpPayloadTooLong = -2;

// Packs a PVideoRtcp into `out` and returns the payload length. A payload the
// packet's length cannot describe is refused with kRtcpPayloadTooLong, logged,
// and `out` is left as it was.
int pack_video_rtcp(uint32_t targetUid, const void* data, size_t length, std::string& out);

}  // namespace orvex::rtc::protocol

namespace orvex::rtc {

// One remote user's part of the periodic video statistics.
struct RemoteVideoStatEntry {
    uint32_t uid = 0;
    uint32_t valueA = 0;
    uint32_t bitrate = 0;  // kbit/s received
    uint32_t rateA = 0;    // frames per second received
    uint32_t rateB = 0;
    uint16_t shortA = 0;
    uint16_t shortB = 0;
    uint32_t valueB = 0;
    uint32_t rawBytes = 0;
    uint32_t flag = 0;     // 0 or 1 from the engine; the engine thread adds 2 for the packet flag
    uint32_t valueC = 0;
    uint32_t valueD = 0;
    uint32_t entryInterval = 0;
    uint16_t entryTimes[6] = {};

    // Names the call session's consumers use for the same values.
    uint32_t receivedBitrate() const { return bitrate; }
    uint32_t receivedFrameRate() const { return rateA; }
    int32_t linkSample() const { return static_cast<int32_t>(valueA); }
    uint16_t height() const { return shortA; }
    uint16_t width() const { return shortB; }
    uint32_t frameRate() const { return rateA; }
    uint32_t lost() const { return valueB; }
    uint32_t rtt() const { return valueC; }
    uint32_t packetRate() const { return rateB; }
};

// The periodic video statistics the bridge emits on the engine thread.
struct PVideoStats {
    uint16_t localShortA = 0;
    uint16_t localShortB = 0;
    uint32_t localValueH = 0;
    uint32_t localBitrateA = 0;  // kbit/s sent
    uint32_t localRateA = 0;     // frames per second sent
    uint32_t localValueA = 0;
    uint32_t localRateC = 0;
    uint16_t localShortC = 0;
    uint16_t localShortD = 0;
    uint32_t localValueI = 0;
    uint32_t localBitrateB = 0;
    uint32_t localRateB = 0;
    uint32_t localValueJ = 0;
    uint32_t localRateD = 0;
    uint32_t localValueB = 0;
    uint32_t localValueC = 0;
    uint32_t localValueD = 0;
    uint32_t localValueE = 0;
    uint32_t localValueF = 0;
    uint32_t localValueG = 0;
    uint16_t localInterval = 0;
    uint16_t localTimes[8] = {};
    std::vector<RemoteVideoStatEntry> remoteEntries;

    // Names the call session's consumers use for the same values.
    uint32_t sentBitrate() const { return localBitrateA; }
    uint32_t sentFrameRate() const { return localRateA; }
    uint16_t height() const { return localShortA; }
    uint16_t width() const { return localShortB; }
    uint32_t bitrate() const { return localBitrateA; }
    uint32_t frameRate() const { return localRateA; }
    uint32_t qp() const { return localValueA; }
    uint32_t rtt() const { return localValueB; }
    uint32_t lost() const { return localValueC; }
    uint32_t bwe() const { return localValueD; }
    uint32_t fec() const { return localValueE; }
};

}  // namespace orvex::rtc
