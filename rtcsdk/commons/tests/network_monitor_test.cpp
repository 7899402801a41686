/*
 * Checks how NetworkMonitor turns network records into change signals, an IPv6-only state and a
 * learned NAT64 prefix, and how the rtnetlink watcher supplies those records. Tests on the fixture
 * drive a fake watcher and an event loop by hand: a record passed straight to onNetworkChanged
 * takes effect at once, while one reported by the watcher waits for a loop pass. The watcher tests
 * run the real rtnetlink watcher, two of them against a NetworkMonitor-free Reports object inside
 * an isolated namespace. The info provider, the log sink and one NAT64 prefix are process-wide, so
 * what one test installs has to be taken out again before the next.
 */
#include "network_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ip_address.h"
#include "log.h"
#include "netns.h"
#include "network_info_system.h"
#include "network_doubles.h"

using namespace orvex::commons;
using namespace orvex::commons::network;
using orvex::rtc::NetworkMonitor;

namespace {

// An upper bound, not a delay: the waits below return as soon as their condition holds, so only a
// failing run spends the full ten seconds.
constexpr auto kGenerousWait = std::chrono::seconds(10);

// Log lines from any thread.
class LockedLog {
public:
    // The sink captures this object's address, so the object has to stay in place while it is
    // installed. Lines may come from other threads, hence the lock on both the writing and the
    // reading side.
    LockedLog() {
        set_log_sink([this](int level, const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, text);
        });
    }
    // Runs before the mutex and the vector are destroyed, so later log lines no longer reach a
    // dead object.
    ~LockedLog() { set_log_sink(nullptr); }
    // Returns copies, so the caller can inspect them without the lock. Searching backwards from
    // position 0 can only match at the very start, which makes rfind a starts-with test.
    std::vector<std::string> starting(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [level, text] : lines_) {
            if (text.rfind(prefix, 0) == 0) out.push_back(text);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

// Inheriting has_slots breaks the signal connections when this object is destroyed. There is no
// lock because the tests emit only from direct calls or loop passes on their own thread.
struct Emissions : sigslot::has_slots<> {
    std::vector<std::tuple<bool, int, int>> changes;
    int prefixes = 0;
    void onChanged(bool ipv6_only_changed, int old_type, int new_type) {
        changes.emplace_back(ipv6_only_changed, old_type, new_type);
    }
    void onPrefix() { ++prefixes; }
};

// Fields without a parameter, such as the IPv6 gateway, SSID and signal values, keep the defaults
// of network_info_t.
network_info_t record(int type, const std::string& ipv4, const std::string& gateway4, const std::string& ipv6) {
    network_info_t info;
    info.type = type;
    info.ipv4 = ipv4;
    info.gateway_ipv4 = gateway4;
    info.ipv6 = ipv6;
    return info;
}

// Records the watcher's reports; tests wait for one that matches.
class Reports {
public:
    // The returned callable points back to this object, so a Reports must outlive the watcher that
    // holds it. The tests get this by declaring it before the watcher.
    network_report callback() {
        return [this](const network_info_t& info) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(info);
            changed_.notify_all();
        };
    }
    // Counts matches over the whole history, so a report that arrived before the call is not
    // missed. With a count of 4, three matching reports keep it waiting and the fourth releases
    // it; false means the time ran out.
    bool wait_for(const std::function<bool(const network_info_t&)>& match, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGenerousWait, [&] {
            size_t n = 0;
            for (const auto& info : seen_) n += match(info) ? 1 : 0;
            return n >= count;
        });
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<network_info_t> seen_;
};

// A monitor on a loop that the test pumps, with the fake watcher.
class CommonsNetworkMonitorTest : public ::testing::Test {
protected:
    // The provider is installed before the monitor is built, so the monitor never sees an earlier
    // one. The factory gives ownership of the fake watcher away and keeps only a raw pointer for
    // injecting reports.
    CommonsNetworkMonitorTest() {
        set_network_info_provider(std::make_shared<fake_network_info_provider>());
        monitor_ = std::make_unique<NetworkMonitor>(nullptr, &engine_, hook_, [this](network_report report) {
            auto watcher = std::make_unique<fake_network_watcher>(std::move(report));
            watcher_ = watcher.get();
            return watcher;
        });
        monitor_->networkChanged.connect(&seen_, &Emissions::onChanged);
        monitor_->nat64PrefixLearned.connect(&seen_, &Emissions::onPrefix);
    }
    ~CommonsNetworkMonitorTest() override {
        // The monitor is reset by hand because seen_ is declared after it and would otherwise be
        // destroyed first. The process-wide provider and prefix are then cleared for the next
        // test.
        monitor_.reset();
        set_network_info_provider(nullptr);
        ip::clear_nat64_prefix();
    }
    // Runs only what is ready and never blocks. Repeating the pass lets work that one pass makes
    // ready run in a later one.
    void pump() {
        for (int i = 0; i < 3; ++i) event_base_loop(engine_.base(), EVLOOP_NONBLOCK);
    }

    // Declared before monitor_, which keeps its address, so the loop is still there when the
    // monitor goes.
    event_engine engine_;
    // Left empty, so records from the watcher are applied to the monitor instead of being handed
    // elsewhere.
    NetworkMonitor::platform_hook hook_;
    // Borrowed from the watcher the monitor owns; it must not be used once monitor_ is reset.
    fake_network_watcher* watcher_ = nullptr;
    std::unique_ptr<NetworkMonitor> monitor_;
    Emissions seen_;
};

}  // namespace

TEST_F(CommonsNetworkMonitorTest, ChangeShapes) {
    LockedLog log;
    // A direct call needs no pump. The monitor starts at type -1, so the first LAN record (1) is
    // already a change and gives (false, -1, 1).
    monitor_->onNetworkChanged(record(kNetworkLan, "192.0.2.10", "192.0.2.1", ""));
    ASSERT_EQ(seen_.changes.size(), 1u);
    EXPECT_EQ(seen_.changes[0], std::make_tuple(false, -1, 1));

    // Same type, same IPv6-only state, new addresses: taken in silence.
    monitor_->onNetworkChanged(record(kNetworkLan, "192.0.2.11", "192.0.2.1", "2001:db8::11"));
    EXPECT_EQ(monitor_->current().ipv4, "192.0.2.11");
    EXPECT_EQ(seen_.changes.size(), 1u);

    // A global IPv6 address next to a working IPv4 address and gateway is not IPv6 only, so just
    // the type moves, from 1 to 2, and the flag stays false.
    network_info_t wifi = record(kNetworkWifi, "192.0.2.20", "192.0.2.1", "2001:db8::20");
    wifi.ssid = "lesson-net";
    wifi.bssid = "02:11:22:33:44:55";
    wifi.subtype = 101;
    wifi.level = 4;
    wifi.rssi = -60;
    wifi.asu = 80;
    monitor_->onNetworkChanged(wifi);
    ASSERT_EQ(seen_.changes.size(), 2u);
    EXPECT_EQ(seen_.changes[1], std::make_tuple(false, 1, 2));

    // The IPv4 gateway goes while a global IPv6 address stays: IPv6 only.
    wifi.gateway_ipv4.clear();
    monitor_->onNetworkChanged(wifi);
    ASSERT_EQ(seen_.changes.size(), 3u);
    EXPECT_EQ(seen_.changes[2], std::make_tuple(true, 2, 2));

    // Four records gave three lines, one for each emission; the silent address update logged
    // nothing.
    const auto lines = log.starting("network: ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "network: 'NETWORK_UNKOWN' -> 'LAN' ipv4/v6 '192.0.2.10'/'' gw '192.0.2.1'/'' subtype 0 level 0 ssid '' "
              "bssid '' rssi 0 asu 0");
    EXPECT_EQ(lines[1],
              "network: 'LAN' -> 'WIFI' ipv4/v6 '192.0.2.20'/'2001:db8::20' gw '192.0.2.1'/'' subtype 101 level 4 "
              "ssid 'lesson-net' bssid '02:11:22:33:44:55' rssi -60 asu 80");
}

TEST_F(CommonsNetworkMonitorTest, Ipv6OnlyStates) {
    // In these cases IPv6 only needs a LAN or Wi-Fi type, a global IPv6 address, and a missing
    // IPv4 address or IPv4 gateway; lacking either one is enough. The link-local fe80::1 does not
    // count as global, and types 0, -1 and 3 give false even with a global address.
    const struct {
        int type;
        const char* ipv4;
        const char* gateway4;
        const char* ipv6;
        bool ipv6_only;
    } cases[] = {
        {kNetworkLan, "", "", "2001:db8::1", true},
        {kNetworkWifi, "192.0.2.1", "", "2001:db8::1", true},
        {kNetworkLan, "", "192.0.2.1", "2001:db8::1", true},
        {kNetworkLan, "192.0.2.2", "192.0.2.1", "2001:db8::1", false},
        {kNetworkLan, "", "", "fe80::1", false},
        {kNetworkLan, "", "", "", false},
        {kNetworkDisconnected, "", "", "2001:db8::1", false},
        {kNetworkUnknown, "", "", "2001:db8::1", false},
        {3, "", "", "2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.ipv4 + "/" + c.gateway4 + " " + c.ipv6);
        EXPECT_EQ(NetworkMonitor::isIpv6Only(record(c.type, c.ipv4, c.gateway4, c.ipv6)), c.ipv6_only);
    }
}

// Going from IPv6-only LAN to disconnected turns the state from true to false, so the flag is set
// in both emissions. The third record changes only the address while disconnected, which emits
// nothing.
TEST_F(CommonsNetworkMonitorTest, DisconnectedIsNeverIpv6Only) {
    monitor_->onNetworkChanged(record(kNetworkLan, "", "", "2001:db8::1"));
    monitor_->onNetworkChanged(record(kNetworkDisconnected, "", "", "2001:db8::1"));
    monitor_->onNetworkChanged(record(kNetworkDisconnected, "", "", "2001:db8::2"));
    ASSERT_EQ(seen_.changes.size(), 2u);
    EXPECT_EQ(seen_.changes[0], std::make_tuple(true, -1, 1));
    EXPECT_EQ(seen_.changes[1], std::make_tuple(true, 1, 0));
}

TEST_F(CommonsNetworkMonitorTest, Nat64PrefixSequence) {
    LockedLog log;
    // A plain IPv4 address teaches nothing: the call returns false and the prefix stays empty.
    EXPECT_FALSE(monitor_->getIpv6Address("192.0.2.7"));
    EXPECT_FALSE(monitor_->getIpv6Address("no:address"));  // a colon, but no address
    EXPECT_TRUE(monitor_->nat64Prefix().empty());

    // The first 12 of the 16 address bytes become the prefix; the last four, c000:201, are the
    // embedded 192.0.2.1. The scope suffix %5 is accepted but dropped, as the logged text shows.
    EXPECT_TRUE(monitor_->getIpv6Address("64:ff9b:1:2:3:4:c000:201%5"));
    const uint8_t expected[12] = {0x00, 0x64, 0xff, 0x9b, 0, 1, 0, 2, 0, 3, 0, 4};
    // The length is passed explicitly because the prefix holds zero bytes, which would cut a C
    // string short.
    EXPECT_EQ(monitor_->nat64Prefix(), std::string(reinterpret_cast<const char*>(expected), 12));
    EXPECT_EQ(log.starting("ipv6 from dns "), std::vector<std::string>{"ipv6 from dns 64:ff9b:1:2:3:4:c000:201"});
    // Announced from the loop, not inside the caller (a socket callback).
    EXPECT_EQ(seen_.prefixes, 0);
    pump();
    EXPECT_EQ(seen_.prefixes, 1);

    // The first prefix wins: while one is held, another address returns false and is not logged.
    EXPECT_FALSE(monitor_->getIpv6Address("2001:db8::9"));
    EXPECT_EQ(log.starting("ipv6 from dns ").size(), 1u);

    // The next record clears it; the next address is learned again.
    monitor_->onNetworkChanged(record(kNetworkLan, "192.0.2.10", "192.0.2.1", ""));
    EXPECT_TRUE(monitor_->nat64Prefix().empty());
    EXPECT_TRUE(monitor_->getIpv6Address("2001:db8::9"));
    pump();
    EXPECT_EQ(seen_.prefixes, 2);
    // The process-wide prefix is not touched.
    EXPECT_FALSE(get_nat64_prefix().has_value());
}

// Covers the prefix kept in the ip namespace, apart from the monitor's own. The first check
// depends on the fixture clearing it after every test.
TEST_F(CommonsNetworkMonitorTest, ProcessWidePrefix) {
    EXPECT_FALSE(get_nat64_prefix().has_value());
    const uint8_t prefix[12] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x64, 0, 0, 0, 0, 0, 0};
    ip::set_nat64_prefix(prefix, sizeof(prefix));
    ASSERT_TRUE(get_nat64_prefix().has_value());
    EXPECT_EQ(*get_nat64_prefix(), std::string(reinterpret_cast<const char*>(prefix), 12));
    ip::clear_nat64_prefix();
    EXPECT_FALSE(get_nat64_prefix().has_value());
}

TEST_F(CommonsNetworkMonitorTest, PlatformRecordsAreAppliedOnTheLoop) {
    ASSERT_NE(watcher_, nullptr);
    // The watcher's thread hands the record over; the loop applies it.
    std::thread platform([&] { watcher_->report(record(kNetworkLan, "192.0.2.10", "192.0.2.1", "")); });
    // Joining first means the report call has fully returned, so the unchanged state below shows
    // that the record was queued, not that it was late.
    platform.join();
    EXPECT_EQ(monitor_->current().type, kNetworkUnknown);
    EXPECT_TRUE(seen_.changes.empty());
    pump();
    EXPECT_EQ(monitor_->current().ipv4, "192.0.2.10");
    ASSERT_EQ(seen_.changes.size(), 1u);
}

TEST_F(CommonsNetworkMonitorTest, AHookTakesThePlatformRecordInstead) {
    // A second engine and monitor are needed because the hook is given at construction. The locals
    // the lambdas refer to are declared before the monitor and so outlive it.
    event_engine engine;
    std::vector<std::string> handed;
    fake_network_watcher* watcher = nullptr;
    NetworkMonitor monitor(
        nullptr, &engine, [&](const network_info_t& info) { handed.push_back(info.ipv4); },
        [&](network_report report) {
            auto fake = std::make_unique<fake_network_watcher>(std::move(report));
            watcher = fake.get();
            return fake;
        });
    watcher->report(record(kNetworkLan, "192.0.2.10", "192.0.2.1", ""));
    event_base_loop(engine.base(), EVLOOP_NONBLOCK);
    EXPECT_EQ(handed, std::vector<std::string>{"192.0.2.10"});
    // The hook replaces the usual handling: the record reached it once, and the monitor's own
    // state is still the initial one.
    EXPECT_EQ(monitor.current().type, kNetworkUnknown);
}

namespace {

// Reports LAN without an IPv4 address; the gateway adapters know one.
class NoAddressProvider final : public network_info_provider {
public:
    // Fills the record even when it reports failure, so a caller has to go by the return value.
    bool get_network_info(network_info_t& info) override {
        info = record(kNetworkLan, "", "", "");
        return read_ok;
    }
    int list_ipv4_adapters(std::vector<ipv4_adapter>& adapters) override {
        adapters = {ipv4_adapter{{first}, {"192.0.2.1"}}};
        return 0;
    }
    std::vector<std::string> get_dns_servers() override { return {}; }
    bool read_ok = true;
    // Read again on each listing, so a test can change the address between two refreshes.
    std::string first = "192.0.2.33";
};

}  // namespace

TEST_F(CommonsNetworkMonitorTest, Refresh) {
    // Takes effect without a pump. The values come from the fixture's fake provider.
    monitor_->refresh();
    EXPECT_EQ(monitor_->current().ipv4, "127.0.0.1");
    EXPECT_EQ(monitor_->current().type, kNetworkLan);

    auto provider = std::make_shared<NoAddressProvider>();
    set_network_info_provider(provider);
    // The record says LAN but has no IPv4 address, so the gap is filled from the first adapter.
    monitor_->refresh();
    EXPECT_EQ(monitor_->current().ipv4, "192.0.2.33");

    provider->first = "2001:db8::33";  // only a dotted IPv4 address is taken
    monitor_->refresh();
    // The address found by the previous refresh is not carried over.
    EXPECT_EQ(monitor_->current().ipv4, "");

    // A failed read must leave the last record alone. Had the provider's LAN record been used, the
    // address would now be empty instead of 192.0.2.50.
    provider->read_ok = false;
    monitor_->onNetworkChanged(record(kNetworkWifi, "192.0.2.50", "192.0.2.1", ""));
    monitor_->refresh();
    EXPECT_EQ(monitor_->current().ipv4, "192.0.2.50");
}

// ---- the rtnetlink watcher ------------------------------------------------

TEST(CommonsNetworkWatcherTest, DestructionEndsAWatcherWaitingWithoutEnd) {
    set_network_info_provider(std::make_shared<fake_network_info_provider>());
    Reports reports;
    {
        // Nothing is asserted afterwards: a destructor that did not wake the waiting thread would
        // show up as a hang at the end of this scope.
        NetworkMonitorNetlinkImpl watcher(reports.callback());
        if (!watcher.running()) GTEST_SKIP() << "no rtnetlink socket here";
        // Waiting without time-out until a change: the destructor must end it.
    }
    set_network_info_provider(nullptr);
}

TEST(CommonsNetworkWatcherTest, AddressAddedInAPrivateNamespaceIsReported) {
    set_network_info_provider(std::make_shared<system_network_info_provider>());
    long long latency_ms = -1;
    // An assertion that fails inside the lambda leaves only the lambda. A non-empty result is the
    // reason for skipping the test.
    const std::string skipped = netns::run_isolated([&] {
        ASSERT_TRUE(netns::sh("ip link set lo up"));
        ASSERT_TRUE(netns::add_up_link("d0"));
        // At this point d0 has no address whose subnet covers the gateway, so the kernel would
        // refuse the route without onlink.
        ASSERT_TRUE(netns::sh("ip route add default via 198.51.100.1 dev d0 onlink"));
        Reports reports;
        // No periodic re-reading: whatever arrives came from the notification.
        NetworkMonitorNetlinkImpl watcher(reports.callback(), std::chrono::hours(1));
        ASSERT_TRUE(watcher.running());

        // Taken before the command starts, so the latency includes the run time of the ip tool.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(netns::sh("ip addr add 198.51.100.7/24 dev d0"));
        ASSERT_TRUE(reports.wait_for([](const network_info_t& i) { return i.ipv4 == "198.51.100.7"; }));
        latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count();

        // With nodad the address skips duplicate address detection and is usable at once. Its /64
        // covers the gateway added next, so that route needs no onlink.
        ASSERT_TRUE(netns::sh("ip -6 addr add 2001:db8::7/64 dev d0 nodad"));
        ASSERT_TRUE(netns::sh("ip -6 route add default via 2001:db8::1 dev d0"));
        ASSERT_TRUE(reports.wait_for([](const network_info_t& i) { return i.gateway_ipv6 == "2001:db8::1"; }));

        // A link without any address is passed over.
        ASSERT_TRUE(netns::sh("ip link add e0 type veth peer name e0p"));

        // The system provider reads the namespace's picture.
        network_info_t info;
        ASSERT_TRUE(current_network_info_provider()->get_network_info(info));
        EXPECT_EQ(info.type, kNetworkLan);
        EXPECT_EQ(info.ipv4, "198.51.100.7");
        EXPECT_EQ(info.gateway_ipv4, "198.51.100.1");
        EXPECT_EQ(info.ipv6, "2001:db8::7");
        EXPECT_EQ(info.gateway_ipv6, "2001:db8::1");
        EXPECT_EQ(first_adapter_address(kNetworkLan), "198.51.100.7");
    });
    // Done before the skip check, because GTEST_SKIP returns from the test.
    set_network_info_provider(nullptr);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    std::printf("the added address was reported after %lld ms\n", latency_ms);
}

TEST(CommonsNetworkWatcherTest, AnIncompletePictureIsReadAgainEveryPeriod) {
    // The fake provider reports a LAN: no SSID or BSSID, so the picture stays incomplete.
    set_network_info_provider(std::make_shared<fake_network_info_provider>());
    const std::string skipped = netns::run_isolated([&] {
        Reports reports;
        // Four matching reports at this period need roughly 60 ms after the first, far inside the
        // wait limit.
        NetworkMonitorNetlinkImpl watcher(reports.callback(), std::chrono::milliseconds(20));
        ASSERT_TRUE(watcher.running());
        ASSERT_TRUE(netns::add_up_link("d1"));
        // The change, then reports by the period alone.
        EXPECT_TRUE(reports.wait_for([](const network_info_t& i) { return i.type == kNetworkLan; }, 4));
    });
    set_network_info_provider(nullptr);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(CommonsNetworkWatcherTest, MonitorDestroyedWhileItsWatcherReports) {
    set_network_info_provider(std::make_shared<fake_network_info_provider>());
    const std::string skipped = netns::run_isolated([&] {
        event_engine engine;
        auto monitor = std::make_unique<NetworkMonitor>(nullptr, &engine, NetworkMonitor::platform_hook(),
                                                        [](network_report report) {
                                                            return std::make_unique<NetworkMonitorNetlinkImpl>(
                                                                std::move(report), std::chrono::milliseconds(1));
                                                        });
        ASSERT_TRUE(netns::add_up_link("d2"));
        // Records arrive through the monitor's queue every millisecond.
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        // The loop is run and the state is read on this same thread. The deadline keeps a silent
        // watcher from hanging the test, and the assertion after the loop tells the two ways out
        // apart.
        while (monitor->current().type != kNetworkLan && std::chrono::steady_clock::now() < deadline) {
            event_base_loop(engine.base(), EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(monitor->current().type, kNetworkLan);
        // The watcher is reporting while the monitor goes: it must stop first.
        monitor.reset();
        // Gives records still queued for the destroyed monitor a chance to run; none of them may
        // touch it.
        event_base_loop(engine.base(), EVLOOP_NONBLOCK);
    });
    set_network_info_provider(nullptr);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}
