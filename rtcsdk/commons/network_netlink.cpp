/*
 * Turns raw netlink datagrams into plain structs in two layers. One walker steps through messages,
 * another through attributes, and both hand their callbacks only pieces that lie wholly inside the
 * given bytes. The readers on top pick the types they know, copy values out and descend into
 * nested attributes with the same walker. Nothing is kept between calls: results go to the
 * caller's vector or struct, so a dump spread over several datagrams is gathered by calling again
 * with the same vector.
 */
#include "network_netlink.h"

#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cstring>

namespace orvex::commons::network::netlink {
namespace {

// Calls fn(header, payload, payload length) for every whole message of the
// datagram. A header that claims less than itself or more than is left ends
// the walk: its true extent cannot be known, so nothing after it is trusted.
template <class Fn>
void for_each_message(const uint8_t* data, size_t length, Fn fn) {
    size_t offset = 0;
    // The offset never passes length, so the unsigned subtraction cannot wrap. Every later check
    // is written against length - offset for the same reason.
    while (data && length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        // Copied rather than cast, since the bytes need not be aligned for the header type.
        std::memcpy(&header, data + offset, sizeof(header));
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length - offset) return;
        // The callback returns false to end the walk early, for instance once the answer is known.
        if (!fn(header, data + offset + NLMSG_HDRLEN, size_t(header.nlmsg_len) - NLMSG_HDRLEN)) return;
        // Messages start on 4-byte boundaries: a length of 18 steps 20. The last one may come
        // without its padding, so a step that reaches or passes the end finishes the walk instead
        // of moving the offset beyond length.
        const size_t step = NLMSG_ALIGN(size_t(header.nlmsg_len));
        if (step >= length - offset) return;
        offset += step;
    }
}

// Calls fn(type, payload, payload length) for every attribute that fits.
template <class Fn>
void for_each_attribute(const uint8_t* data, size_t length, Fn fn) {
    size_t offset = 0;
    while (data && length - offset >= sizeof(nlattr)) {
        nlattr attribute;
        std::memcpy(&attribute, data + offset, sizeof(attribute));
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > length - offset) return;
        // The mask removes the nested and byte-order flag bits, which would otherwise keep the
        // type from matching any case label.
        fn(uint16_t(attribute.nla_type & NLA_TYPE_MASK), data + offset + NLA_HDRLEN,
           size_t(attribute.nla_len) - NLA_HDRLEN);
        // A 6-byte MAC has nla_len 10, header included, and the next attribute starts 12 bytes on.
        const size_t step = NLA_ALIGN(size_t(attribute.nla_len));
        if (step >= length - offset) return;
        offset += step;
    }
}

// A payload that is too short leaves out untouched, so callers keep the default or earlier value.
// Extra bytes are ignored, and the value is in host byte order.
bool read_u32(const uint8_t* payload, size_t length, uint32_t& out) {
    if (length < sizeof(uint32_t)) return false;
    std::memcpy(&out, payload, sizeof(out));
    return true;
}

// A length that does not match the family gives a default address, the same as a route without a
// gateway. The link-local test is fe80::/10: the mask keeps the top two bits of the second byte,
// so 0x80 to 0xBF match.
ip::sockaddr_t gateway_of(uint8_t family, const uint8_t* payload, size_t length, uint32_t ifindex) {
    ip::sockaddr_t out;
    if (family == AF_INET && length == 4) {
        out.v4.family = ip::kFamilyIPv4;
        std::memcpy(out.v4.addr, payload, 4);
    } else if (family == AF_INET6 && length == 16) {
        out.v6.family = ip::kFamilyIPv6;
        std::memcpy(out.v6.addr, payload, 16);
        // A link-local gateway means something only on its own link.
        if (out.v6.addr[0] == 0xFE && (out.v6.addr[1] & 0xC0) == 0x80) out.v6.scope_id = ifindex;
    }
    return out;
}

// One RTM_NEWROUTE message: its default routes of the main table.
void read_route(const uint8_t* payload, size_t length, std::vector<default_route>& routes) {
    if (length < sizeof(rtmsg)) return;
    rtmsg route;
    std::memcpy(&route, payload, sizeof(route));
    // A destination prefix of length 0 matches every address, which is what makes a route the
    // default. The unicast test leaves out blackhole, unreachable and similar routes that lead
    // nowhere.
    if ((route.rtm_family != AF_INET && route.rtm_family != AF_INET6) || route.rtm_dst_len != 0 ||
        route.rtm_type != RTN_UNICAST) {
        return;
    }
    // The header field has only 8 bits; an RTA_TABLE attribute, when present, replaces it with the
    // full 32-bit table id.
    uint32_t table = route.rtm_table;
    uint32_t ifindex = 0;
    uint32_t metric = 0;
    // These point into the message itself and are used only before this call returns. They are
    // resolved after the walk because the gateway needs ifindex, and attributes may come in any
    // order.
    const uint8_t* gateway = nullptr;
    size_t gateway_length = 0;
    const uint8_t* multipath = nullptr;
    size_t multipath_length = 0;
    const size_t header = NLMSG_ALIGN(sizeof(rtmsg));
    if (length < header) return;
    for_each_attribute(payload + header, length - header, [&](uint16_t type, const uint8_t* p, size_t n) {
        switch (type) {
            case RTA_TABLE: read_u32(p, n, table); break;
            case RTA_OIF: read_u32(p, n, ifindex); break;
            case RTA_PRIORITY: read_u32(p, n, metric); break;
            case RTA_GATEWAY: gateway = p; gateway_length = n; break;
            case RTA_MULTIPATH: multipath = p; multipath_length = n; break;
            default: break;
        }
    });
    // Can be tested only now, since RTA_TABLE may have changed the table during the walk.
    if (table != RT_TABLE_MAIN) return;
    const uint16_t family = route.rtm_family == AF_INET ? ip::kFamilyIPv4 : ip::kFamilyIPv6;

    if (!multipath) {
        if (ifindex == 0) return;
        default_route entry;
        entry.family = family;
        entry.ifindex = ifindex;
        entry.metric = metric;
        if (gateway) entry.gateway = gateway_of(route.rtm_family, gateway, gateway_length, ifindex);
        routes.push_back(entry);
        return;
    }
    // Next hops: each an rtnexthop with its own attributes.
    size_t offset = 0;
    // With IPv4 each hop is typically 16 bytes, an 8-byte rtnexthop and an 8-byte gateway
    // attribute, so a 32-byte block gives two entries.
    while (multipath_length - offset >= sizeof(rtnexthop)) {
        rtnexthop hop;
        std::memcpy(&hop, multipath + offset, sizeof(hop));
        // A hop with an impossible length ends the walk; entries already appended from earlier
        // hops stay.
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > multipath_length - offset) return;
        const uint8_t* hop_gateway = nullptr;
        size_t hop_gateway_length = 0;
        const size_t hop_header = RTNH_ALIGN(sizeof(rtnexthop));
        if (hop.rtnh_len >= hop_header) {
            for_each_attribute(multipath + offset + hop_header, hop.rtnh_len - hop_header,
                               [&](uint16_t type, const uint8_t* p, size_t n) {
                                   if (type == RTA_GATEWAY) {
                                       hop_gateway = p;
                                       hop_gateway_length = n;
                                   }
                               });
        }
        // The index is signed here, so it is checked to be positive before the cast to unsigned.
        if (hop.rtnh_ifindex > 0) {
            default_route entry;
            entry.family = family;
            entry.ifindex = uint32_t(hop.rtnh_ifindex);
            // The metric belongs to the route as a whole, so all its hops share it.
            entry.metric = metric;
            if (hop_gateway) {
                entry.gateway = gateway_of(route.rtm_family, hop_gateway, hop_gateway_length, entry.ifindex);
            }
            routes.push_back(entry);
        }
        const size_t step = RTNH_ALIGN(size_t(hop.rtnh_len));
        if (step >= multipath_length - offset) return;
        offset += step;
    }
}

// Elements are an id byte, a size byte and the body; id 0 is the SSID. The bytes 01 01 82 00 02 68
// 69 skip a 3-byte element and give "hi". An SSID of size 0 gives an empty string, while nullopt
// means none was found or an element ran past the end.
std::optional<std::string> ssid_from_elements(const uint8_t* elements, size_t length) {
    size_t offset = 0;
    while (length - offset >= 2) {
        const uint8_t id = elements[offset];
        const uint8_t size = elements[offset + 1];
        // The loop condition guarantees two bytes here, so the subtraction cannot wrap.
        if (size > length - offset - 2) return std::nullopt;
        if (id == 0) return std::string(reinterpret_cast<const char*>(elements + offset + 2), size);
        offset += 2 + size_t(size);
    }
    return std::nullopt;
}

// Exactly six bytes or nothing: read_wlan_nl80211() copies the whole result into a bssid array
// without checking its size again.
std::optional<mac_address> mac_of(const uint8_t* payload, size_t length) {
    if (length != 6) return std::nullopt;
    return mac_address(payload, payload + 6);
}

}  // namespace

// While done stays false the caller has to read another datagram. Routes appended before an error
// remain in the vector.
dump_status read_route_dump(const uint8_t* data, size_t length, std::vector<default_route>& routes) {
    dump_status status;
    for_each_message(data, length, [&](const nlmsghdr& header, const uint8_t* payload, size_t n) {
        switch (header.nlmsg_type) {
            case NLMSG_DONE: status.done = true; return false;
            case NLMSG_ERROR: {
                nlmsgerr error;
                if (n >= sizeof(error)) {
                    std::memcpy(&error, payload, sizeof(error));
                    // The kernel sends errno values negated, so -19 is stored as 19. A value of 0
                    // is an acknowledgement and ends the dump without an error.
                    status.error = error.error < 0 ? -error.error : error.error;
                } else {
                    // The reply is too short to hold a code, so a stand-alone errno keeps it from
                    // passing as success.
                    status.error = EPROTO;
                }
                status.done = true;
                return false;
            }
            case RTM_NEWROUTE: read_route(payload, n, routes); return true;
            default: return true;
        }
    });
    return status;
}

// Looks only at message types and stops at the first that matters; what changed is read afresh
// elsewhere.
bool has_network_change(const uint8_t* data, size_t length) {
    bool change = false;
    for_each_message(data, length, [&](const nlmsghdr& header, const uint8_t*, size_t) {
        switch (header.nlmsg_type) {
            case RTM_NEWLINK: case RTM_DELLINK:
            case RTM_NEWADDR: case RTM_DELADDR:
            case RTM_NEWROUTE: case RTM_DELROUTE:
                change = true;
                return false;
            default: return true;
        }
    });
    return change;
}

// True only when an interface index was read, since later requests are addressed by it. Other
// fields may be filled even when this returns false.
bool read_nl80211_interface(const uint8_t* attributes, size_t length, nl80211_interface_info& out) {
    bool found = false;
    for_each_attribute(attributes, length, [&](uint16_t type, const uint8_t* p, size_t n) {
        uint32_t value = 0;
        switch (type) {
            // read_u32 stands first so that it runs even when found is already true.
            case NL80211_ATTR_IFINDEX: found = read_u32(p, n, out.ifindex) || found; break;
            case NL80211_ATTR_IFTYPE:
                if (read_u32(p, n, value)) out.iftype = value;
                break;
            case NL80211_ATTR_SSID:
                // An SSID has at most 32 bytes in 802.11; a longer value is ignored and out.ssid
                // stays as it was.
                if (n <= 32) out.ssid = std::string(reinterpret_cast<const char*>(p), n);
                break;
            default: break;
        }
    });
    return found;
}

// The fields sit one level down, inside NL80211_ATTR_BSS. Its presence alone gives true, so
// callers must still check the optional fields they need.
bool read_nl80211_bss(const uint8_t* attributes, size_t length, nl80211_bss_info& out) {
    bool found = false;
    for_each_attribute(attributes, length, [&](uint16_t type, const uint8_t* bss, size_t bss_length) {
        if (type != NL80211_ATTR_BSS) return;
        found = true;
        for_each_attribute(bss, bss_length, [&](uint16_t inner, const uint8_t* p, size_t n) {
            uint32_t value = 0;
            switch (inner) {
                case NL80211_BSS_BSSID: out.bssid = mac_of(p, n); break;
                case NL80211_BSS_FREQUENCY: read_u32(p, n, out.frequency_mhz); break;
                case NL80211_BSS_SIGNAL_MBM:
                    // The value travels as unsigned bits of a signed number: 0xFFFFE890 becomes
                    // -6000, which is -60 dBm.
                    if (read_u32(p, n, value)) out.signal_mbm = int(int32_t(value));
                    break;
                case NL80211_BSS_SIGNAL_UNSPEC:
                    if (n >= 1 && p[0] <= 100) out.signal_unspec = p[0];
                    break;
                case NL80211_BSS_STATUS:
                    if (read_u32(p, n, value)) {
                        // Other states, such as merely authenticated, do not count as connected.
                        out.associated = value == NL80211_BSS_STATUS_ASSOCIATED ||
                                         value == NL80211_BSS_STATUS_IBSS_JOINED;
                    }
                    break;
                case NL80211_BSS_INFORMATION_ELEMENTS: out.ssid = ssid_from_elements(p, n); break;
                default: break;
            }
        });
    });
    return found;
}

// Only a valid MAC makes this true; a signal without one is not enough.
bool read_nl80211_station(const uint8_t* attributes, size_t length, nl80211_station_info& out) {
    bool found = false;
    for_each_attribute(attributes, length, [&](uint16_t type, const uint8_t* p, size_t n) {
        if (type == NL80211_ATTR_MAC) {
            out.mac = mac_of(p, n);
            found = found || out.mac.has_value();
        } else if (type == NL80211_ATTR_STA_INFO) {
            for_each_attribute(p, n, [&](uint16_t inner, const uint8_t* q, size_t m) {
                // One signed byte: 0xC4 is read as -60 dBm.
                if (inner == NL80211_STA_INFO_SIGNAL && m >= 1) out.signal_dbm = int(int8_t(q[0]));
            });
        }
    });
    return found;
}

}  // namespace orvex::commons::network::netlink
