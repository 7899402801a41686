#pragma once
// Records the transports publish on the call context's signals. Their
// packing belongs to the transports.
#include <cstdint>
#include <string>
#include <vector>

#include "bridge_packets.h"
#include "ip_address.h"

namespace orvex::rtc {
class ZebClient;
}

namespace orvex::rtc::signal {

// A media server as a lookup reply names it.
struct ZebServerAddress {
    uint16_t reserved = 0;
    std::string ip;  // dotted IPv4 or IPv6 text
    uint16_t port = 0;
    std::string ticket;  // empty for list replies and configured servers
};

// One lookup reply, rejection or time-out.
struct UlnoEventData {
    uint32_t cid = 0;  // all bits set for list replies, 0 for time-outs
    uint32_t uid = 0;
    const commons::ip::sockaddr_t* server = nullptr;                 // null for time-outs
    const std::vector<commons::ip::sockaddr_t>* timedOut = nullptr;  // time-outs only
    std::vector<ZebServerAddress> servers;
    uint32_t seq = 0;
    uint32_t elapsed = 0;  // ms
    int32_t code = 0;      // 0 success; 101 to 105, 109, 110
    int32_t serverCode = 0;
    std::string wanIp;
};

// A change of one media-server channel's link state.
struct ZebEventData {
    ZebClient* client = nullptr;
    uint32_t loginCount = 0;
    int32_t elapsed = 0;  // ms since join, low 32 bits
    int32_t code = 0;     // 0 logged in, 106 no answer, 107 refused
    int32_t detail = 0;   // the server's result for 107
};

// One link-quality sample of a media-server channel.
struct ZebQosData {
    int32_t rtt = 0;  // raw sample, may be 0 or negative
    int32_t uplinkLoss = 0;
    int32_t downlinkLoss = 0;
};

}  // namespace orvex::rtc::signal

namespace orvex::rtc::protocol {

// Statistics of one link, as the speaker and listener reports carry them.
struct link_stat_t {
    AudioStatItem stat;
    uint16_t bandwidth = 0;
    uint16_t stat0 = 0;
    uint16_t j100 = 0;
    uint16_t j95 = 0;
    uint16_t stat3 = 0;
    uint16_t stat4 = 0;
    std::vector<uint16_t> list;  // not interpreted
    uint8_t lost0 = 0;           // percent; drives the quality level
    uint8_t lost1 = 0;
    uint8_t lost2 = 0;
    uint16_t delayMs = 0;
    uint16_t tail = 0;
};

// The server's statistics about one speaking user.
struct PSpeakerReport {
    static constexpr uint16_t kService = 1;
    static constexpr uint16_t kUri = 21;
    uint32_t cid = 0;
    uint32_t uid = 0;  // the speaker described
    link_stat_t stats;
};

// One record of a presenter report (17 bytes on the wire).
struct PresenterRecord {
    uint16_t first = 0;
    uint16_t values[5] = {};
    uint8_t byte = 0;
    uint16_t second = 0;
    uint16_t third = 0;
};

// Statistics for the bit-rate controller.
struct PPresenterReport {
    static constexpr uint16_t kService = 1;
    static constexpr uint16_t kUri = 102;
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint8_t flag = 0;  // not interpreted
    std::vector<PresenterRecord> records;
};

}  // namespace orvex::rtc::protocol
