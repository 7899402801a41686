#pragma once
// The channel-lookup protocol (service 0): the create-channel exchange in
// versions 3 and 4 (the request a client sends when it joins and the reply
// that names the channel, the user and the media servers with their tickets)
// and the media-server list exchange in versions 1 and 2. Also the element
// codecs of the address records the other transports share.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ip_address.h"
#include "packet.h"

namespace orvex::commons {

// An address_info_v2 on the wire: the ip string, then a u16 count and the ports.
template <>
struct codec<address_info_v2> {
    static constexpr size_t min_size = 4;
    static void push(packer& p, const address_info_v2& v) {
        p.push_string(v.ip);
        p.push(v.ports);
    }
    static void pop(unpacker& u, address_info_v2& v) {
        v.ip = u.pop_string();
        u.pop(v.ports);
    }
};

}  // namespace orvex::commons

namespace orvex::rtc::protocol {

constexpr uint16_t kUlnoService = 0;
constexpr uint16_t kUriGetZebV1 = 28;
constexpr uint16_t kUriGetZebResV1 = 29;
constexpr uint16_t kUriCreateChannelV3 = 36;
constexpr uint16_t kUriCreateChannelResV3 = 37;
constexpr uint16_t kUriGetZebV2 = 38;
constexpr uint16_t kUriGetZebResV2 = 39;
constexpr uint16_t kUriCreateChannelV4 = 40;
constexpr uint16_t kUriCreateChannelResV4 = 41;

// A media server of a version-3 lookup reply. ip holds the four octets in
// wire order (the first octet of the dotted form in the lowest byte), as
// sockaddr_v4_t::addr does; the port is in host order.
struct zeb_addr_v3 {
    uint16_t reserved = 0;  // carried, never read
    uint32_t ip = 0;
    uint16_t port = 0;
    std::string ticket;

    void marshall(commons::packer& p);
    void unmarshall(commons::unpacker& u);
};

// A media server of a version-4 lookup reply: raw address bytes (4 for IPv4,
// 16 for IPv6, network order), the port in host order and its login ticket.
struct zeb_addr_v4 {
    uint16_t reserved = 0;  // carried, never read
    std::vector<uint8_t> ip;
    uint16_t port = 0;
    std::string ticket;

    void marshall(commons::packer& p);
    void unmarshall(commons::unpacker& u);
};

// An IPv4 address and port, 6 bytes: ip as in zeb_addr_v3. In lookup replies
// the port is in host order; the listener reports put it in network order.
struct ipv4_port_info {
    uint32_t ip = 0;
    uint16_t port = 0;

    void marshall(commons::packer& p);
    void unmarshall(commons::unpacker& u);
};

// The create-channel request; versions 3 and 4 differ only in their uri.
struct CreateChannelRequest : commons::packet {
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint64_t ts = 0;  // wall clock, ms since 1970
    std::string key;  // application id or dynamic channel key
    std::string channel;
    std::string info;
    std::map<std::string, std::string> detail;  // sent empty
    uint32_t uid = 0;                            // 0 asks for a fresh one

protected:
    explicit CreateChannelRequest(uint16_t uri) : packet(kUlnoService, uri) {}
};

struct PCreateChannelAndGetAddrs_v3 : CreateChannelRequest {
    PCreateChannelAndGetAddrs_v3() : CreateChannelRequest(kUriCreateChannelV3) {}
};

struct PCreateChannelAndGetAddrs_v4 : CreateChannelRequest {
    PCreateChannelAndGetAddrs_v4() : CreateChannelRequest(kUriCreateChannelV4) {}
};

// The create-channel reply; the versions differ in their server records.
template <class Server>
struct CreateChannelReply : commons::packet {
    void marshall(commons::packer& p) override {
        packet::marshall(p);
        p.push_uint32(code).push_uint32(cid).push_uint32(uid).push_uint64(server_ts);
        p.push_string(text);
        p.push(servers);
        p.push(detail);
    }
    void unmarshall(commons::unpacker& u) override {
        packet::unmarshall(u);
        code = u.pop_uint32();
        cid = u.pop_uint32();
        uid = u.pop_uint32();
        server_ts = u.pop_uint64();
        text = u.pop_string();
        u.pop(servers);
        u.pop(detail);
    }

    uint32_t code = 0;
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint64_t server_ts = 0;  // ms
    std::string text;        // carried, never read
    std::vector<Server> servers;
    std::map<std::string, std::string> detail;  // "uip", "country"

protected:
    explicit CreateChannelReply(uint16_t uri) : packet(kUlnoService, uri) {}
};

struct PCreateChannelAndGetAddrs_Res_v3 : CreateChannelReply<zeb_addr_v3> {
    PCreateChannelAndGetAddrs_Res_v3() : CreateChannelReply(kUriCreateChannelResV3) {}
};

struct PCreateChannelAndGetAddrs_Res_v4 : CreateChannelReply<zeb_addr_v4> {
    PCreateChannelAndGetAddrs_Res_v4() : CreateChannelReply(kUriCreateChannelResV4) {}
};

// The media-server list request; versions 1 and 2 differ only in their uri.
struct GetZebRequest : commons::packet {
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string app_id;

protected:
    explicit GetZebRequest(uint16_t uri) : packet(kUlnoService, uri) {}
};

struct PGetZeb_v1 : GetZebRequest {
    PGetZeb_v1() : GetZebRequest(kUriGetZebV1) {}
};

struct PGetZeb_v2 : GetZebRequest {
    PGetZeb_v2() : GetZebRequest(kUriGetZebV2) {}
};

struct PGetZeb_Res_v1 : commons::packet {
    PGetZeb_Res_v1() : packet(kUlnoService, kUriGetZebResV1) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t code = 0;
    std::vector<ipv4_port_info> servers;
};

struct PGetZeb_Res_v2 : commons::packet {
    PGetZeb_Res_v2() : packet(kUlnoService, kUriGetZebResV2) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t code = 0;
    std::vector<commons::address_info_v2> servers;  // ports in host order
};

// The client's event code for a server's error code (0 stays 0).
int mapCreateChannelCode(uint32_t serverCode);

}  // namespace orvex::rtc::protocol
