#include "network_info.h"

#include <event2/util.h>
#include <netinet/in.h>

#include <mutex>

#include "ip_address.h"
#include "log.h"

namespace orvex::commons::network {
namespace {

constexpr int kNotSupported = 50;

// Stands in until the system provider is installed: no adapters, no servers.
class no_network_info_provider final : public network_info_provider {
public:
    bool get_network_info(network_info_t&) override { return true; }
    int list_ipv4_adapters(std::vector<ipv4_adapter>& adapters) override {
        adapters.clear();
        return kNotSupported;
    }
    std::vector<std::string> get_dns_servers() override { return {}; }
};

std::mutex g_provider_mutex;
std::shared_ptr<network_info_provider> g_provider;

}  // namespace

bool network_info_t::has_global_ipv6() const {
    uint8_t addr[16] = {};
    unsigned scope = 0;
    if (evutil_inet_pton_scope(AF_INET6, ipv6.c_str(), addr, &scope) != 1) return false;
    // The top four bits 2 or 3 select 2000::/3, the global unicast range: 2001:db8::1 starts with
    // 0x20 and passes, fe80::1 gives 15 and fails.
    const int high = addr[0] >> 4;
    return high == 2 || high == 3;
}

void set_network_info_provider(std::shared_ptr<network_info_provider> provider) {
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    g_provider = std::move(provider);
}

std::shared_ptr<network_info_provider> current_network_info_provider() {
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    if (!g_provider) g_provider = std::make_shared<no_network_info_provider>();
    return g_provider;
}

bool install_network_info_provider_if_unset(const std::function<std::shared_ptr<network_info_provider>()>& make) {
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    if (g_provider && !dynamic_cast<no_network_info_provider*>(g_provider.get())) return false;
    // Runs under the lock, so that two threads cannot both install; make must therefore not call
    // back into the provider functions here, which would deadlock.
    auto provider = make();
    if (!provider) return false;
    g_provider = std::move(provider);
    return true;
}

std::vector<std::string> get_gateway_adapter_addresses(int /*type*/) {
    std::vector<ipv4_adapter> adapters;
    const int error = current_network_info_provider()->list_ipv4_adapters(adapters);
    std::vector<std::string> addresses;
    if (error != 0) {
        log(2, "GetAdaptersInfo failed with error: %d\n", error);
        return addresses;
    }
    for (const auto& adapter : adapters) {
        // The first gateway alone decides whether an adapter counts; later ones are not looked at.
        if (adapter.gateways.empty() || ip::normalize_ip_literal(adapter.gateways.front()).empty()) continue;
        for (const auto& address : adapter.addresses) {
            if (!ip::normalize_ip_literal(address).empty()) addresses.push_back(address);
        }
    }
    return addresses;
}

std::string first_adapter_address(int type) {
    auto addresses = get_gateway_adapter_addresses(type);
    return addresses.empty() ? std::string() : addresses.front();
}

}  // namespace orvex::commons::network
