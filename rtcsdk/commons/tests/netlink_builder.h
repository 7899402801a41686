/*
 * Puts messages together from the inside out: raw copies a structure, attr wraps a payload, join
 * chains the parts, and message adds the netlink header. Each wrapper pads its result to four
 * bytes, so joined parts stay aligned.
 */
#pragma once
// Builds netlink messages byte by byte for the readers' tests and seeds.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace netlink_builder {

using bytes = std::vector<uint8_t>;

inline void pad4(bytes& b) {
    while (b.size() % 4) b.push_back(0);
}

// Copies the bytes in host order, as netlink headers have them. T must be a plain structure, since
// memcpy reads it.
template <class T>
bytes raw(const T& value) {
    bytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}

inline bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bytes attr(uint16_t type, const bytes& payload) {
    // The length covers header and payload but not the padding: a 6-byte payload gives length 10
    // in 12 bytes.
    nlattr header{uint16_t(NLA_HDRLEN + payload.size()), type};
    bytes b = raw(header);
    b.insert(b.end(), payload.begin(), payload.end());
    pad4(b);
    return b;
}

inline bytes u32(uint32_t v) { return raw(v); }

inline bytes message(uint16_t type, const bytes& body, uint16_t flags = NLM_F_MULTI) {
    nlmsghdr header{};
    // The message length likewise leaves out the padding that pad4 adds afterwards.
    header.nlmsg_len = uint32_t(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    bytes b = raw(header);
    b.insert(b.end(), body.begin(), body.end());
    pad4(b);
    return b;
}

// An RTM_NEWROUTE for a route of (family, dst_len) in `table`, with attributes.
inline bytes route(uint8_t family, uint8_t dst_len, uint8_t table, const bytes& attributes) {
    rtmsg r{};
    r.rtm_family = family;
    r.rtm_dst_len = dst_len;
    r.rtm_table = table;
    r.rtm_type = RTN_UNICAST;
    return message(RTM_NEWROUTE, join({raw(r), attributes}));
}

// Ends a multi-part dump; the four zero bytes are its status.
inline bytes done() { return message(NLMSG_DONE, u32(0)); }

}  // namespace netlink_builder
