#pragma once
// The link quality of one media-server channel: a smoothed round-trip time
// from the pongs, one loss grading per direction from the audio packet counts
// that client and server exchange in ping and pong, and the grading of the
// server's speaker statistics. Owned by its ZebClient; engine thread only.
#include <cstdint>
#include <list>

#include "transport_records.h"

namespace orvex::rtc {

namespace protocol {
struct PPong1_v3;
}

class ZebClient;

// 0 not graded, 1 excellent .. 5 very bad, 6 down.
enum ZebQualityLevel : int32_t {
    kQualityUnknown = 0,
    kQualityExcellent = 1,
    kQualityGood = 2,
    kQualityPoor = 3,
    kQualityBad = 4,
    kQualityVeryBad = 5,
    kQualityDown = 6,
};

// The word of a quality level; "unknown" outside 0..6.
const char* qualityName(int level);
// The level of a loss percentage.
int32_t qualityFromLoss(int64_t percent);

struct ZebQualitySample {
    int32_t runCount = 0;  // consecutive gradings at this level (4 and 5 as one)
    int32_t level = 0;
    int32_t value = 0;  // the loss figure of the last grading
    uint64_t time = 0;  // SDK clock of the last grading
};

class ZebQos {
public:
    // Fewer packets than this sent in a direction grade nothing.
    static constexpr int32_t kMinGradedPackets = 90;
    static constexpr size_t kMaxRttSamples = 8;
    static constexpr size_t kRttAveraged = 4;

    explicit ZebQos(ZebClient& client) : client(&client) {}
    ZebQos(const ZebQos&) = delete;
    ZebQos& operator=(const ZebQos&) = delete;

    void reset();
    void onPong(const protocol::PPong1_v3& pong);
    // One round-trip sample in ms; above 65535 it counts as 65535.
    void onRtt(int64_t sampleMs);
    void onSpeakerReport(const protocol::PSpeakerReport& report);
    void onPresenterReport(const protocol::PPresenterReport& report);
    // The worse of uplink and downlink; `flag` (may be null) is 1 for the
    // uplink or a tie, 0 for the downlink.
    const ZebQualitySample& worseDirection(int* flag) const;
    static const char* qualityName(int level) { return rtc::qualityName(level); }

    ZebClient* client;
    uint16_t rtt = 0;
    std::list<uint16_t> rttSamples;  // newest first
    uint32_t rxCount = 0;
    uint32_t txCount = 0;
    uint32_t txBase = 0;
    uint32_t serverRxBase = 0;
    uint32_t serverTxBase = 0;
    ZebQualitySample uplink;
    ZebQualitySample downlink;
    ZebQualitySample speaker;
};

}  // namespace orvex::rtc
