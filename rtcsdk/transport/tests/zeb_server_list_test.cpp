// The media-server candidate list: order of lookup results, re-listed and
// repeated servers, family choice with the NAT64 form, join time-outs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.h"
#include "ip_address.h"
#include "log_capture.h"
#include "zeb_server_list.h"

using orvex::commons::manual_clock;
using orvex::commons::scoped_clock_source;
using orvex::rtc::ZebServerList;
using orvex::rtc::signal::ZebServerAddress;
namespace ip = orvex::commons::ip;

namespace {

ZebServerAddress server(const std::string& host, uint16_t port, const std::string& ticket = {}) {
    ZebServerAddress out;
    out.ip = host;
    out.port = port;
    out.ticket = ticket;
    return out;
}

// "address ticket" per entry, in order.
std::vector<std::string> texts(const std::vector<ZebServerList::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(ip::to_string(entry.address) + " " + entry.ticket);
    return out;
}

class ZebServerListTest : public ::testing::Test {
protected:
    ~ZebServerListTest() override { ip::clear_nat64_prefix(); }

    ip::sockaddr_t selected(bool ipv4 = true) {
        ip::sockaddr_t out;
        std::string ticket;
        EXPECT_TRUE(list_.select(out, ticket, ipv4));
        return out;
    }

    manual_clock clock_;
    scoped_clock_source installed_{clock_};
    ZebServerList list_;
};

TEST_F(ZebServerListTest, ResultsGoAheadInTheirOrderAndRepeatsKeepTheLaterOne) {
    list_.addServers({server("127.0.0.63", 4003, "c")});
    LogCapture log;
    list_.addServers({server("127.0.0.61", 4001, "a"), server("127.0.0.62", 4002, "b")});
    EXPECT_EQ(texts(list_.candidates()),
              (std::vector<std::string>{"127.0.0.61:4001 a", "127.0.0.62:4002 b", "127.0.0.63:4003 c"}));
    EXPECT_TRUE(log.contains(1, "[zeb] added server: 127.0.0.61:4001"));

    // Within one result the later occurrence gives ticket and place.
    ZebServerList repeated;
    repeated.addServers({server("127.0.0.61", 4001, "first"), server("127.0.0.62", 4002, "b"),
                         server("127.0.0.61", 4001, "later")});
    EXPECT_EQ(texts(repeated.candidates()), (std::vector<std::string>{"127.0.0.62:4002 b", "127.0.0.61:4001 later"}));
}

TEST_F(ZebServerListTest, NonLiteralBecomesAZeroAddressNeverSelected) {
    list_.addServers({server("relay.example", 4001, "x")});
    ASSERT_EQ(list_.candidates().size(), 1u);
    EXPECT_EQ(list_.candidates()[0].address.family(), ip::kFamilyNone);
    for (bool ipv4 : {true, false}) {
        ip::sockaddr_t out;
        std::string ticket = "unchanged";
        LogCapture log;
        EXPECT_FALSE(list_.select(out, ticket, ipv4));
        EXPECT_EQ(ticket, "unchanged");
        EXPECT_TRUE(log.contains(4, "[zeb] No available zeb can be selected. 1 in list"));
    }
}

TEST_F(ZebServerListTest, RelistedServersByState) {
    list_.addServers({server("127.0.0.61", 4001, "a"), server("127.0.0.62", 4002, "b"),
                      server("127.0.0.63", 4003, "c"), server("127.0.0.64", 4004, "d")});
    const ip::sockaddr_t a = selected();
    const ip::sockaddr_t b = selected();
    clock_.advance(500);
    list_.reportFailure(a);
    list_.reportFailure(b);
    // a and b are disabled, c and d candidates.
    ASSERT_EQ(texts(list_.disabled()), (std::vector<std::string>{"127.0.0.61:4001 a", "127.0.0.62:4002 b"}));

    // A re-listed disabled server takes a non-empty new ticket (the old one
    // may be what it refused) and keeps its old one for an empty ticket.
    LogCapture log;
    list_.addServers({server("127.0.0.61", 4001, "a2"), server("127.0.0.62", 4002, ""),
                      server("127.0.0.64", 4004, "d2")});
    EXPECT_EQ(texts(list_.candidates()), (std::vector<std::string>{"127.0.0.61:4001 a2", "127.0.0.62:4002 b",
                                                                   "127.0.0.63:4003 c", "127.0.0.64:4004 d"}));
    EXPECT_TRUE(log.contains(1, "[zeb] recycle server: 127.0.0.61:4001"));
    EXPECT_TRUE(list_.disabled().empty());
    for (const auto& entry : list_.candidates()) EXPECT_EQ(entry.stampMs, 0u) << ip::to_string(entry.address);

    // A server in use keeps its ticket and stays in use.
    const ip::sockaddr_t again = selected();
    EXPECT_EQ(again, a);
    list_.addServers({server("127.0.0.61", 4001, "a3")});
    EXPECT_EQ(texts(list_.inUse()), (std::vector<std::string>{"127.0.0.61:4001 a2"}));
    EXPECT_EQ(list_.candidates().size(), 3u);
}

TEST_F(ZebServerListTest, FamilyChoice) {
    // IPv4 wanted with only IPv6 servers: nothing, nothing moves.
    list_.addServers({server("::1", 4001, "six"), server("fd00::5", 4002, "six2")});
    const auto before = texts(list_.candidates());
    ip::sockaddr_t out;
    std::string ticket;
    EXPECT_FALSE(list_.select(out, ticket, true));
    EXPECT_EQ(texts(list_.candidates()), before);
    EXPECT_TRUE(list_.inUse().empty());

    // An IPv6-only network reaches an IPv4 server by its NAT64 form, and the
    // channel knows only that form: the list still finds the server by it.
    list_.clear();
    const uint8_t prefix[12] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x64};
    ip::set_nat64_prefix(prefix, sizeof(prefix));
    list_.addServers({server("127.0.0.61", 4001, "a")});
    ASSERT_TRUE(list_.select(out, ticket, false));
    EXPECT_EQ(ip::to_string(out), "2001:db8:64::7f00:3d:4001");
    EXPECT_EQ(ticket, "a");
    EXPECT_EQ(texts(list_.inUse()), (std::vector<std::string>{"127.0.0.61:4001 a"}));
    EXPECT_TRUE(list_.isInUse(out));
    EXPECT_TRUE(list_.isInUse(ip::to_address("127.0.0.61", 4001)));
    clock_.advance(3000);
    EXPECT_TRUE(list_.isTimedOut(out, orvex::commons::tick_ms(), 3000, true));
    list_.reportFailure(out);
    EXPECT_EQ(texts(list_.disabled()), (std::vector<std::string>{"127.0.0.61:4001 a"}));
    EXPECT_FALSE(list_.select(out, ticket, false));
}

TEST_F(ZebServerListTest, TimedOutOncePerIntervalWithRefresh) {
    list_.addServers({server("127.0.0.61", 4001, "a")});
    const ip::sockaddr_t a = selected();
    using orvex::commons::tick_ms;
    EXPECT_FALSE(list_.isTimedOut(a, tick_ms(), 3000, true));
    clock_.advance(2999);
    EXPECT_FALSE(list_.isTimedOut(a, tick_ms(), 3000, true));
    clock_.advance(1);
    EXPECT_TRUE(list_.isTimedOut(a, tick_ms(), 3000, false));  // no refresh: still due
    EXPECT_TRUE(list_.isTimedOut(a, tick_ms(), 3000, true));
    EXPECT_FALSE(list_.isTimedOut(a, tick_ms(), 3000, true));
    clock_.advance(2999);
    EXPECT_FALSE(list_.isTimedOut(a, tick_ms(), 3000, true));
    clock_.advance(1);
    EXPECT_TRUE(list_.isTimedOut(a, tick_ms(), 3000, true));
    // A server not in use never times out.
    EXPECT_FALSE(list_.isTimedOut(ip::to_address("127.0.0.62", 4001), tick_ms(), 0, true));
}

TEST_F(ZebServerListTest, ReportingAServerNotInUseOnlyLogs) {
    list_.addServers({server("127.0.0.61", 4001, "a"), server("127.0.0.62", 4002, "b")});
    const ip::sockaddr_t a = selected();
    list_.reportFailure(a);
    const auto candidates = texts(list_.candidates());
    LogCapture log;
    list_.reportFailure(a);                                   // already disabled
    list_.reportFailure(ip::to_address("127.0.0.62", 4002));  // a candidate
    EXPECT_TRUE(log.contains(2, "[zeb] reportFailure: cannot find in inuse list: 127.0.0.62:4002"));
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(texts(list_.candidates()), candidates);
    EXPECT_EQ(list_.disabled().size(), 1u);
    // A disabled server is never selected until a result lists it again.
    EXPECT_EQ(selected(), ip::to_address("127.0.0.62", 4002));
    ip::sockaddr_t out;
    std::string ticket;
    EXPECT_FALSE(list_.select(out, ticket, true));
}

}  // namespace
