/*
 * Checks an RtcContext on its own, without an engine around it: who owns the task contexts, how
 * network changes reach the call, and how the profile, service, name queries and timers behave.
 * Each test builds a context from a small record and a silent watcher, while the fixture's network
 * scope already exists because construction reads the network. Where a result depends on the event
 * loop, the test runs the loop itself on its own thread, so the callbacks can write to plain
 * locals. Those locals and the deletion logs are declared so that they outlive whatever writes to
 * them.
 */
#include "rtc_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_context.h"
#include "engine_commands.h"
#include "engine_test_support.h"
#include "test_support.h"

using namespace orvex::rtc;
using enginetest::NetworkScope;

namespace {

RtcEngineContextEx engineRecord(const char* appId = "app") {
    RtcEngineContextEx record;
    record.appId = appId;
    return record;
}

// A call context that tells when it is deleted and what the engine context
// still held at that moment.
class TrackedCall : public CallContext {
public:
    // Kept outside the call because it is read after the call is gone. A count rather than a flag,
    // so that a second deletion would show as 2.
    struct Log {
        int deleted = 0;
        bool monitorPresent = false;
    };
    TrackedCall(RtcContext& context, Log& log) : CallContext(&context, *context.parameterRegistry()), log_(log) {}
    ~TrackedCall() override {
        ++log_.deleted;
        // Runs before the base class destructor, so the inherited context pointer can still be
        // used to ask for the monitor.
        log_.monitorPresent = context->networkMonitor() != nullptr;
    }

private:
    Log& log_;
};

class RtcContextTest : public ::testing::Test {
protected:
    NetworkScope network_;
};

TEST_F(RtcContextTest, TaskContextsAreRegisteredReplacedAndRemovedOnce) {
    RtcContext context(nullptr, engineRecord(), enginetest::silentWatcher());
    TrackedCall::Log first, second;
    EXPECT_EQ(context.getTaskContext(kCallTaskId), nullptr);
    EXPECT_TRUE(context.addTaskContext(new TrackedCall(context, first)));
    auto* replacement = new TrackedCall(context, second);
    // Adding under an occupied id succeeds and deletes the earlier call at once. The context owns
    // what it is given, so the test deletes neither object.
    EXPECT_TRUE(context.addTaskContext(replacement));
    EXPECT_EQ(first.deleted, 1);
    EXPECT_EQ(context.getTaskContext(kCallTaskId), replacement);

    EXPECT_TRUE(context.removeTaskContext(kCallTaskId));
    EXPECT_EQ(second.deleted, 1);
    // A repeated removal reports false, and the count staying at 1 shows that nothing was deleted
    // again.
    EXPECT_FALSE(context.removeTaskContext(kCallTaskId));
    EXPECT_EQ(second.deleted, 1);
    EXPECT_EQ(context.getTaskContext(kCallTaskId), nullptr);
}

TEST_F(RtcContextTest, DestructionDeletesTheCallContextBeforeTheServices) {
    TrackedCall::Log log;
    {
        RtcContext context(nullptr, engineRecord(), enginetest::silentWatcher());
        context.getReportService();
        context.addTaskContext(new TrackedCall(context, log));
    }
    EXPECT_EQ(log.deleted, 1);
    // True only if the monitor still existed while the call was being deleted, which is the order
    // a call relies on when its destructor uses the context.
    EXPECT_TRUE(log.monitorPresent);
}

TEST_F(RtcContextTest, PreferredAddressFamilyFollowsTheNetwork) {
    RtcContext context(nullptr, engineRecord(), enginetest::silentWatcher());
    TrackedCall::Log log;
    auto* call = new TrackedCall(context, log);
    context.addTaskContext(call);
    // Type 2 prefers IPv6 even beside an IPv4 address, but not for fe80::1, which is link-local.
    // Type 1 stays with IPv4 while it has an address, and a gateway alone is not enough to keep it
    // there. Types 3 and 0 give IPv4 even with no IPv4 address at all.
    const struct {
        int type;
        const char* ipv4;
        const char* gateway;
        const char* ipv6;
        int family;
    } cases[] = {
        {2, "192.0.2.10", "", "2001:db8::1", kFamilyIpv6},
        {2, "192.0.2.10", "", "fe80::1", kFamilyIpv4},
        {2, "", "", "3fff::1", kFamilyIpv6},
        {3, "", "", "2001:db8::1", kFamilyIpv4},
        {3, "192.0.2.10", "", "2001:db8::1", kFamilyIpv4},
        {1, "192.0.2.10", "192.0.2.1", "2001:db8::1", kFamilyIpv4},
        {1, "", "192.0.2.1", "2001:db8::1", kFamilyIpv6},
        {0, "", "", "2001:db8::1", kFamilyIpv4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.ipv4 + " " + c.gateway + " " + c.ipv6);
        orvex::commons::network::network_info_t info;
        info.type = c.type;
        info.ipv4 = c.ipv4;
        info.gateway_ipv4 = c.gateway;
        info.ipv6 = c.ipv6;
        // The same context goes through all rows, so each reading has to replace the one before.
        // The call is checked as well, because it must learn of the change without being asked to
        // refresh.
        network_.apply(context, info);
        EXPECT_EQ(context.getPreferredAddressFamily(), c.family);
        EXPECT_EQ(call->preferredFamily(), c.family);
        EXPECT_EQ(call->isIpv4Network(), c.family == kFamilyIpv4);
        EXPECT_EQ(call->networkType(), c.type);
    }
}

TEST_F(RtcContextTest, FreshContextHasAStableEmptyProfileAndItsRecordValues) {
    // A null app id is accepted and reads back as an empty string.
    RtcEngineContextEx record = engineRecord(nullptr);
    record.context = 77;
    RtcContext context(nullptr, record, enginetest::silentWatcher());
    EXPECT_EQ(context.appId(), "");
    EXPECT_EQ(context.contextValue(), 77u);
    EXPECT_FALSE(context.deviceInfo().empty());
    EXPECT_EQ(context.dataDirectory(), "");
    EXPECT_EQ(context.pluginManager(), nullptr);
    // The first network reading ran during construction.
    EXPECT_EQ(context.networkMonitor()->current().type, orvex::commons::network::kNetworkLan);

    orvex::commons::cjson::JsonWrapper* profile = context.getProfile();
    ASSERT_NE(profile, nullptr);
    // Before a profile is set the pointer is not null but refers to an invalid value, so callers
    // must test isValid() and not the pointer.
    EXPECT_FALSE(profile->isValid());
    EXPECT_EQ(context.getProfile(), profile);

    context.setProfile(new orvex::commons::cjson::JsonWrapper(R"({"audioEngine":{"rirud":true,"maxBitRateSupported":800000}})"));
    VideoEncoderConfig config;
    ASSERT_TRUE(context.getVideoProfile(40, false, config));
    EXPECT_EQ(config.width, 480);
    EXPECT_EQ(config.height, 640);
    EXPECT_EQ(config.bitrateKbps, 800);
    // The 800000 comes from the profile just set; the -1 passed in is not what comes back.
    EXPECT_EQ(che::getMaxBitRateSupported(context, -1), 800000);
    EXPECT_FALSE(context.getVideoProfile(1, true, config));
}

TEST_F(RtcContextTest, ServiceStartsAndStopsTwice) {
    // Declared before the context so that the directory outlives it, as the cache file lies
    // inside.
    testsupport::TempDir dir;
    RtcContext context(nullptr, engineRecord(), enginetest::silentWatcher());
    protocol::CmdStartService start;
    start.dataDirectory = dir.path();
    start.pluginDirectory = dir.path();
    context.startService(start);
    EXPECT_EQ(context.dataDirectory(), dir.path());
    EXPECT_NE(context.pluginManager(), nullptr);
    EXPECT_EQ(context.cacheManager()->path(), dir.file("orvexsdk.dat"));

    context.stopService();
    EXPECT_EQ(context.pluginManager(), nullptr);
    // Stopping a service that is already stopped must be harmless and leave the plugin manager
    // null.
    context.stopService();
    EXPECT_EQ(context.pluginManager(), nullptr);
}

TEST_F(RtcContextTest, UncachedQueryAsksTheNetworksNameServer) {
    RtcContext context(nullptr, engineRecord(), enginetest::silentWatcher());
    // The server runs on the context's own loop, so it answers only while the test pumps. Declared
    // after the context, it is destroyed before the loop it uses.
    enginetest::DnsServer server(context.eventEngine()->base());
    server.add("report.test", {"127.0.0.5", "127.0.0.6"});
    auto info = enginetest::lan();
    info.dns_servers = {server.address()};
    // Has to come before the query, since this is how the context learns the server's address.
    network_.apply(context, info);

    int calls = 0;
    int error = -1;
    std::vector<std::string> addresses;
    auto request = context.queryDns(
        context.newDnsKey(), "report.test",
        [&](int e, const std::vector<std::string>& a) {
            ++calls;
            error = e;
            addresses = a;
        },
        false);
    ASSERT_NE(request, nullptr);
    // The callback must not run inside queryDns itself; the answer arrives only once the loop
    // turns.
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(enginetest::pumpUntil(*context.eventEngine(), [&] { return calls == 1; }));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.5", "127.0.0.6"}));
    EXPECT_EQ(server.questions, 1);

}

TEST_F(RtcContextTest, CallTimersFollowTheManualClock) {
    orvex::commons::manual_clock clock;
    // Installed before the context is built, so that the context and its timers use the manual
    // clock from the start.
    orvex::commons::scoped_clock_source installed(clock);
    RtcContext context(nullptr, engineRecord(), enginetest::silentWatcher());
    int fired = 0;
    auto timer = context.createTimer([&] { ++fired; }, 5000, true);
    clock.advance(4999);
    // A single pass that does not wait: at 4999 of 5000 the timer must not be due yet.
    event_base_loop(context.eventEngine()->base(), EVLOOP_NONBLOCK);
    EXPECT_EQ(fired, 0);
    // Reaches exactly 5000, so the timer is due at its full delay and not one step later.
    clock.advance(1);
    ASSERT_TRUE(enginetest::pumpUntil(*context.eventEngine(), [&] { return fired == 1; }));
}

}  // namespace
