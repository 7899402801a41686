#pragma once
// The SDK's view of the machine's network: the current record, its changes
// announced on the loop thread, and the NAT64 prefix learned from an IPv6
// source address. A platform watcher reads the network on a thread of its
// own and hands every record to the monitor, which applies it on the loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "async_queue.h"
#include "event_engine.h"
#include "network_info.h"
#include "sigslot.h"

namespace orvex::commons::network {

// While the picture is incomplete the watcher re-reads it this often.
constexpr std::chrono::milliseconds kIncompletePollPeriod{2000};

using network_report = std::function<void(const network_info_t&)>;

// Reads the network on a thread of its own whenever it may have changed and
// hands each record to its callback there. The destructor stops and joins
// that thread before anything it uses goes away.
class network_watcher {
public:
    virtual ~network_watcher() = default;
};

// The rtnetlink watcher: link, IPv4/IPv6 address and route groups. It waits
// without end while the picture is complete (a wireless network with SSID
// and BSSID) and re-reads every `poll_period` otherwise; an eventfd stops it.
// Without an rtnetlink socket no thread runs and no change is reported.
class NetworkMonitorNetlinkImpl final : public network_watcher {
public:
    explicit NetworkMonitorNetlinkImpl(network_report callback,
                                       std::chrono::milliseconds poll_period = kIncompletePollPeriod);
    ~NetworkMonitorNetlinkImpl() override;
    NetworkMonitorNetlinkImpl(const NetworkMonitorNetlinkImpl&) = delete;
    NetworkMonitorNetlinkImpl& operator=(const NetworkMonitorNetlinkImpl&) = delete;

    bool running() const { return thread_.joinable(); }

private:
    void run();
    // Reads the network, reports it, and gives the next wait (-1: none).
    int check_network();

    network_report callback_;
    std::chrono::milliseconds poll_period_;
    int socket_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

// Never fires on its own: a test hands it records through `report`, which
// calls the callback on the calling thread as the watcher's thread would.
class fake_network_watcher final : public network_watcher {
public:
    explicit fake_network_watcher(network_report callback) : callback_(std::move(callback)) {}
    void report(const network_info_t& info) {
        if (callback_) callback_(info);
    }

private:
    network_report callback_;
};

using watcher_factory = std::function<std::unique_ptr<network_watcher>(network_report)>;
watcher_factory netlink_watcher_factory();

// The process-wide NAT64 prefix (up to 12 address bytes) when one is set.
// Nothing in the SDK sets it, so ipv4_to_ipv6 uses 64:ff9b::/96.
std::optional<std::string> get_nat64_prefix();

}  // namespace orvex::commons::network

namespace orvex::rtc {

class RtcContext;

// Lives on the loop thread of `engine`; constructed (and refreshed once) on
// the thread that builds the engine context before that loop runs. The
// watcher's thread reaches it only through onPlatformNetworkChanged.
class NetworkMonitor {
public:
    // Receives each record the watcher read, on the watcher's thread. The
    // engine hands it on as a command; without a hook the monitor queues
    // the record to its own loop and applies it there.
    using platform_hook = std::function<void(const commons::network::network_info_t&)>;

    NetworkMonitor(RtcContext* context, commons::event_engine* engine, platform_hook hook = {},
                   commons::network::watcher_factory watcher = commons::network::netlink_watcher_factory());
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // (IPv6-only state changed, old type, new type).
    sigslot::signal<bool, int, int> networkChanged;
    // A NAT64 prefix was learned; emitted from the loop, after the call that
    // learned it returned.
    sigslot::signal<> nat64PrefixLearned;

    // Reads the network now and applies it.
    void refresh();
    // Applies a record: logs and signals a change of type or IPv6-only state.
    void onNetworkChanged(const commons::network::network_info_t& info);
    // The watcher's thread: hands the record on (see platform_hook).
    void onPlatformNetworkChanged(const commons::network::network_info_t& info);
    // True when the text is an IPv6 address and no prefix was known: its
    // first 12 bytes become the prefix until the next applied record.
    bool getIpv6Address(const std::string& address);

    RtcContext* context() const { return context_; }
    commons::event_engine* engine() const { return engine_; }
    const commons::network::network_info_t& current() const { return current_; }
    const std::string& nat64Prefix() const { return nat64_prefix_; }
    static bool isIpv6Only(const commons::network::network_info_t& info);

private:
    RtcContext* context_;
    commons::event_engine* engine_;
    commons::network::network_info_t current_;
    std::string nat64_prefix_;
    platform_hook hook_;
    commons::job_queue jobs_;
    // Last member: its thread stops before the members above go.
    std::unique_ptr<commons::network::network_watcher> watcher_;
};

}  // namespace orvex::rtc
