/*
 * Turns echo requests into wire bytes and sorts received ICMP and ICMPv6 bytes into replies,
 * unreachable errors and the rest. read_message steps over an IPv4 header if told to, then either
 * copies an echo reply out or passes type and code to classify_error. An unreachable error counts
 * only when read_quoted finds an echo request inside it, which it checks with the same
 * read_echo_request that callers use on bare requests. Each step hands on a pointer with the
 * length that remains, so the next one can do its own bounds check.
 */
#include "icmp_packet.h"

#include "ip_address.h"

namespace orvex::commons::icmp {
namespace {

constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kUnreachable4 = 3;
constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kUnreachable6 = 1;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;
constexpr uint8_t kNextHeaderIcmp6 = 58;
constexpr uint8_t kProtocolIcmp = 1;
constexpr size_t kIpv6HeaderBytes = 40;
constexpr size_t kMinIpv4HeaderBytes = 20;

uint16_t read_u16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The IPv4 header's length, or 0 when it is not a whole IPv4 header.
size_t ipv4_header_length(const uint8_t* bytes, size_t length) {
    if (length < kMinIpv4HeaderBytes || (bytes[0] >> 4) != 4) return 0;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, 0x4F
    // gives 60.
    const size_t header = size_t(bytes[0] & 0x0F) * 4;
    return header >= kMinIpv4HeaderBytes && header <= length ? header : 0;
}

// The echo request an error quotes: its IP header, then at least the ICMP header.
bool read_quoted(uint16_t family, const uint8_t* bytes, size_t length, uint16_t& identifier, uint16_t& sequence) {
    if (family == ip::kFamilyIPv4) {
        const size_t header = ipv4_header_length(bytes, length);
        // Byte 9 of an IPv4 header is its protocol; a quoted packet of another protocol cannot be
        // an echo request.
        if (header == 0 || bytes[9] != kProtocolIcmp) return false;
        return read_echo_request(family, bytes + header, length - header, identifier, sequence);
    }
    // Byte 6 is the next-header field. Extension headers are not walked, so ICMPv6 must follow the
    // fixed 40 bytes directly.
    if (length < kIpv6HeaderBytes || (bytes[0] >> 4) != 6 || bytes[6] != kNextHeaderIcmp6) return false;
    return read_echo_request(family, bytes + kIpv6HeaderBytes, length - kIpv6HeaderBytes, identifier, sequence);
}

}  // namespace

kind classify_error(uint16_t family, uint8_t type, uint8_t code) {
    if (family == ip::kFamilyIPv4) {
        if (type != kUnreachable4) return kind::other;
        // Codes not listed, such as 3 (port) and 4 (fragmentation needed), fall to other, and
        // read_message then reports no error for them.
        switch (code) {
            case 0: case 6: case 9: case 11: return kind::net_unreachable;
            case 1: case 7: case 10: case 12: return kind::host_unreachable;
            default: return kind::other;
        }
    }
    if (family == ip::kFamilyIPv6 && type == kUnreachable6) {
        if (code == 0) return kind::net_unreachable;
        if (code == 3) return kind::host_unreachable;
    }
    return kind::other;
}

bool read_echo_request(uint16_t family, const uint8_t* bytes, size_t length, uint16_t& identifier,
                       uint16_t& sequence) {
    if (!bytes || length < kHeaderBytes) return false;
    const uint8_t expected = family == ip::kFamilyIPv4 ? kEchoRequest4 : kEchoRequest6;
    // The outputs are written only after this check, so a false return leaves the caller's values
    // as they were.
    if (bytes[0] != expected || bytes[1] != 0) return false;
    identifier = read_u16(bytes + 4);
    sequence = read_u16(bytes + 6);
    return true;
}

bool read_message(uint16_t family, bool with_ip_header, const uint8_t* bytes, size_t length, message& out) {
    out = message();
    if (!bytes || (family != ip::kFamilyIPv4 && family != ip::kFamilyIPv6)) return false;
    if (family == ip::kFamilyIPv4 && with_ip_header) {
        const size_t header = ipv4_header_length(bytes, length);
        if (header == 0) return false;
        bytes += header;
        length -= header;
    }
    if (length < kHeaderBytes) return false;
    const uint8_t type = bytes[0];
    const uint8_t code = bytes[1];
    const uint8_t echo_reply = family == ip::kFamilyIPv4 ? kEchoReply4 : kEchoReply6;
    if (type == echo_reply) {
        if (code != 0) return true;  // whole, but nothing of ours
        out.what = kind::echo_reply;
        out.identifier = read_u16(bytes + 4);
        out.sequence = read_u16(bytes + 6);
        out.data.assign(reinterpret_cast<const char*>(bytes + kHeaderBytes), length - kHeaderBytes);
        return true;
    }
    const kind error = classify_error(family, type, code);
    // Without a readable quoted request the message stays kind::other, yet the call returns true
    // because the bytes were a whole message.
    if (error != kind::other &&
        read_quoted(family, bytes + kHeaderBytes, length - kHeaderBytes, out.identifier, out.sequence)) {
        out.what = error;
    }
    return true;
}

std::string make_echo_request(uint16_t family, uint16_t identifier, uint16_t sequence, const uint8_t* data,
                              size_t length) {
    std::string packet(kHeaderBytes, '\0');
    packet[0] = char(family == ip::kFamilyIPv4 ? kEchoRequest4 : kEchoRequest6);
    packet[4] = char(identifier >> 8);
    packet[5] = char(identifier & 0xFF);
    packet[6] = char(sequence >> 8);
    packet[7] = char(sequence & 0xFF);
    if (data && length) packet.append(reinterpret_cast<const char*>(data), length);
    if (family == ip::kFamilyIPv4) {
        // Bytes 2 and 3 are still zero here, as the checksum must be computed over a zero field.
        // With identifier 0, sequence 1 and no data the words are 0x0800, 0, 0 and 0x0001, so the
        // sum is 0x0801 and the stored complement 0xF7FE.
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < packet.size(); i += 2) {
            sum += uint32_t(uint8_t(packet[i])) << 8 | uint8_t(packet[i + 1]);
        }
        // An odd last byte counts as the high half of a word padded with zero.
        if (packet.size() % 2) sum += uint32_t(uint8_t(packet.back())) << 8;
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        const uint16_t checksum = uint16_t(~sum);
        packet[2] = char(checksum >> 8);
        packet[3] = char(checksum & 0xFF);
    }
    return packet;
}

}  // namespace orvex::commons::icmp
