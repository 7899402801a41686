#pragma once
// Readers of the netlink messages the network layer receives: rtnetlink
// route dumps and change notifications, and the nl80211 replies that describe
// a wireless link. They take raw bytes from the kernel and check every length
// and count before reading; a message or attribute that does not fit is
// skipped. Stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ip_address.h"

namespace orvex::commons::network::netlink {

// A default route of the main table.
struct default_route {
    uint16_t family = ip::kFamilyNone;  // 2 or 23
    uint32_t ifindex = 0;
    ip::sockaddr_t gateway;  // family 0 when the route names none
    uint32_t metric = 0;
};

// Where a dump stands after one datagram of it.
struct dump_status {
    bool done = false;  // NLMSG_DONE seen
    int error = 0;      // errno of an NLMSG_ERROR reply, 0 otherwise
};

// Reads one datagram of an RTM_GETROUTE dump and appends the default routes
// it holds (a route with several next hops gives one entry per hop).
dump_status read_route_dump(const uint8_t* data, size_t length, std::vector<default_route>& routes);

// Whether a datagram of the link, address and route groups holds a message
// that may change the network picture.
bool has_network_change(const uint8_t* data, size_t length);

using mac_address = std::vector<uint8_t>;  // 6 bytes

// The attributes of one nl80211 interface (NL80211_CMD_GET_INTERFACE).
struct nl80211_interface_info {
    uint32_t ifindex = 0;
    std::optional<uint32_t> iftype;
    std::optional<std::string> ssid;  // raw bytes, as the access point sends them
};

// One BSS of the scan results (NL80211_CMD_GET_SCAN).
struct nl80211_bss_info {
    bool associated = false;  // the interface is associated with (or joined) it
    std::optional<mac_address> bssid;
    uint32_t frequency_mhz = 0;
    std::optional<int> signal_mbm;     // 1/100 dBm
    std::optional<int> signal_unspec;  // 0..100
    std::optional<std::string> ssid;   // from the information elements
};

// One station of the interface (NL80211_CMD_GET_STATION): for a managed
// interface, its access point.
struct nl80211_station_info {
    std::optional<mac_address> mac;
    std::optional<int> signal_dbm;
};

// `attributes` points at the attributes after the generic netlink header.
// False when the message holds nothing of the kind.
bool read_nl80211_interface(const uint8_t* attributes, size_t length, nl80211_interface_info& out);
bool read_nl80211_bss(const uint8_t* attributes, size_t length, nl80211_bss_info& out);
bool read_nl80211_station(const uint8_t* attributes, size_t length, nl80211_station_info& out);

}  // namespace orvex::commons::network::netlink
