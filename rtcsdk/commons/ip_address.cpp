/*
 * Converts addresses between text, the SDK's own sockaddr_t and the system's structures, and
 * between IPv4 and IPv6 by embedding the four IPv4 bytes at the end of an IPv6 address. Ports stay
 * in network byte order inside sockaddr_t and are swapped only where a host number comes in or
 * goes out. Failure is shown in the value, as a zero address or an empty string. The one shared
 * state is the NAT64 prefix, which ipv4_to_ipv6 reads under a mutex.
 */
#include "ip_address.h"

#include <arpa/inet.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace orvex::commons::ip {
namespace {

// Default for ipv4_to_ipv6 when no prefix is set, and one of the two forms is_ipv4_embedded
// accepts.
constexpr uint8_t kWellKnownNat64Prefix[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
// The IPv4-mapped form, ::ffff:a.b.c.d.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Guards the bytes and their length together, so a reader never pairs a new length with old bytes.
std::mutex g_prefix_mutex;
uint8_t g_prefix[12] = {};
size_t g_prefix_length = 0;

bool all_zero(const uint8_t* bytes, size_t n) {
    return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

std::string ntop(int af, const void* addr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!evutil_inet_ntop(af, addr, text, sizeof(text))) return std::string();
    return text;
}

// IPv6 text gets no brackets: ::1 with port 80 becomes "::1:80", where the last colon starts the
// port.
std::string with_port(const std::string& ip, const sockaddr_t& address) {
    char port[8];
    std::snprintf(port, sizeof(port), "%u", static_cast<unsigned>(address.host_port()));
    return ip + ":" + port;
}

}  // namespace

uint16_t sockaddr_t::host_port() const { return ntohs(sa.port); }

// scope_id is not compared, so fe80::1 on two interfaces counts as one address.
bool operator==(const sockaddr_t& a, const sockaddr_t& b) {
    if (a.sa.family != b.sa.family || a.sa.port != b.sa.port) return false;
    if (a.sa.family == kFamilyIPv4) return std::memcmp(a.v4.addr, b.v4.addr, 4) == 0;
    if (a.sa.family == kFamilyIPv6)
        return a.v6.flowinfo == b.v6.flowinfo && std::memcmp(a.v6.addr, b.v6.addr, 16) == 0;
    // For family 0 or an unknown one no field has a known meaning, so all 28 bytes decide; two
    // zero addresses are equal.
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

int to_system_family(uint16_t family) {
    if (family == kFamilyIPv4) return AF_INET;
    if (family == kFamilyIPv6) return AF_INET6;
    return AF_UNSPEC;
}

socklen_t to_system(const sockaddr_t& address, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof(out));
    if (address.sa.family == kFamilyIPv4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        // Copied without a swap, as both sides hold network byte order.
        sin->sin_port = address.v4.port;
        std::memcpy(&sin->sin_addr, address.v4.addr, 4);
        return sizeof(sockaddr_in);
    }
    if (address.sa.family == kFamilyIPv6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = address.v6.port;
        sin6->sin6_flowinfo = address.v6.flowinfo;
        std::memcpy(&sin6->sin6_addr, address.v6.addr, 16);
        sin6->sin6_scope_id = address.v6.scope_id;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

sockaddr_t from_system(const sockaddr* address, socklen_t length) {
    sockaddr_t out;
    if (!address) return out;
    // A length too short for the claimed family yields the zero address, so no bytes past the
    // caller's buffer are read.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in sin;
        // Copied out because the source may lie unaligned, for instance inside control data.
        std::memcpy(&sin, address, sizeof(sin));
        out.v4.family = kFamilyIPv4;
        out.v4.port = sin.sin_port;
        std::memcpy(out.v4.addr, &sin.sin_addr, 4);
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, address, sizeof(sin6));
        out.v6.family = kFamilyIPv6;
        out.v6.port = sin6.sin6_port;
        out.v6.flowinfo = sin6.sin6_flowinfo;
        std::memcpy(out.v6.addr, &sin6.sin6_addr, 16);
        out.v6.scope_id = sin6.sin6_scope_id;
    }
    return out;
}

// A colon selects IPv6, otherwise the text must pass is_ipv4; a host name gives the zero address.
// When IPv6 text does not parse, family and port are still set and the address stays ::, which
// to_ip_string turns into an empty string.
sockaddr_t to_address(const std::string& text, uint16_t port) {
    if (text.find(':') != std::string::npos) {
        sockaddr_t out;
        out.v6.family = kFamilyIPv6;
        out.v6.port = htons(port);
        unsigned scope = 0;
        uint8_t addr[16] = {};
        // A zone suffix such as the one in fe80::1%eth0 ends up in scope_id.
        if (evutil_inet_pton_scope(AF_INET6, text.c_str(), addr, &scope) == 1) {
            std::memcpy(out.v6.addr, addr, 16);
            out.v6.scope_id = scope;
        }
        return out;
    }
    if (is_ipv4(text)) return to_address_v4(text, port);
    return sockaddr_t();
}

sockaddr_t to_address_v4(const std::string& text, uint16_t port) {
    sockaddr_t out;
    out.v4.family = kFamilyIPv4;
    out.v4.port = htons(port);
    uint8_t addr[4] = {};
    if (evutil_inet_pton(AF_INET, text.c_str(), addr) == 1) std::memcpy(out.v4.addr, addr, 4);
    return out;
}

sockaddr_t to_address_of(const address_info_v2& info) {
    // An entry without ports gets port 0.
    return to_address(info.ip, info.ports.empty() ? 0 : info.ports.front());
}

std::string to_string(const sockaddr_t& address) {
    if (address.sa.family == kFamilyIPv4) return with_port(ntop(AF_INET, address.v4.addr), address);
    if (address.sa.family == kFamilyIPv6) return with_port(ntop(AF_INET6, address.v6.addr), address);
    return std::string();
}

std::string to_string_of(const address_info_v2& info) { return to_string(to_address_of(info)); }

std::string to_ip_string(const sockaddr_t& address) {
    if (address.sa.family == kFamilyIPv4) return to_ip_string_v4(address);
    if (address.sa.family == kFamilyIPv6) return to_ip_string_v6(address);
    return std::string();
}

std::string to_ip_string_v4(const sockaddr_t& address) {
    // The unspecified address gives an empty string here, whereas to_string prints it with its
    // port.
    if (address.sa.family != kFamilyIPv4 || all_zero(address.v4.addr, 4)) return std::string();
    return ntop(AF_INET, address.v4.addr);
}

std::string to_ip_string_v6(const sockaddr_t& address) {
    if (address.sa.family != kFamilyIPv6 || all_zero(address.v6.addr, 16)) return std::string();
    return ntop(AF_INET6, address.v6.addr);
}

std::string ipv4_to_string(uint32_t network_order_address) {
    uint8_t addr[4];
    // A byte copy keeps network order on any host, so the first octet in memory is printed first.
    std::memcpy(addr, &network_order_address, 4);
    return ntop(AF_INET, addr);
}

bool is_ipv4(const std::string& text) {
    if (text == "0.0.0.0") return false;
    size_t dots = 0;
    for (char c : text) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

// Any colon counts as IPv6; the text is not parsed.
bool is_ip_literal(const std::string& text) { return is_ipv4(text) || text.find(':') != std::string::npos; }

std::string normalize_ip_literal(const std::string& text) {
    if (is_ipv4(text)) return text;
    if (text.find(':') != std::string::npos) return strip_zone_index(text);
    return std::string();
}

// Without a '%' find returns npos, and substr then keeps the whole text.
std::string strip_zone_index(const std::string& text) { return text.substr(0, text.find('%')); }

// Compares with the two fixed prefixes; a prefix given to set_nat64_prefix is not consulted.
bool is_ipv4_embedded(const sockaddr_t& address) {
    if (address.sa.family != kFamilyIPv6) return false;
    return std::memcmp(address.v6.addr, kMappedPrefix, 12) == 0 ||
           std::memcmp(address.v6.addr, kWellKnownNat64Prefix, 12) == 0;
}

sockaddr_t to_ipv4(const sockaddr_t& address) {
    if (address.sa.family == kFamilyIPv4) return address;
    sockaddr_t out;
    if (is_ipv4_embedded(address)) {
        out.v4.family = kFamilyIPv4;
        out.v4.port = address.v6.port;
        // The last four bytes are the IPv4 address: 64:ff9b::102:304 gives 1.2.3.4.
        std::memcpy(out.v4.addr, address.v6.addr + 12, 4);
    }
    return out;
}

sockaddr_t to_ipv6(const sockaddr_t& address) {
    if (address.sa.family == kFamilyIPv6) return address;
    if (address.sa.family == kFamilyIPv4) return ipv4_to_ipv6(address);
    return sockaddr_t();
}

sockaddr_t ipv4_to_ipv6(const sockaddr_t& address) {
    sockaddr_t out;
    out.v6.family = kFamilyIPv6;
    out.v6.port = address.v4.port;
    std::memcpy(out.v6.addr, kWellKnownNat64Prefix, 12);
    {
        std::lock_guard<std::mutex> lock(g_prefix_mutex);
        // Laid over the default: a prefix of 8 bytes replaces bytes 0 to 7, and bytes 8 to 11 keep
        // the default's zeros.
        if (g_prefix_length > 0) std::memcpy(out.v6.addr, g_prefix, g_prefix_length);
    }
    std::memcpy(out.v6.addr + 12, address.v4.addr, 4);
    return out;
}

bool convert_family(const sockaddr_t& in, sockaddr_t& out, bool to_v4) {
    // The converters return by value, so in and out may be the same object. When no conversion
    // exists, out becomes the zero address and the family test below fails.
    out = to_v4 ? to_ipv4(in) : to_ipv6(in);
    return out.sa.family == (to_v4 ? kFamilyIPv4 : kFamilyIPv6);
}

void set_nat64_prefix(const uint8_t* prefix, size_t length) {
    std::lock_guard<std::mutex> lock(g_prefix_mutex);
    // A null prefix or length 0 clears the setting, and 16 bytes are cut to 12 so that the IPv4
    // part keeps its place. Old bytes may remain in g_prefix, but the length alone decides what is
    // used.
    g_prefix_length = prefix ? std::min<size_t>(length, sizeof(g_prefix)) : 0;
    if (g_prefix_length) std::memcpy(g_prefix, prefix, g_prefix_length);
}

void clear_nat64_prefix() { set_nat64_prefix(nullptr, 0); }

std::string nat64_prefix() {
    std::lock_guard<std::mutex> lock(g_prefix_mutex);
    // Raw bytes that can include zeros, so callers must go by the string's size. The copy is made
    // while the lock is held.
    return std::string(reinterpret_cast<const char*>(g_prefix), g_prefix_length);
}

}  // namespace orvex::commons::ip
