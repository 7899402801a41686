/*
 * Exercises ping_client first on a fake network with a hand-moved clock, then on the system's ICMP
 * sockets over loopback. The test thread starts and cancels requests, a probe thread sends and
 * receives, and results are queued to the event_engine, so they arrive only while the test runs
 * its loop. Requests also leave the table on the probe thread's own time, which is why the tests
 * wait for counts instead of reading them right after a call. To show that something did not
 * happen, they complete a marker ping first and then look.
 */
#include "ping_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "event_engine.h"
#include "log.h"
#include "netns.h"
#include "network_doubles.h"

using namespace orvex::commons;
using action = fake_icmp_backend::action;

namespace {

constexpr int kTimeoutMs = 1000;

struct Result {
    std::string host;
    int result;
    int rtt_ms;
};

// Runs the loop on the calling thread, so result callbacks and the done check do not race. The
// ten-second limit is real time, independent of the manual clock, and ends a stuck test with
// false. The last done() covers a condition met during the final sleep.
bool pump_until(event_engine& engine, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        event_base_loop(engine.base(), EVLOOP_NONBLOCK);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// The callback holds a reference, so the vector must outlive the client it is given to.
ping_callback collect(std::vector<Result>& results) {
    return [&results](const std::string& host, int result, int rtt) { results.push_back({host, result, rtt}); };
}

size_t results_for(const std::vector<Result>& results, const std::string& host) {
    size_t n = 0;
    for (const auto& r : results) n += r.host == host ? 1 : 0;
    return n;
}

// The fake network and a test clock: replies and re-send times are the test's.
class CommonsNetworkPingTest : public ::testing::Test {
protected:
    // Uses engine_, results_ and net_, which works because client_ is declared after them and
    // members are built in declaration order.
    CommonsNetworkPingTest()
        : client_(std::make_unique<ping_client>(&engine_, collect(results_), kTimeoutMs,
                                                std::make_unique<fake_icmp_backend>(net_))) {}
    // Stops the client, and its thread with it, while the engine, clock and results it uses still
    // exist.
    ~CommonsNetworkPingTest() override { client_.reset(); }

    // The leading :: is needed, as this member hides the free function of the same name.
    bool pump_until(const std::function<bool()>& done) { return ::pump_until(engine_, done); }
    // A one-shot marker ping: once it is reported, the probe thread has made
    // a pass after everything the test did before it.
    void pass_marker(const std::string& host) {
        // Compared with the count before, so a host that already has results can serve as marker
        // too.
        const size_t before = results_for(results_, host);
        ASSERT_EQ(client_->ping(host, 0), 0);
        ASSERT_TRUE(pump_until([&] { return results_for(results_, host) > before; }));
    }

    manual_clock clock_;
    // Declared ahead of client_, so the manual clock is in place before the probe thread starts
    // and is removed after it has ended.
    scoped_clock_source use_clock_{clock_};
    event_engine engine_;
    // Shared with the backend, so a test can still inspect it once the client is destroyed.
    std::shared_ptr<fake_icmp_backend::state> net_ = std::make_shared<fake_icmp_backend::state>();
    std::vector<Result> results_;
    std::unique_ptr<ping_client> client_;
};

}  // namespace

TEST_F(CommonsNetworkPingTest, ResultsAndTheirTexts) {
    net_->responder = [](const ip::sockaddr_t& to) {
        const std::string host = ip::to_ip_string(to);
        if (host == "127.0.0.2") return action::host_unreachable;
        if (host == "127.0.0.3") return action::net_unreachable;
        if (host == "127.0.0.4") return action::hold;
        return action::reply;
    };
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "::1"}) {
        ASSERT_EQ(client_->ping(host, 0), 0);
    }
    // Waiting for these four before moving the clock keeps their round trip times at 0.
    ASSERT_TRUE(pump_until([&] { return results_.size() == 4; }));
    clock_.advance(kTimeoutMs);  // 127.0.0.4 never answers
    ASSERT_TRUE(pump_until([&] { return results_.size() == 5; }));

    const struct {
        const char* host;
        const char* text;
    } expected[] = {{"127.0.0.1", "ok"},
                    {"127.0.0.2", "host unreachable"},
                    {"127.0.0.3", "net unreachable"},
                    {"127.0.0.4", "timed out"},
                    {"::1", "ok"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.host);
        ASSERT_EQ(results_for(results_, e.host), 1u);
        for (const auto& r : results_) {
            if (r.host == e.host) {
                EXPECT_EQ(ping_result_to_string(r.result), e.text);
                // Holds for the timed-out host too: it reports 0, not the 1000 ms it waited.
                EXPECT_EQ(r.rtt_ms, 0);
            }
        }
    }
    // Values outside the known results, negative ones included, get a common text.
    EXPECT_EQ(ping_result_to_string(7), "unknown error");
    EXPECT_EQ(ping_result_to_string(-1), "unknown error");
    // One-shot requests are gone once reported.
    ASSERT_TRUE(pump_until([&] { return client_->request_count() == 0; }));
}

TEST_F(CommonsNetworkPingTest, RoundTripTimeAndHostsThatAreNeverSent) {
    EXPECT_EQ(client_->ping("", 0), -1);
    EXPECT_EQ(client_->cancel(""), -1);
    EXPECT_EQ(client_->ping("localhost", 0), 0);  // no address: kept, never sent
    EXPECT_EQ(client_->request_count(), 1u);

    net_->responder = [](const ip::sockaddr_t&) { return action::hold; };
    ASSERT_EQ(client_->ping("127.0.0.1", 0), 0);
    ASSERT_EQ(client_->ping("127.0.0.1", 0), 0);  // already pending: one request
    // The clock may move only after the send, or the 25 ms below would not count in full.
    ASSERT_TRUE(pump_until([&] { return net_->send_count() == 1; }));
    clock_.advance(25);
    net_->answer_held();
    ASSERT_TRUE(pump_until([&] { return results_.size() == 1; }));
    EXPECT_EQ(results_[0].result, kPingOk);
    EXPECT_EQ(results_[0].rtt_ms, 25);
    // Still one: the repeated ping() joined the pending request without a second packet.
    EXPECT_EQ(net_->send_count(), 1u);
    // The reported one-shot request leaves the table just after its report;
    // "localhost" stays.
    EXPECT_TRUE(pump_until([&] { return client_->request_count() == 1; }));
    EXPECT_EQ(results_for(results_, "localhost"), 0u);
}

TEST_F(CommonsNetworkPingTest, RepliesFromElsewhereOrCutShortReportNothing) {
    net_->responder = [](const ip::sockaddr_t& to) {
        const std::string host = ip::to_ip_string(to);
        if (host == "127.0.0.9") return action::reply;
        return host == "127.0.0.1" || host == "::1" ? action::reply_elsewhere : action::reply_short;
    };
    std::vector<std::pair<int, std::string>> lines;
    // Log lines can come from the probe thread while the test thread reads them, so both sides
    // take this lock.
    std::mutex lines_mutex;
    set_log_sink([&](int level, const char* text) {
        std::lock_guard<std::mutex> lock(lines_mutex);
        lines.emplace_back(level, text);
    });
    for (const char* host : {"127.0.0.1", "::1", "127.0.0.2", "::2"}) ASSERT_EQ(client_->ping(host, 0), 0);
    // Such replies end the one-shot request without a result, so the table emptying is the sign to
    // wait for, not results_.
    ASSERT_TRUE(pump_until([&] { return net_->send_count() == 4 && client_->request_count() == 0; }));
    pass_marker("127.0.0.9");
    // The sink refers to local variables and must be removed before they go out of scope.
    set_log_sink(nullptr);
    EXPECT_EQ(results_.size(), 1u);  // the marker alone
    std::lock_guard<std::mutex> lock(lines_mutex);
    auto logged = [&](const std::string& text) {
        for (const auto& line : lines) {
            if (line.first == 2 && line.second == text) return true;
        }
        return false;
    };
    EXPECT_TRUE(logged("mismatch ip: expected 127.0.0.1 actual 127.0.0.254"));
    // Here ::2 is the address the fake answers from for ::1, not the ::2 pinged above.
    EXPECT_TRUE(logged("mismatch ip: expected ::1 actual ::2"));
}

TEST_F(CommonsNetworkPingTest, RepeatsUntilCancelled) {
    ASSERT_EQ(client_->ping("127.0.0.1", 2000), 0);
    ASSERT_TRUE(pump_until([&] { return results_.size() == 1; }));
    // The interval counts from the reply: nothing is due a moment before.
    clock_.advance(1999);
    pass_marker("127.0.0.9");
    // Counted per host, since the marker's own packet is in the total.
    EXPECT_EQ(net_->sends_to("127.0.0.1"), 1u);
    // 1999 + 1 reaches the interval of 2000 exactly, and that is enough for the next send.
    clock_.advance(1);
    ASSERT_TRUE(pump_until([&] { return results_for(results_, "127.0.0.1") == 2; }));
    EXPECT_EQ(net_->sends_to("127.0.0.1"), 2u);

    ASSERT_EQ(client_->cancel("127.0.0.1"), 0);
    // cancel() returns before the request is gone, so the test waits for it to leave the table.
    ASSERT_TRUE(pump_until([&] { return client_->request_count() == 0; }));
    // Five intervals' worth of time: a request that was still armed would send again.
    clock_.advance(10000);
    pass_marker("127.0.0.8");
    EXPECT_EQ(net_->sends_to("127.0.0.1"), 2u);
    EXPECT_EQ(results_for(results_, "127.0.0.1"), 2u);
}

TEST_F(CommonsNetworkPingTest, ACancelBeforeTheReplyIsHandledStands) {
    // The probe thread takes the reply, then waits at the gate while the
    // owner cancels: the reply must not re-arm the repeating request.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool entered = false, open = false;
    // Runs on the probe thread between taking the reply and handling it, which is the moment the
    // cancel has to fall into.
    net_->on_receive = [&] {
        std::unique_lock<std::mutex> lock(gate_mutex);
        entered = true;
        gate.notify_all();
        // Waiting releases gate_mutex, so the test thread can get in to set open.
        gate.wait(lock, [&] { return open; });
    };
    ASSERT_EQ(client_->ping("127.0.0.1", 2000), 0);
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        // The predicate covers a probe thread that got here first, and the limit keeps a missing
        // reply from hanging the test.
        ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // Has to return while the probe thread is held up, so cancel() must not wait for that thread.
    ASSERT_EQ(client_->cancel("127.0.0.1"), 0);
    {
        // Detaches the hook before the gate opens, so the marker ping below does not run it again.
        // Taking this mutex now works only if the hook is called without it held.
        std::lock_guard<std::mutex> lock(net_->mutex);
        net_->on_receive = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(pump_until([&] { return client_->request_count() == 0; }));
    // Well past the 2000 ms interval: if the reply had re-armed the request, a second send would
    // show.
    clock_.advance(5000);
    pass_marker("127.0.0.9");
    EXPECT_EQ(net_->sends_to("127.0.0.1"), 1u);
    EXPECT_EQ(results_for(results_, "127.0.0.1"), 0u);
}

TEST_F(CommonsNetworkPingTest, AtMost63InFlightTheRestWait) {
    net_->responder = [](const ip::sockaddr_t&) { return action::hold; };
    constexpr int kHosts = 70;
    for (int i = 1; i <= kHosts; ++i) ASSERT_EQ(client_->ping("127.0.1." + std::to_string(i), 0), 0);
    // Of the 70 requests 63 are sent and 7 wait, because held packets occupy their slots.
    ASSERT_TRUE(pump_until([&] { return net_->send_count() == ping_client::kMaxInFlight; }));
    // Waiting requests count as well, not just those in flight.
    EXPECT_EQ(client_->request_count(), size_t(kHosts));

    // One reply frees one slot.
    net_->answer_held(1);
    ASSERT_TRUE(pump_until([&] { return net_->send_count() == ping_client::kMaxInFlight + 1; }));
    // Every reply lets a waiting request go until all are answered.
    ASSERT_TRUE(pump_until([&] {
        // Repeated on each turn, because the packets sent into freed slots are held in their turn.
        net_->answer_held();
        return results_.size() == size_t(kHosts);
    }));
    EXPECT_EQ(net_->send_count(), size_t(kHosts));
    // The peak equals the limit: it was reached, and not passed while slots were being refilled.
    EXPECT_EQ(net_->max_outstanding, ping_client::kMaxInFlight);
    for (const auto& r : results_) EXPECT_EQ(r.result, kPingOk);
}

TEST_F(CommonsNetworkPingTest, DestructionJoinsTheThreadAndDeliversNothingMore) {
    net_->responder = [](const ip::sockaddr_t& to) {
        return ip::to_ip_string(to) == "127.0.0.1" ? action::reply : action::hold;
    };
    // Repeating, but the clock stands still, so it sends once. With the held ping to ::1 that
    // makes the two sends awaited below.
    ASSERT_EQ(client_->ping("127.0.0.1", 500), 0);
    ASSERT_EQ(client_->ping("::1", 0), 0);
    // Waits without running the loop: the reply's result stays queued for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (net_->send_count() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(net_->send_count(), 2u);
    client_.reset();  // a reply is queued for the loop, another request in flight
    // The engine outlives the client. These passes would deliver the queued result if destruction
    // had left it in place.
    for (int i = 0; i < 5; ++i) event_base_loop(engine_.base(), EVLOOP_NONBLOCK);
    EXPECT_TRUE(results_.empty());
    std::lock_guard<std::mutex> lock(net_->mutex);
    EXPECT_TRUE(net_->closed);
    EXPECT_FALSE(net_->used_after_close);
}

TEST_F(CommonsNetworkPingTest, CancelAllEndsEveryRequest) {
    net_->responder = [](const ip::sockaddr_t& to) {
        return ip::to_ip_string(to) == "127.0.0.9" ? action::reply : action::hold;
    };
    // Repeating requests, so cancel_all() has to end both the wait for a reply and any later send.
    for (const char* host : {"127.0.0.1", "127.0.0.2", "::1"}) ASSERT_EQ(client_->ping(host, 1000), 0);
    ASSERT_TRUE(pump_until([&] { return net_->send_count() == 3; }));
    EXPECT_EQ(client_->cancel_all(), 0);
    ASSERT_TRUE(pump_until([&] { return client_->request_count() == 0; }));
    // The answers arrive for requests that no longer exist and must not be reported.
    net_->answer_held();
    // Beyond both the timeout and the 1000 ms interval, so neither a late timeout nor a repeat
    // could stay hidden.
    clock_.advance(5000);
    pass_marker("127.0.0.9");
    EXPECT_EQ(results_.size(), 1u);  // the marker alone
}

// ---- the system's ICMP sockets on loopback -------------------------------

namespace {

// Returns void because GTEST_SKIP and the ASSERT macros return from the function they stand in.
void ping_loopback(const char* why_not_here) {
    {
        // Opens a socket just to learn whether it is allowed. The inner scope ends the probe
        // before the client under test opens its own.
        auto probe = make_system_icmp_backend();
        if (probe->open(ip::kFamilyIPv4) < 0) GTEST_SKIP() << why_not_here;
    }
    event_engine engine;
    std::vector<Result> results;
    {
        // No manual clock is installed here, so the 5000 ms are real. The scope destroys the
        // client before the results are read.
        ping_client client(&engine, collect(results), 5000);
        ASSERT_EQ(client.ping("127.0.0.1", 0), 0);
        const std::string source = "::1";
        // Covers the optional source address, with ::1 as both source and target.
        ASSERT_EQ(client.ping("::1", 0, &source), 0);
        ASSERT_TRUE(pump_until(engine, [&] { return results.size() == 2; }));
    }
    for (const auto& r : results) {
        SCOPED_TRACE(r.host);
        EXPECT_EQ(r.result, kPingOk);
        EXPECT_GE(r.rtt_ms, 0);
        EXPECT_LT(r.rtt_ms, 5000);
    }
}

}  // namespace

TEST(CommonsNetworkPingSystemTest, Loopback) {
    ping_loopback("no ICMP socket may be opened here (datagram sockets refused, raw ones not allowed)");
}

TEST(CommonsNetworkPingSystemTest, DatagramSocketsInAPrivateNamespace) {
    bool datagram = false;
    // Returns the reason why it could not run, or an empty string if the body was executed.
    const std::string skipped = netns::run_isolated([&] {
        ASSERT_TRUE(netns::sh("ip link set lo up"));
        // Linux lets only groups in this range open ICMP datagram sockets, and the kernel's
        // default range is empty.
        ASSERT_TRUE(netns::sh("sysctl -w net.ipv4.ping_group_range='0 2147483647'"));
        // Opened directly because the pings alone would not tell which kind of socket the backend
        // used.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        datagram = fd >= 0;
        if (fd >= 0) ::close(fd);
        ASSERT_TRUE(datagram);
        ping_loopback("no ICMP datagram socket in the namespace");
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}
