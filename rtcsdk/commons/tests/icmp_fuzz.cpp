// Feeds network bytes through the ICMP reader as each socket kind hands them
// over. The first byte picks the family and whether an IPv4 header leads.
#include <cstdint>
#include <vector>

#include "icmp_packet.h"
#include "ip_address.h"

using namespace orvex::commons;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
    const uint16_t family = (data[0] & 1) ? ip::kFamilyIPv6 : ip::kFamilyIPv4;
    icmp::message message;
    icmp::read_message(family, (data[0] & 2) != 0, p, bytes.size(), message);
    uint16_t identifier = 0, sequence = 0;
    icmp::read_echo_request(family, p, bytes.size(), identifier, sequence);
    return 0;
}
