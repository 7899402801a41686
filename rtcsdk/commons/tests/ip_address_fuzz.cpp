// Reads outside text as an address the way the SDK's callers do (server
// lists, candidates, configuration) and writes it back; the bytes also go
// through the conversion from a system address of any length.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ip_address.h"

using namespace orvex::commons;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// An address that was read prints as text that reads back as the same address.
void roundTrip(const ip::sockaddr_t& address) {
    const std::string text = ip::to_ip_string(address);
    ip::to_string(address);
    if (text.empty()) return;
    // Flow information and zone are not part of the text.
    const ip::sockaddr_t back = ip::to_address(text, address.host_port());
    check(back.family() == address.family() && back.sa.port == address.sa.port);
    if (address.family() == ip::kFamilyIPv4) check(std::memcmp(back.v4.addr, address.v4.addr, 4) == 0);
    if (address.family() == ip::kFamilyIPv6) check(std::memcmp(back.v6.addr, address.v6.addr, 16) == 0);
    ip::sockaddr_t converted;
    if (ip::convert_family(address, converted, address.family() == ip::kFamilyIPv6))
        ip::to_string(converted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uint16_t port = size >= 2 ? static_cast<uint16_t>(data[0] | (data[1] << 8)) : 0;

    roundTrip(ip::to_address(text, port));
    roundTrip(ip::to_address_v4(text, port));
    roundTrip(ip::to_address_of(address_info_v2{text, {port, 1}}));
    ip::to_string_of(address_info_v2{text, {}});
    ip::is_ip_literal(text);
    roundTrip(ip::to_address(ip::normalize_ip_literal(text), port));

    sockaddr_storage storage{};
    const size_t length = size < sizeof(storage) ? size : sizeof(storage);
    if (length > 0) std::memcpy(&storage, data, length);
    roundTrip(ip::from_system(reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(length)));
    return 0;
}
