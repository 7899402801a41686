#pragma once
// The system provider of network information on Linux, in place of the
// Windows adapter, parameter and WLAN queries. It reads the system through a
// network_system_source: the Linux one takes interfaces from getifaddrs,
// default routes and gateways from an rtnetlink route dump, name servers from
// /etc/resolv.conf and the wireless link from nl80211 (libnl-genl-3); tests
// script a source of their own. Stateless between calls; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ip_address.h"
#include "network_info.h"

namespace orvex::commons::network {

// The result of one adapter scan.
struct adapter_info {
    int type = kNetworkUnknown;  // 1 wired Ethernet, 2 wireless, -1 other or none
    std::string ipv4;
    std::string gateway_ipv4;
    std::vector<std::string> ipv6_addresses;
    std::string gateway_ipv6;
};

// One interface as the system lists it.
struct interface_reading {
    std::string name;
    uint32_t index = 0;
    bool up = false;                       // administratively up and running
    int type = kNetworkUnknown;            // 1 wired Ethernet, 2 wireless, -1 other
    std::vector<ip::sockaddr_t> unicast;   // in the system's order
    std::vector<ip::sockaddr_t> gateways;  // of its default routes
};

// The connected network of one wireless interface, as far as nl80211 told.
struct wlan_reading {
    std::string ssid;
    // The BSS the interface is associated with, when the scan results list it.
    struct bss {
        uint8_t bssid[6] = {};
        std::optional<int> link_quality;  // 0..100
        std::optional<int> rssi;          // dBm
        uint32_t frequency_khz = 0;
    };
    std::optional<bss> associated;
    // Without that entry: the link's signal, and the BSSID of the connection.
    std::optional<int> signal_quality;  // 0..100
    std::optional<int> rssi;            // dBm
    std::optional<std::vector<uint8_t>> connection_bssid;
};

// What the provider reads from the system.
class network_system_source {
public:
    virtual ~network_system_source() = default;
    // Whether the system can be read at all; decided on the first call.
    virtual bool available() = 0;
    // The interfaces, those with a default route first (lowest metric, IPv4
    // before IPv6), then the rest by index. 0, or an errno value.
    virtual int list_interfaces(std::vector<interface_reading>& interfaces) = 0;
    // The resolver configuration's text; empty when it cannot be read.
    virtual std::string read_resolv_conf() = 0;
    // The connected networks of the wireless interfaces, in interface order;
    // false when nl80211 cannot be asked.
    virtual bool read_wlan(std::vector<wlan_reading>& networks) = 0;
};

// The Linux source. Usable when an rtnetlink socket opens.
std::shared_ptr<network_system_source> make_linux_network_source(
    std::string resolv_conf_path = "/etc/resolv.conf");

class system_network_info_provider final : public network_info_provider {
public:
    explicit system_network_info_provider(
        std::shared_ptr<network_system_source> source = make_linux_network_source());

    // The Windows libraries' availability: the source can be read.
    bool available();

    // Fills the record from the chosen adapter, the name servers and the
    // wireless link; always true (a failed scan leaves the record reset).
    bool get_network_info(network_info_t& info) override;
    int list_ipv4_adapters(std::vector<ipv4_adapter>& adapters) override;
    std::vector<std::string> get_dns_servers() override;

    // False when the source is unavailable; true otherwise, also after a
    // logged system error (the result then holds type -1 only).
    bool get_adapter_addresses(adapter_info& result);
    // True when a connected wireless network was found and described.
    bool get_wlan_info(network_info_t& info);

private:
    std::shared_ptr<network_system_source> source_;
};

// The name-server entries of a resolv.conf text that are IP literals, as
// written (a scope index or port stays), in order.
std::vector<std::string> parse_resolv_conf(const std::string& text);

// The first address whose first hexadecimal digit is 2 or 3, else the first,
// else "".
std::string select_global_ipv6(const std::vector<std::string>& addresses);
// The system's text form: the address alone, "%<scope id>" after a scoped
// IPv6 address; "" for an address of no known family.
std::string address_to_string(const ip::sockaddr_t& address);
std::string mac_to_string(const uint8_t mac[6]);
// quality > 0 ? quality / 25 + 1 : 0
int signal_level(int quality);
// quality < 1 -> -100; quality < 100 -> quality / 2 - 100; else -50.
int quality_to_rssi(int quality);
// The inverse used for readings in dBm: 2 * (dBm + 100), within 0..100.
int rssi_to_quality(int rssi);

}  // namespace orvex::commons::network
