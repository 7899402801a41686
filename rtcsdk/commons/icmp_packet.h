#pragma once
// ICMP and ICMPv6 echo messages: the request the prober sends and the reader
// of what comes back (echo replies, and destination-unreachable errors that
// quote an echo request). The reader takes bytes from the network: every
// length is checked before it is read. Stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex::commons::icmp {

constexpr size_t kHeaderBytes = 8;

enum class kind {
    other,             // nothing the prober waits for
    echo_reply,
    host_unreachable,  // an error about an echo request, quoted in it
    net_unreachable,
};

struct message {
    kind what = kind::other;
    // Of the echo reply, or of the quoted echo request.
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    std::string data;  // the echo reply's data
};

// Reads one message as an ICMP socket of `family` (2 or 23) received it; raw
// IPv4 sockets hand over the IP header first (`with_ip_header`). False when
// the bytes are no whole message.
bool read_message(uint16_t family, bool with_ip_header, const uint8_t* bytes, size_t length, message& out);

// Reads the header of an echo request of ours (as an error queue returns
// it): false unless the bytes start with one.
bool read_echo_request(uint16_t family, const uint8_t* bytes, size_t length, uint16_t& identifier,
                       uint16_t& sequence);

// An echo request; the checksum is filled for IPv4 (the kernel fills the
// ICMPv6 one).
std::string make_echo_request(uint16_t family, uint16_t identifier, uint16_t sequence, const uint8_t* data,
                              size_t length);

// The result an ICMP error of (type, code) gives, for `family`: host or net
// unreachable, or other.
kind classify_error(uint16_t family, uint8_t type, uint8_t code);

}  // namespace orvex::commons::icmp
