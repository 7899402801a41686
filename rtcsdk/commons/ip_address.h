#pragma once
// Socket addresses of the SDK. Families keep the SDK's own numbers (2 IPv4,
// 23 IPv6); the system's AF_INET6 appears only where a socket call is made
// (to_system / from_system).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::commons {

// Addresses are plain values, free to use on any thread; the NAT64 prefix
// below is process-wide and guarded.

// An address as text with its ports; the first port is the one used.
struct address_info_v2 {
    std::string ip;
    std::vector<uint16_t> ports;
};

namespace ip {

constexpr uint16_t kFamilyNone = 0;
constexpr uint16_t kFamilyIPv4 = 2;
constexpr uint16_t kFamilyIPv6 = 23;

struct sockaddr_v4_t {
    uint16_t family;
    uint16_t port;  // network byte order
    uint8_t addr[4];
    uint8_t zero[8];
};

struct sockaddr_v6_t {
    uint16_t family;
    uint16_t port;  // network byte order
    uint32_t flowinfo;
    uint8_t addr[16];
    uint32_t scope_id;
};

// 28 bytes; a zero address is all bytes 0 (family 0).
union sockaddr_t {
    struct {
        uint16_t family;
        uint16_t port;
    } sa;
    sockaddr_v4_t v4;
    sockaddr_v6_t v6;
    uint8_t bytes[28];

    sockaddr_t() : bytes{} {}
    uint16_t family() const { return sa.family; }
    uint16_t host_port() const;
};
static_assert(sizeof(sockaddr_t) == 28, "sockaddr_t keeps the IPv6 form's size");

// Equal when family, port and address match (IPv6 also the flow information).
bool operator==(const sockaddr_t& a, const sockaddr_t& b);
inline bool operator!=(const sockaddr_t& a, const sockaddr_t& b) { return !(a == b); }

// Conversions at the socket calls. to_system returns the length to pass, 0
// for an address of no known family; from_system gives a zero address for a
// family other than AF_INET/AF_INET6.
socklen_t to_system(const sockaddr_t& address, sockaddr_storage& out);
sockaddr_t from_system(const sockaddr* address, socklen_t length);
int to_system_family(uint16_t family);  // 2 -> AF_INET, 23 -> AF_INET6, else AF_UNSPEC

sockaddr_t to_address(const std::string& text, uint16_t port);
sockaddr_t to_address_v4(const std::string& text, uint16_t port);
sockaddr_t to_address_of(const address_info_v2& info);

std::string to_string(const sockaddr_t& address);
std::string to_string_of(const address_info_v2& info);
std::string to_ip_string(const sockaddr_t& address);
std::string to_ip_string_v4(const sockaddr_t& address);
std::string to_ip_string_v6(const sockaddr_t& address);
std::string ipv4_to_string(uint32_t network_order_address);

bool is_ipv4(const std::string& text);
bool is_ip_literal(const std::string& text);
std::string normalize_ip_literal(const std::string& text);
std::string strip_zone_index(const std::string& text);

bool is_ipv4_embedded(const sockaddr_t& address);
sockaddr_t to_ipv4(const sockaddr_t& address);
sockaddr_t to_ipv6(const sockaddr_t& address);
sockaddr_t ipv4_to_ipv6(const sockaddr_t& address);
bool convert_family(const sockaddr_t& in, sockaddr_t& out, bool to_v4);

// The NAT64 prefix the network monitor discovered (at most 12 bytes are
// used); cleared, the well-known 64:ff9b::/96 applies.
void set_nat64_prefix(const uint8_t* prefix, size_t length);
void clear_nat64_prefix();
// The bytes set with set_nat64_prefix; empty when none is set.
std::string nat64_prefix();

}  // namespace ip
}  // namespace orvex::commons
