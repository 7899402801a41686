#pragma once
// The create-channel exchange of the channel-lookup protocol, version 4
// (service 0): the request a client sends when it joins and the reply that
// names the channel, the user and the media servers with their tickets.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "packet.h"

namespace orvex::rtc::protocol {

constexpr uint16_t kUlnoService = 0;
constexpr uint16_t kUriCreateChannelV4 = 40;
constexpr uint16_t kUriCreateChannelResV4 = 41;

// A media server of a lookup reply: raw address bytes (4 for IPv4, 16 for
// IPv6, network order), the port in host order and its login ticket.
struct zeb_addr_v4 {
    uint16_t reserved = 0;  // carried, never read
    std::vector<uint8_t> ip;
    uint16_t port = 0;
    std::string ticket;

    void marshall(commons::packer& p);
    void unmarshall(commons::unpacker& u);
};

struct PCreateChannelAndGetAddrs_v4 : commons::packet {
    PCreateChannelAndGetAddrs_v4() : packet(kUlnoService, kUriCreateChannelV4) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint64_t ts = 0;  // wall clock, ms since 1970
    std::string key;  // application id or dynamic channel key
    std::string channel;
    std::string info;
    std::map<std::string, std::string> detail;  // sent empty
    uint32_t uid = 0;                            // 0 asks for a fresh one
};

struct PCreateChannelAndGetAddrs_Res_v4 : commons::packet {
    PCreateChannelAndGetAddrs_Res_v4() : packet(kUlnoService, kUriCreateChannelResV4) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t code = 0;
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint64_t server_ts = 0;  // ms
    std::string text;        // carried, never read
    std::vector<zeb_addr_v4> servers;
    std::map<std::string, std::string> detail;  // "uip", "country"
};

// The client's event code for a server's error code (0 stays 0).
int mapCreateChannelCode(uint32_t serverCode);

}  // namespace orvex::rtc::protocol
