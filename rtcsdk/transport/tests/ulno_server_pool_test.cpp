// The lookup server pool: order of the built-in list, family choice,
// back-off, time-outs and the matching of replies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "clock.h"
#include "deployment.h"
#include "ip_address.h"
#include "log_capture.h"
#include "ulno_server_pool.h"

using orvex::commons::manual_clock;
using orvex::commons::scoped_clock_source;
using orvex::rtc::UlnoServerPool;
namespace ip = orvex::commons::ip;

namespace {

// IPv6 addresses print without brackets, so the last group is the port: "64:ff9b::7f00:d0:25000"
// is the address 64:ff9b::7f00:d0 with port 25000. Its low 32 bits, 7f00:00d0, are the IPv4
// address 127.0.0.208.
std::string text(const ip::sockaddr_t& address) { return ip::to_string(address); }

std::vector<std::string> texts(const std::vector<UlnoServerPool::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(text(entry.address));
    return out;
}

class UlnoServerPoolTest : public ::testing::Test {
protected:
    // Both variables go before a test builds its first pool, so that values from the shell running
    // the tests cannot change the list it starts with.
    UlnoServerPoolTest() {
        ::unsetenv(orvex::rtc::deployment::kUlnoBuiltInVariable);
        ::unsetenv(orvex::rtc::deployment::kUlnoHostVariable);
    }
    // A pool of one IPv4 server and its IPv6 form.
    static void onlyServer(UlnoServerPool& pool, const std::string& host = "127.0.0.31", uint16_t port = 9000) {
        // A new pool already holds the built-in list; clearing it leaves two entries, the "2 in
        // list" of the log line checked below.
        pool.clear();
        pool.addAddresses({{host, port}});
    }

    // Members are built in this order and destroyed in reverse, so the clock exists for as long as
    // installed_ refers to it.
    manual_clock clock_;
    scoped_clock_source installed_{clock_};
};

TEST_F(UlnoServerPoolTest, BuiltInListOrderAndFamilies) {
    UlnoServerPool pool;
    // The 51 entries agree with eight IPv4 servers at three ports (24), the IPv6 form of each (24)
    // and one native IPv6 server at the three ports (3).
    EXPECT_EQ(pool.entryCount(), 51u);
    EXPECT_EQ(pool.candidateCount(), 51u);
    const auto order = texts(pool.candidates());
    // Later servers of the list come first, and each IPv6 form stands directly before its IPv4
    // address: d0 is 208, cf is 207.
    EXPECT_EQ(order.front(), "64:ff9b::7f00:d0:25000");
    EXPECT_EQ(order[1], "127.0.0.208:25000");
    EXPECT_EQ(order[2], "64:ff9b::7f00:cf:25000");
    EXPECT_EQ(order.back(), "::1:8000");

    ip::sockaddr_t out;
    // The front entry is IPv6, so a caller that prefers IPv4 gets the second one.
    ASSERT_TRUE(pool.select(out, true));
    EXPECT_EQ(text(out), "127.0.0.208:25000");

    // Either family alone, never the other.
    for (bool preferIpv4 : {true, false}) {
        UlnoServerPool one;
        int n = 0;
        // A selected entry counts as in flight and is not offered again. No result is reported
        // here, so the loop ends once the family is used up.
        while (one.select(out, preferIpv4)) {
            EXPECT_EQ(out.family() == ip::kFamilyIPv4, preferIpv4) << text(out);
            ++n;
        }
        EXPECT_EQ(n, preferIpv4 ? 24 : 27);
        EXPECT_EQ(one.inFlightCount(), size_t(n));
    }
}

TEST_F(UlnoServerPoolTest, BuiltInOverrideOfTheRightShapeOnly) {
    ::setenv(orvex::rtc::deployment::kUlnoBuiltInVariable,
             "::2,127.0.0.51,127.0.0.52,127.0.0.53,127.0.0.54,127.0.0.55,127.0.0.56,127.0.0.57,127.0.0.58", 1);
    // 3a is 58: the last address of the variable leads the list, as the last built-in one does
    // without it.
    EXPECT_EQ(texts(UlnoServerPool().candidates()).front(), "64:ff9b::7f00:3a:25000");
    LogCapture log;
    // In turn: too few addresses, an IPv4 address in the first place, an IPv6 address among the
    // IPv4 ones, and a text that is no address. One bad item discards the whole value, and the
    // built-in list stays.
    for (const char* bad : {"127.0.0.51", "127.0.0.1,127.0.0.51,127.0.0.52,127.0.0.53,127.0.0.54,127.0.0.55,"
                                          "127.0.0.56,127.0.0.57,127.0.0.58",
                            "::2,127.0.0.51,127.0.0.52,127.0.0.53,127.0.0.54,127.0.0.55,127.0.0.56,127.0.0.57,::3",
                            "::2,127.0.0.51,127.0.0.52,127.0.0.53,127.0.0.54,127.0.0.55,127.0.0.56,127.0.0.57,x.y.z.w"}) {
        ::setenv(orvex::rtc::deployment::kUlnoBuiltInVariable, bad, 1);
        EXPECT_EQ(texts(UlnoServerPool().candidates()).front(), "64:ff9b::7f00:d0:25000") << bad;
    }
    int ignored = 0;
    // The log holds (level, line) pairs; find() == 0 accepts the text only at the start of a line.
    // One such line for each bad value makes four.
    for (const auto& [level, line] : log.lines) ignored += level == 4 && line.find("[ulno] ORVEXRTC_ULNO_BUILTIN ignored") == 0;
    EXPECT_EQ(ignored, 4);
    ::unsetenv(orvex::rtc::deployment::kUlnoBuiltInVariable);
}

TEST_F(UlnoServerPoolTest, BackOffDoublesToTheCapAndRestartsAfterASuccess) {
    UlnoServerPool pool;
    onlyServer(pool);
    ip::sockaddr_t out;
    LogCapture log;
    std::vector<uint32_t> seen;
    // The IPv4 entry is the only one these calls may select, so each round fails the same server
    // again and its delay grows.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.select(out, true)) << i;
        pool.reportFailure(out, 10);
        seen.push_back(pool.candidates().back().backoffMs);
        // Still disabled at the last millisecond, usable right after.
        clock_.advance(seen.back());
        EXPECT_FALSE(pool.select(out, true));
        clock_.advance(1);
    }
    // 4000 doubles to 8000 and 16000; the next step would be 32000 and is held at 30000.
    EXPECT_EQ(seen, (std::vector<uint32_t>{4000, 8000, 16000, 30000, 30000}));
    EXPECT_TRUE(log.contains(1, "[ulno] 127.0.0.31:9000 is reported failure, and will be disabled for 30000 ms"));
    EXPECT_TRUE(log.contains(4, "[ulno] No available ULNO can be selected. 2 in list"));

    ASSERT_TRUE(pool.select(out, true));
    // A success puts the server at the front, clears its delay and marks it as succeeded.
    pool.reportSuccess(out);
    EXPECT_EQ(pool.candidates().front().backoffMs, 0u);
    EXPECT_TRUE(pool.candidates().front().succeeded);
    // After the success two failures in a row each give 4000 ms, where the second failure in the
    // loop above gave 8000. Advancing by 4001 reaches the first millisecond at which the server
    // can be selected again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.select(out, true));
        pool.reportFailure(out, -1);
        EXPECT_EQ(pool.candidates().back().backoffMs, 4000u);
        clock_.advance(4001);
    }
}

TEST_F(UlnoServerPoolTest, SilentRequestsComeBackAtTheirAgeWithoutBackOff) {
    UlnoServerPool pool;
    pool.clear();
    pool.addAddresses({{"127.0.0.31", 9000}, {"127.0.0.32", 9000}, {"127.0.0.33", 9000}});
    ip::sockaddr_t first, second;
    ASSERT_TRUE(pool.select(first, true));
    clock_.advance(500);
    ASSERT_TRUE(pool.select(second, true));
    // The address added last is selected first.
    EXPECT_EQ(text(first), "127.0.0.33:9000");

    // The first request is now 500 + 1499 = 1999 ms old, one short of the limit. The next
    // millisecond makes it 2000, which counts as timed out, while the second request is only 1500
    // ms old and stays in flight.
    clock_.advance(1499);
    std::vector<ip::sockaddr_t> back;
    EXPECT_EQ(pool.collectTimedOut(2000, &back), 0);
    clock_.advance(1);
    EXPECT_EQ(pool.collectTimedOut(2000, &back), 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], first);
    EXPECT_EQ(pool.inFlightCount(), 1u);
    // The silent server returns to the end of the list with neither a delay nor a selection time,
    // so it can be selected again at once, after the others.
    EXPECT_EQ(text(pool.candidates().back().address), "127.0.0.33:9000");
    EXPECT_EQ(pool.candidates().back().backoffMs, 0u);
    EXPECT_EQ(pool.candidates().back().stampMs, 0u);

    // A late reply of the server taken back neither disables nor promotes it.
    const auto before = texts(pool.candidates());
    pool.reportFailure(first, 10);
    pool.reportSuccess(first);
    EXPECT_EQ(texts(pool.candidates()), before);
    EXPECT_EQ(pool.candidates().back().backoffMs, 0u);
    EXPECT_FALSE(pool.candidates().back().succeeded);
    EXPECT_EQ(pool.inFlightCount(), 1u);
}

TEST_F(UlnoServerPoolTest, ResolvedHostsGoInFrontAndKnownOnesAddNothing) {
    UlnoServerPool pool;
    pool.addResolvedHosts({"127.0.0.205", "127.0.0.41"});
    EXPECT_EQ(pool.entryCount(), 57u);
    const auto order = texts(pool.candidates());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
              (std::vector<std::string>{"64:ff9b::7f00:29:25000", "127.0.0.41:25000", "64:ff9b::7f00:29:1080",
                                        "127.0.0.41:1080", "64:ff9b::7f00:29:8000", "127.0.0.41:8000"}));
    // The former front entry has moved back by exactly the six new ones.
    EXPECT_EQ(order[6], "64:ff9b::7f00:d0:25000");

    // Repeats within one call are added twice; an IPv6 text brings no other form.
    pool.clear();
    pool.addAddresses({{"::1", 7}, {"127.0.0.31", 7}, {"127.0.0.31", 7}});
    // 1f is 31. The order is reversed as before, so ::1, added first, ends up last.
    EXPECT_EQ(texts(pool.candidates()), (std::vector<std::string>{"64:ff9b::7f00:1f:7", "127.0.0.31:7",
                                                                  "64:ff9b::7f00:1f:7", "127.0.0.31:7", "::1:7"}));
}

}  // namespace
