/*
 * Runs the system network info provider against a scripted source, so that interfaces, wireless
 * state and name servers come from the test and not from the machine. The provider scans the
 * interfaces, adds wireless details for a Wi-Fi interface and reads the name servers, and the
 * results land in one network_info_t record. Further tests cover an unusable source, scan errors,
 * and the adapter lookup through the globally installed provider. The text and signal helpers are
 * then checked directly with their edge values.
 */
#include "network_info_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"

using namespace orvex::commons;
using namespace orvex::commons::network;

namespace {

// A system described by the test.
class ScriptedSource final : public network_system_source {
public:
    bool available() override { return usable; }
    int list_interfaces(std::vector<interface_reading>& out) override {
        // The interfaces are handed out together with the error code, so a test can set one
        // without the other.
        out = interfaces;
        return error;
    }
    std::string read_resolv_conf() override { return resolv_conf; }
    bool read_wlan(std::vector<wlan_reading>& out) override {
        out.clear();
        // An unset reading gives an empty list with a successful answer, which stands for a
        // wireless interface without a network.
        if (wlan) out.push_back(*wlan);
        return wlan_answers;
    }

    bool usable = true;
    int error = 0;
    std::vector<interface_reading> interfaces;
    std::string resolv_conf;
    bool wlan_answers = true;
    std::optional<wlan_reading> wlan;
};

interface_reading iface(const std::string& name, bool up, int type, const std::vector<std::string>& unicast,
                        const std::vector<std::string>& gateways) {
    interface_reading r;
    r.name = name;
    r.up = up;
    r.type = type;
    // The port plays no part here and is 0. A zone such as %2 stays in the address and is visible
    // in the expected texts.
    for (const auto& text : unicast) r.unicast.push_back(ip::to_address(text, 0));
    for (const auto& text : gateways) r.gateways.push_back(ip::to_address(text, 0));
    return r;
}

// Describes a network whose access point is known in detail. Its frequency is what lets the
// provider tell the 2.4 GHz and 5 GHz bands apart.
wlan_reading associated(uint32_t frequency_khz, std::optional<int> quality, std::optional<int> rssi) {
    wlan_reading w;
    w.ssid = "lesson-net";
    wlan_reading::bss bss;
    const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x5a};
    std::memcpy(bss.bssid, bssid, 6);
    bss.frequency_khz = frequency_khz;
    bss.link_quality = quality;
    bss.rssi = rssi;
    w.associated = bss;
    return w;
}

// Describes a connection whose access point has no entry of its own: associated stays empty, and
// signal and BSSID come from the connection. There is no frequency, so the expected subtype is 0.
wlan_reading unlisted(std::optional<int> quality, std::optional<int> rssi) {
    wlan_reading w;
    w.ssid = "lesson-net";
    w.signal_quality = quality;
    w.rssi = rssi;
    w.connection_bssid = std::vector<uint8_t>{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    return w;
}

const interface_reading kWifi = iface("wlan0", true, kNetworkWifi, {"192.0.2.20"}, {"192.0.2.1"});

}  // namespace

TEST(CommonsNetworkInfoTest, ScanAndWirelessTable) {
    // The four integers are in the order subtype, level, rssi, asu. The value -1 means not
    // measured, while subtype uses 0 for unknown.
    struct Case {
        const char* name;
        std::vector<interface_reading> interfaces;
        std::optional<wlan_reading> wlan;
        int type;
        const char* ipv4;
        const char* gateway_ipv4;
        const char* ipv6;
        std::vector<std::string> ipv6_addresses;
        const char* gateway_ipv6;
        int subtype, level, rssi, asu;
        const char* ssid;
        const char* bssid;
    };
    // In the signal rows asu repeats the quality, and a missing RSSI is worked out as quality / 2
    // - 100, so 80 gives -60. The row with quality 80 and a measured -71 shows that a measured
    // value is not replaced by the computed one. 5180000 kHz gives subtype 101 and 2412000 kHz
    // gives 100.
    const Case cases[] = {
        {"the later IPv4 address wins",
         {iface("eth0", true, kNetworkLan, {"192.0.2.10", "192.0.2.11"}, {"192.0.2.1"})}, std::nullopt,
         kNetworkLan, "192.0.2.11", "192.0.2.1", "", {}, "", 0, -1, -1, -1, "", ""},
        {"the first global IPv6 address, the list kept in order",
         {iface("eth0", true, kNetworkLan, {"fe80::1%2", "2001:db8::5", "2001:db8::6"}, {"fe80::9%2"})},
         std::nullopt, kNetworkLan, "", "", "2001:db8::5", {"fe80::1%2", "2001:db8::5", "2001:db8::6"}, "fe80::9%2",
         0, -1, -1, -1, "", ""},
        {"only a link-local address",
         {iface("eth0", true, kNetworkLan, {"fe80::1%2"}, {"fe80::9%2"})}, std::nullopt, kNetworkLan, "", "",
         "fe80::1%2", {"fe80::1%2"}, "fe80::9%2", 0, -1, -1, -1, "", ""},
        {"no interface up", {iface("eth0", false, kNetworkLan, {"192.0.2.10"}, {"192.0.2.1"})}, std::nullopt,
         kNetworkUnknown, "", "", "", {}, "", 0, -1, -1, -1, "", ""},
        {"an interface without gateway is passed over",
         {iface("lo", true, kNetworkUnknown, {"127.0.0.1"}, {}),
          iface("eth1", true, kNetworkLan, {"198.51.100.7"}, {"198.51.100.1"})},
         std::nullopt, kNetworkLan, "198.51.100.7", "198.51.100.1", "", {}, "", 0, -1, -1, -1, "", ""},
        {"an interface without addresses is passed over",
         {iface("d0", true, kNetworkLan, {}, {"192.0.2.1"}),
          iface("eth1", true, kNetworkLan, {"198.51.100.7"}, {"198.51.100.1"})},
         std::nullopt, kNetworkLan, "198.51.100.7", "198.51.100.1", "", {}, "", 0, -1, -1, -1, "", ""},
        {"another kind of interface", {iface("tun0", true, kNetworkUnknown, {"10.8.0.2"}, {"10.8.0.1"})},
         std::nullopt, kNetworkUnknown, "10.8.0.2", "10.8.0.1", "", {}, "", 0, -1, -1, -1, "", ""},
        {"a 5 GHz channel", {kWifi}, associated(5180000, 70, -65), kNetworkWifi, "192.0.2.20", "192.0.2.1", "", {},
         "", 101, 3, -65, 70, "lesson-net", "02:11:22:33:44:5a"},
        {"a 2.4 GHz channel", {kWifi}, associated(2412000, 30, -85), kNetworkWifi, "192.0.2.20", "192.0.2.1", "",
         {}, "", 100, 2, -85, 30, "lesson-net", "02:11:22:33:44:5a"},
        {"quality 80 and no RSSI", {kWifi}, unlisted(80, std::nullopt), kNetworkWifi, "192.0.2.20", "192.0.2.1", "",
         {}, "", 0, 4, -60, 80, "lesson-net", "02:aa:bb:cc:dd:ee"},
        {"quality 100 and no RSSI", {kWifi}, unlisted(100, std::nullopt), kNetworkWifi, "192.0.2.20", "192.0.2.1",
         "", {}, "", 0, 5, -50, 100, "lesson-net", "02:aa:bb:cc:dd:ee"},
        {"quality 0 and no RSSI", {kWifi}, unlisted(0, std::nullopt), kNetworkWifi, "192.0.2.20", "192.0.2.1", "",
         {}, "", 0, 0, -100, 0, "lesson-net", "02:aa:bb:cc:dd:ee"},
        {"the station's RSSI is taken as it is", {kWifi}, unlisted(80, -71), kNetworkWifi, "192.0.2.20",
         "192.0.2.1", "", {}, "", 0, 4, -71, 80, "lesson-net", "02:aa:bb:cc:dd:ee"},
        {"nl80211 tells no signal: those fields stay unmeasured", {kWifi}, unlisted(std::nullopt, std::nullopt),
         kNetworkWifi, "192.0.2.20", "192.0.2.1", "", {}, "", 0, -1, -1, -1, "lesson-net", "02:aa:bb:cc:dd:ee"},
        {"a wireless interface with no connected network is disconnected", {kWifi}, std::nullopt,
         kNetworkDisconnected, "192.0.2.20", "192.0.2.1", "", {}, "", 0, -1, -1, -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<ScriptedSource>();
        source->interfaces = c.interfaces;
        source->wlan = c.wlan;
        // The name server is the same in each case, since it is read independently of which
        // interface is chosen.
        source->resolv_conf = "nameserver 192.0.2.53\n";
        system_network_info_provider provider(source);
        network_info_t info;
        // Stale values of an earlier reading must not survive.
        info.ssid = "old";
        info.ipv6_addresses = {"2001:db8::dead"};
        // No case expects level 9, so a level that was not reset would show, as would the old SSID
        // and address.
        info.level = 9;
        ASSERT_TRUE(provider.get_network_info(info));
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.ipv4, c.ipv4);
        EXPECT_EQ(info.gateway_ipv4, c.gateway_ipv4);
        EXPECT_EQ(info.ipv6, c.ipv6);
        EXPECT_EQ(info.ipv6_addresses, c.ipv6_addresses);
        EXPECT_EQ(info.gateway_ipv6, c.gateway_ipv6);
        EXPECT_EQ(info.subtype, c.subtype);
        EXPECT_EQ(info.level, c.level);
        EXPECT_EQ(info.rssi, c.rssi);
        EXPECT_EQ(info.asu, c.asu);
        EXPECT_EQ(info.ssid, c.ssid);
        EXPECT_EQ(info.bssid, c.bssid);
        EXPECT_EQ(info.dns_servers, std::vector<std::string>{"192.0.2.53"});
    }
}

TEST(CommonsNetworkInfoTest, UnusableSystemLeavesTheRecordReset) {
    auto source = std::make_shared<ScriptedSource>();
    source->usable = false;
    // Interfaces and name servers are scripted although the source is unusable, so that any use of
    // them would show up in the record.
    source->interfaces = {iface("eth0", true, kNetworkLan, {"192.0.2.10"}, {"192.0.2.1"})};
    source->resolv_conf = "nameserver 192.0.2.53\n";
    auto provider = std::make_shared<system_network_info_provider>(source);
    EXPECT_FALSE(provider->available());

    network_info_t info;
    info.type = kNetworkLan;  // an earlier reading's type stays
    info.ipv4 = "192.0.2.99";
    // The call still reports success, so its result does not tell a caller that the system was
    // unusable. The emptied fields do, or available().
    ASSERT_TRUE(provider->get_network_info(info));
    EXPECT_EQ(info.type, kNetworkLan);
    EXPECT_EQ(info.ipv4, "");
    EXPECT_EQ(info.rssi, -1);
    EXPECT_TRUE(info.dns_servers.empty());
    EXPECT_TRUE(provider->get_dns_servers().empty());

    LogCapture log;
    set_network_info_provider(provider);
    // Through the installed provider the unusable source appears as error 50, which becomes an
    // empty list and one log line.
    EXPECT_TRUE(get_gateway_adapter_addresses(0).empty());
    // Removing the provider leaves log in place, so the line can still be checked afterwards.
    set_network_info_provider(nullptr);
    EXPECT_TRUE(log.contains(2, "GetAdaptersInfo failed with error: 50\n"));
}

TEST(CommonsNetworkInfoTest, ScanErrorsAreLoggedAndKeepTheNameServers) {
    auto source = std::make_shared<ScriptedSource>();
    // The provider shares this source, so changes made to it later take effect on the next call.
    source->resolv_conf = "nameserver 192.0.2.53\n";
    system_network_info_provider provider(source);
    {
        LogCapture log;
        source->error = EACCES;
        network_info_t info;
        ASSERT_TRUE(provider.get_network_info(info));
        EXPECT_EQ(info.type, kNetworkUnknown);
        // A failed interface scan does not stop the name servers from being read.
        EXPECT_EQ(info.dns_servers, std::vector<std::string>{"192.0.2.53"});
        // One failure gives two lines, the first with the error number and the second with its
        // text.
        EXPECT_TRUE(log.contains(2, "Failed to get network adapter addresses, err=" + std::to_string(EACCES)));
        EXPECT_TRUE(log.contains(2, std::string("failed to get network adapter, err=") + std::strerror(EACCES)));
    }
    {
        LogCapture log;
        source->error = 0;  // and no interface at all
        adapter_info scan;
        // Finding no interface is a success with an unknown type, and differs from an error by its
        // own log line.
        EXPECT_TRUE(provider.get_adapter_addresses(scan));
        EXPECT_EQ(scan.type, kNetworkUnknown);
        EXPECT_TRUE(log.contains(2, "No addresses were found when getting network adapters"));
    }
}

TEST(CommonsNetworkInfoTest, GatewayAdaptersComeFromTheInstalledProvider) {
    auto source = std::make_shared<ScriptedSource>();
    source->interfaces = {
        iface("eth1", true, kNetworkLan, {"198.51.100.5"}, {}),
        iface("eth0", true, kNetworkLan, {"192.0.2.10", "2001:db8::10", "192.0.2.11"}, {"192.0.2.1"}),
        iface("eth2", false, kNetworkLan, {"203.0.113.5"}, {"203.0.113.1"}),
    };
    set_network_info_provider(std::make_shared<system_network_info_provider>(source));
    // eth1 has no gateway and drops out, and the IPv6 address of eth0 is left out of this IPv4
    // list. eth2 is down but still listed, unlike in get_network_info, which passes over
    // interfaces that are down.
    EXPECT_EQ(get_gateway_adapter_addresses(0), (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "203.0.113.5"}));
    // The argument 1 does not pick the second entry; the first address of the list is still
    // returned.
    EXPECT_EQ(first_adapter_address(1), "192.0.2.10");
    set_network_info_provider(nullptr);
}

TEST(CommonsNetworkInfoTest, ResolvConfNameServers) {
    const struct {
        const char* text;
        std::vector<std::string> servers;
    } cases[] = {
        {"nameserver 192.0.2.53\nnameserver 2001:db8::53\n", {"192.0.2.53", "2001:db8::53"}},
        {"# nameserver 192.0.2.1\n; nameserver 192.0.2.2\nsearch example.org\noptions ndots:2\n", {}},
        {"nameserver\t192.0.2.53 # the office\r\n  nameserver   fe80::1%eth0\n", {"192.0.2.53", "fe80::1%eth0"}},
        {"nameserver\nnameserver \nnameserver resolver.example\nnameserver 0.0.0.0\n", {}},
        {"nameservers 192.0.2.1\nxnameserver 192.0.2.2\nnameserver 192.0.2.3", {"192.0.2.3"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_resolv_conf(c.text), c.servers);
    }
    // A NUL inside the text does not end it.
    static const char with_nul[] = "nameserver 192.0.2.53\n\0\nnameserver 192.0.2.54\n";
    // The explicit length carries the inner NUL into the string; minus 1 leaves out the one that
    // ends the array.
    EXPECT_EQ(parse_resolv_conf(std::string(with_nul, sizeof(with_nul) - 1)),
              (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
}

TEST(CommonsNetworkInfoTest, TextHelpers) {
    EXPECT_EQ(select_global_ipv6({}), "");
    // A global address wins over a link-local one that stands before it.
    EXPECT_EQ(select_global_ipv6({"fe80::1", "3fff::1"}), "3fff::1");
    // "20::1" is 0020::1, no global address although its text starts with 2.
    EXPECT_EQ(select_global_ipv6({"20::1", "fc00::1"}), "20::1");
    // Unreadable text is passed over in favour of a global address behind it.
    EXPECT_EQ(select_global_ipv6({"not an address", "2001:db8::1"}), "2001:db8::1");

    EXPECT_EQ(address_to_string(ip::to_address("192.0.2.1", 0)), "192.0.2.1");
    // The zone is part of this text, because a link-local address cannot be reached without
    // knowing its interface.
    EXPECT_EQ(address_to_string(ip::to_address("fe80::1%7", 0)), "fe80::1%7");
    EXPECT_EQ(address_to_string(ip::sockaddr_t()), "");
    const uint8_t mac[6] = {0, 0x1b, 0xff, 0x0a, 0x9c, 0xe0};
    // Each byte takes two lowercase digits, so 0 becomes 00 and 0x0a becomes 0a.
    EXPECT_EQ(mac_to_string(mac), "00:1b:ff:0a:9c:e0");

    const struct {
        int quality, level, rssi;
    } signal[] = {{-5, 0, -100}, {0, 0, -100}, {1, 1, -100}, {24, 1, -88}, {25, 2, -88},
                  {80, 4, -60},  {99, 4, -51}, {100, 5, -50}, {120, 5, -50}};
    // Quality is first held to 0 through 100, so -5 acts like 0 and 120 like 100. Level 0 is kept
    // for quality 0; above it the level is quality / 25 + 1, so 24 gives 1, 25 gives 2 and 99
    // gives 4. RSSI is quality / 2 - 100 with whole-number division, which is why 24 and 25 both
    // give -88.
    for (const auto& s : signal) {
        SCOPED_TRACE(s.quality);
        EXPECT_EQ(signal_level(s.quality), s.level);
        EXPECT_EQ(quality_to_rssi(s.quality), s.rssi);
    }
    // The way back is 2 * (rssi + 100), held to the same range: -60 gives 80, -20 would give 160
    // and stops at 100, and -120 would give -40 and stops at 0.
    EXPECT_EQ(rssi_to_quality(-60), 80);
    EXPECT_EQ(rssi_to_quality(-20), 100);
    EXPECT_EQ(rssi_to_quality(-120), 0);
}
