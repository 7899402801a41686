/*
 * Holds the current network record and a learned NAT64 prefix, and signals when either changes in
 * a way subscribers care about. Records arrive from refresh or from the watcher's thread, which
 * passes them to the hook or queues them for the loop; both paths are meant to end in
 * onNetworkChanged. The record and the prefix have no lock, so they must be touched on the loop
 * thread only, apart from the setup before the loop runs.
 */
#include "network_monitor.h"

#include <event2/util.h>
#include <netinet/in.h>

#include <utility>

#include "ip_address.h"
#include "log.h"
#include "system_helpers.h"

namespace orvex::commons::network {

std::optional<std::string> get_nat64_prefix() {
    std::string prefix = ip::nat64_prefix();
    if (prefix.empty()) return std::nullopt;
    return prefix;
}

}  // namespace orvex::commons::network

namespace orvex::rtc {

using commons::network::network_info_t;

namespace {

// A 96-bit prefix; the remaining 4 of the 16 address bytes hold the embedded IPv4 address.
constexpr size_t kNat64PrefixBytes = 12;

}  // namespace

NetworkMonitor::NetworkMonitor(RtcContext* context, commons::event_engine* engine, platform_hook hook,
                               commons::network::watcher_factory watcher)
    : context_(context),
      engine_(engine),
      hook_(std::move(hook)),
      jobs_(engine->base(), [](commons::job& job) { job(); }) {
    // Started last, when every member is ready, since the callback may come from another thread at
    // once. An empty factory leaves only refresh and direct calls as input.
    if (watcher) {
        watcher_ = watcher([this](const network_info_t& info) { onPlatformNetworkChanged(info); });
    }
}

NetworkMonitor::~NetworkMonitor() {
    // The watcher's thread calls into this object: it ends before anything goes.
    watcher_.reset();
}

bool NetworkMonitor::isIpv6Only(const network_info_t& info) {
    if (info.type != commons::network::kNetworkLan && info.type != commons::network::kNetworkWifi) return false;
    // IPv4 counts only with both an address and a gateway, so an address alone does not stop a
    // network from being IPv6-only.
    if (!info.ipv4.empty() && !info.gateway_ipv4.empty()) return false;
    return info.has_global_ipv6();
}

void NetworkMonitor::refresh() {
    network_info_t info;
    if (!commons::network::current_network_info_provider()->get_network_info(info)) return;
    if (info.ipv4.empty()) {
        const std::string first = commons::network::first_adapter_address(info.type);
        if (commons::ip::is_ipv4(first)) info.ipv4 = first;
    }
    onNetworkChanged(info);
}

void NetworkMonitor::onNetworkChanged(const network_info_t& info) {
    // Dropped for every record, even one that signals nothing, so the prefix must be learned again
    // afterwards.
    nat64_prefix_.clear();
    const int old_type = current_.type;
    const bool was_ipv6_only = isIpv6Only(current_);
    current_ = info;
    const bool ipv6_only = isIpv6Only(current_);
    // The new record is already stored here: a changed address or signal strength shows in
    // current() without a signal.
    if (old_type == current_.type && was_ipv6_only == ipv6_only) return;
    commons::log(1,
                 "network: '%s' -> '%s' ipv4/v6 '%s'/'%s' gw '%s'/'%s' subtype %d level %d ssid '%s' bssid '%s' "
                 "rssi %d asu %d",
                 commons::network_type_name(old_type).c_str(), commons::network_type_name(current_.type).c_str(),
                 current_.ipv4.c_str(), current_.ipv6.c_str(), current_.gateway_ipv4.c_str(),
                 current_.gateway_ipv6.c_str(), current_.subtype, current_.level, current_.ssid.c_str(),
                 current_.bssid.c_str(), current_.rssi, current_.asu);
    networkChanged(was_ipv6_only != ipv6_only, old_type, current_.type);
}

void NetworkMonitor::onPlatformNetworkChanged(const network_info_t& info) {
    if (hook_) {
        hook_(info);
        return;
    }
    // The record is copied into the job, as the caller's reference need not outlive this call.
    jobs_.push([this, info] { onNetworkChanged(info); });
}

bool NetworkMonitor::getIpv6Address(const std::string& address) {
    // The first prefix learned wins until onNetworkChanged clears it.
    if (!nat64_prefix_.empty()) return false;
    if (address.find(':') == std::string::npos) return false;
    const std::string literal = commons::ip::normalize_ip_literal(address);
    uint8_t bytes[16] = {};
    unsigned scope = 0;
    // Text that is no address teaches nothing (it would read as all zeros).
    if (evutil_inet_pton_scope(AF_INET6, address.c_str(), bytes, &scope) != 1) return false;
    commons::log(1, "ipv6 from dns %s", literal.c_str());
    nat64_prefix_.assign(reinterpret_cast<const char*>(bytes), kNat64PrefixBytes);
    // Subscribers run on the loop, never inside the socket callback that
    // brought the address.
    jobs_.push([this] { nat64PrefixLearned(); });
    return true;
}

}  // namespace orvex::rtc
