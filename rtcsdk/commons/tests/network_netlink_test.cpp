/*
 * Feeds hand-built netlink messages to the readers for route dumps, change notifications and
 * nl80211 replies, so no socket or privilege is needed. The builder calls nest as the wire format
 * does: attr wraps a payload, route and message wrap attributes, and join strings pieces together.
 * Each reader gets a pointer and a length and fills an output object, and the tests check both
 * what it takes and what it leaves out when lengths or sizes do not fit.
 */
#include "network_netlink.h"

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netinet/in.h>

#include "netlink_builder.h"
#include "network_info_system.h"

using namespace orvex::commons;
using namespace orvex::commons::network::netlink;
using namespace netlink_builder;

namespace {

bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return bytes{a, b, c, d}; }
// Builds fe80:: with the given last byte, so 1 gives fe80::1.
bytes v6_link_local(uint8_t last) {
    bytes b(16, 0);
    b[0] = 0xfe;
    b[1] = 0x80;
    b[15] = last;
    return b;
}

// Link-local addresses come out with their interface scope, as in fe80::1%3.
std::string text(const ip::sockaddr_t& a) { return network::address_to_string(a); }

}  // namespace

TEST(CommonsNetworkNetlinkTest, RouteDumpKeepsTheMainTableDefaults) {
    // Of the five routes, the first and the fourth are kept. The fourth has table 0 in its header,
    // but its RTA_TABLE attribute names the main table and takes precedence. The last would
    // qualify too, but it follows the end marker.
    const bytes datagram = join({
        route(AF_INET, 0, RT_TABLE_MAIN,
              join({attr(RTA_GATEWAY, v4(192, 0, 2, 1)), attr(RTA_OIF, u32(2)), attr(RTA_PRIORITY, u32(100))})),
        route(AF_INET, 24, RT_TABLE_MAIN, join({attr(RTA_OIF, u32(2))})),                   // not a default
        route(AF_INET, 0, RT_TABLE_LOCAL, join({attr(RTA_OIF, u32(3))})),                   // another table
        route(AF_INET, 0, 0, join({attr(RTA_TABLE, u32(RT_TABLE_MAIN)), attr(RTA_OIF, u32(5))})),  // no gateway
        done(),
        route(AF_INET, 0, RT_TABLE_MAIN, join({attr(RTA_OIF, u32(9))})),  // after the end
    });
    std::vector<default_route> routes;
    const auto status = read_route_dump(datagram.data(), datagram.size(), routes);
    EXPECT_TRUE(status.done);
    EXPECT_EQ(status.error, 0);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].ifindex, 2u);
    EXPECT_EQ(routes[0].metric, 100u);
    EXPECT_EQ(text(routes[0].gateway), "192.0.2.1");
    EXPECT_EQ(routes[1].ifindex, 5u);
    // A default route without a gateway is still reported, with the address family left at none.
    EXPECT_EQ(routes[1].gateway.family(), ip::kFamilyNone);
}

TEST(CommonsNetworkNetlinkTest, MultipathRouteGivesEveryHop) {
    // rtnh_len covers the hop header and its nested attributes: 8 bytes plus a 20-byte IPv6
    // gateway attribute makes 28. The reader needs it to find the next hop.
    auto hop = [](int ifindex, const bytes& attributes) {
        rtnexthop h{};
        h.rtnh_len = uint16_t(sizeof(rtnexthop) + attributes.size());
        h.rtnh_ifindex = ifindex;
        return join({raw(h), attributes});
    };
    const bytes hops = join({hop(3, attr(RTA_GATEWAY, v6_link_local(1))), hop(4, attr(RTA_GATEWAY, v6_link_local(2))),
                             hop(0, {})});
    // The route has no interface of its own; each hop brings one. The third hop has index 0 and
    // yields no route.
    const bytes datagram = route(AF_INET6, 0, RT_TABLE_MAIN, attr(RTA_MULTIPATH, hops));
    std::vector<default_route> routes;
    // The datagram has no end marker, so the dump is not finished even though its routes were
    // read.
    EXPECT_FALSE(read_route_dump(datagram.data(), datagram.size(), routes).done);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].family, ip::kFamilyIPv6);
    EXPECT_EQ(text(routes[0].gateway), "fe80::1%3");
    EXPECT_EQ(text(routes[1].gateway), "fe80::2%4");
}

TEST(CommonsNetworkNetlinkTest, MessagesThatDoNotFitAreSkipped) {
    // The message is 16 bytes of netlink header, 12 of route header and an 8-byte attribute, 36 in
    // all. The edits below change only the low byte of a length field, which relies on
    // little-endian order.
    const bytes good = route(AF_INET, 0, RT_TABLE_MAIN, attr(RTA_OIF, u32(2)));
    struct Case {
        const char* name;
        bytes datagram;
        size_t routes;
    };
    bytes shorter_than_header = good;
    shorter_than_header[0] = 8;  // nlmsg_len below the header's own 16 bytes
    bytes longer_than_left = good;
    // Claims 40 bytes where 36 are present.
    longer_than_left[0] = uint8_t(good.size() + 4);
    bytes cut_attribute = route(AF_INET, 0, RT_TABLE_MAIN, join({attr(RTA_OIF, u32(2)), attr(RTA_GATEWAY, v4(1, 2, 3, 4))}));
    // The last attribute is a 4-byte header and a 4-byte address, so its length starts 8 bytes
    // before the end.
    cut_attribute[cut_attribute.size() - 8] = 200;  // the gateway's nla_len runs past the message
    bytes short_gateway = route(AF_INET, 0, RT_TABLE_MAIN, join({attr(RTA_OIF, u32(2)), attr(RTA_GATEWAY, bytes{1, 2})}));
    bytes short_oif = route(AF_INET, 0, RT_TABLE_MAIN, attr(RTA_OIF, bytes{2}));
    // A wrong message length ends the walk, since the start of the next message is unknown; that
    // is why the good route behind the short header is not counted. A bad gateway attribute costs
    // only the gateway, but without a readable interface index the route is dropped.
    const Case cases[] = {
        {"shorter than its header, then a good one", join({shorter_than_header, good}), 0},
        {"longer than the datagram", longer_than_left, 0},
        {"a good one, then a torn header", join({good, bytes{1, 2, 3}}), 1},
        {"an attribute that runs past its message", cut_attribute, 1},
        {"a gateway of the wrong size", short_gateway, 1},
        {"an interface index too short to read", short_oif, 0},
        {"a route message without its body", message(RTM_NEWROUTE, bytes{1, 2}), 0},
        {"nothing", bytes{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<default_route> routes;
        read_route_dump(c.datagram.data(), c.datagram.size(), routes);
        EXPECT_EQ(routes.size(), c.routes);
    }
}

TEST(CommonsNetworkNetlinkTest, ErrorRepliesAndChangeNotifications) {
    nlmsgerr error{};
    // The kernel sends errno values negated; the reader returns them positive and also marks the
    // dump as done.
    error.error = -EPERM;
    const bytes refused = message(NLMSG_ERROR, raw(error));
    std::vector<default_route> routes;
    const auto status = read_route_dump(refused.data(), refused.size(), routes);
    EXPECT_TRUE(status.done);
    EXPECT_EQ(status.error, EPERM);

    const struct {
        uint16_t type;
        bool change;
    } kinds[] = {{RTM_NEWADDR, true}, {RTM_DELADDR, true},  {RTM_NEWLINK, true}, {RTM_DELROUTE, true},
                 {RTM_NEWNEIGH, false}, {NLMSG_DONE, false}, {NLMSG_NOOP, false}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.type);
        // Eight bytes are fewer than a route message's 12-byte body, yet RTM_DELROUTE counts as a
        // change: the type alone decides.
        const bytes datagram = message(k.type, bytes(8, 0));
        EXPECT_EQ(has_network_change(datagram.data(), datagram.size()), k.change);
    }
    // A change behind a torn message is not believed.
    bytes torn = message(NLMSG_NOOP, bytes(8, 0));
    // A length of 4 is below the 16-byte header, so the walk stops before the address message.
    torn[0] = 4;
    const bytes after = join({torn, message(RTM_NEWADDR, bytes(8, 0))});
    EXPECT_FALSE(has_network_change(after.data(), after.size()));
}

TEST(CommonsNetworkNetlinkTest, Nl80211Replies) {
    const bytes interface_attrs = join({attr(NL80211_ATTR_IFINDEX, u32(4)), attr(NL80211_ATTR_IFTYPE, u32(NL80211_IFTYPE_STATION)),
                                        attr(NL80211_ATTR_SSID, bytes{'c', 'l', 'a', 's', 's'})});
    nl80211_interface_info interface;
    ASSERT_TRUE(read_nl80211_interface(interface_attrs.data(), interface_attrs.size(), interface));
    EXPECT_EQ(interface.ifindex, 4u);
    EXPECT_EQ(interface.iftype, uint32_t(NL80211_IFTYPE_STATION));
    EXPECT_EQ(interface.ssid, std::string("class"));
    // An SSID holds at most 32 bytes, so 33 is one too many.
    const bytes too_long_ssid = attr(NL80211_ATTR_SSID, bytes(33, 'x'));
    nl80211_interface_info nameless;
    EXPECT_FALSE(read_nl80211_interface(too_long_ssid.data(), too_long_ssid.size(), nameless));
    EXPECT_FALSE(nameless.ssid.has_value());

    // Information elements: a rates element, then the SSID.
    const bytes elements = {1, 2, 0x82, 0x84, 0, 5, 'c', 'l', 'a', 's', 's'};
    const bytes bss_attrs = attr(
        NL80211_ATTR_BSS,
        join({attr(NL80211_BSS_BSSID, bytes{2, 0x11, 0x22, 0x33, 0x44, 0x55}), attr(NL80211_BSS_FREQUENCY, u32(5180)),
              attr(NL80211_BSS_SIGNAL_MBM, u32(uint32_t(-6500))), attr(NL80211_BSS_STATUS, u32(NL80211_BSS_STATUS_ASSOCIATED)),
              attr(NL80211_BSS_INFORMATION_ELEMENTS, elements)}));
    nl80211_bss_info bss;
    ASSERT_TRUE(read_nl80211_bss(bss_attrs.data(), bss_attrs.size(), bss));
    EXPECT_TRUE(bss.associated);
    ASSERT_TRUE(bss.bssid.has_value());
    EXPECT_EQ(bss.bssid->size(), 6u);
    EXPECT_EQ(bss.frequency_mhz, 5180u);
    // The signal travels as an unsigned 32-bit value but is read as signed hundredths of a dBm, so
    // -6500 means -65 dBm.
    EXPECT_EQ(bss.signal_mbm, -6500);
    EXPECT_EQ(bss.ssid, std::string("class"));

    // Elements that claim more than there is name no SSID.
    const bytes torn_elements = attr(NL80211_ATTR_BSS, attr(NL80211_BSS_INFORMATION_ELEMENTS, bytes{0, 40, 'a'}));
    nl80211_bss_info torn;
    // The read still succeeds: element 0 claims 40 bytes with one present, so only the SSID is
    // lost. Without a status attribute the entry is not associated.
    ASSERT_TRUE(read_nl80211_bss(torn_elements.data(), torn_elements.size(), torn));
    EXPECT_FALSE(torn.ssid.has_value());
    EXPECT_FALSE(torn.associated);

    const bytes station_attrs = join({attr(NL80211_ATTR_MAC, bytes{2, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}),
                                      attr(NL80211_ATTR_STA_INFO, attr(NL80211_STA_INFO_SIGNAL, bytes{uint8_t(-58)}))});
    nl80211_station_info station;
    ASSERT_TRUE(read_nl80211_station(station_attrs.data(), station_attrs.size(), station));
    // Here the signal is a single byte in whole dBm: 198 on the wire is -58 when read as signed.
    EXPECT_EQ(station.signal_dbm, -58);
    // A MAC address has six bytes; with three the reply is refused.
    const bytes short_mac = attr(NL80211_ATTR_MAC, bytes{1, 2, 3});
    nl80211_station_info unnamed;
    EXPECT_FALSE(read_nl80211_station(short_mac.data(), short_mac.size(), unnamed));
}
