#pragma once
// The description of the current network and the seam through which the SDK
// reads it from the system. The real provider (netlink, getifaddrs,
// resolv.conf, nl80211) is installed by the network layer; tests install the
// fake one, which reports a LAN on 127.0.0.1.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvex::commons::network {

constexpr int kNetworkUnknown = -1;
constexpr int kNetworkDisconnected = 0;
constexpr int kNetworkLan = 1;
constexpr int kNetworkWifi = 2;

// A plain value: any thread.
struct network_info_t {
    std::string ipv4;
    std::string gateway_ipv4;
    std::string ipv6;
    std::vector<std::string> ipv6_addresses;
    std::vector<std::string> dns_servers;
    std::string gateway_ipv6;
    int type = kNetworkUnknown;
    int subtype = 0;
    int level = 0;
    int rssi = 0;
    int asu = 0;
    std::string ssid;
    std::string bssid;

    // Whether `ipv6` lies in the global unicast range 2000::/3.
    bool has_global_ipv6() const;
};

// One adapter of the IPv4 adapter list, in the system's order. A plain value.
struct ipv4_adapter {
    std::vector<std::string> addresses;
    std::vector<std::string> gateways;
};

// Home thread: any; a provider answers whichever thread reads (the network
// monitor's and the SDK loop's), so it keeps no unguarded state. Installing
// one is guarded too.
class network_info_provider {
public:
    virtual ~network_info_provider() = default;
    // Fills the record from the system; true unless the read failed outright.
    virtual bool get_network_info(network_info_t& info) = 0;
    // The IPv4 adapter list; 0, or a system error code (the list is then empty).
    virtual int list_ipv4_adapters(std::vector<ipv4_adapter>& adapters) = 0;
    virtual std::vector<std::string> get_dns_servers() = 0;
};

// Installs the provider every reading goes through; null restores the
// default, which reports no network until the system provider is installed.
void set_network_info_provider(std::shared_ptr<network_info_provider> provider);
std::shared_ptr<network_info_provider> current_network_info_provider();
// Installs what `make` gives (when not null) unless a provider was installed;
// true when it installed one.
bool install_network_info_provider_if_unset(const std::function<std::shared_ptr<network_info_provider>()>& make);

// Every address of the adapters whose first gateway is an IP literal, each
// itself an IP literal, in the system's order.
std::vector<std::string> get_gateway_adapter_addresses(int type);
// The first of them, or "" when there is none.
std::string first_adapter_address(int type);

}  // namespace orvex::commons::network
