/*
 * Runs the resolver against a small name server on the loopback address, both driven by one event
 * loop on the test's own thread. A query goes out under a caller-chosen key, the server answers at
 * once or holds the request, and the callback fires while the test pumps the loop. Holding
 * requests lets a test cancel, repeat or destroy while a look-up is in flight. The process-wide
 * count of live requests, compared with its value at the start, shows when cancelled look-ups have
 * been released.
 */
#include "dns_resolver.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event_engine.h"
#include "log_capture.h"
#include "network_info.h"

using namespace orvex::commons;

namespace {

constexpr int kFamilyV4 = 2;
// Not the AF_INET6 of the Linux headers, which is 10, so that constant cannot be passed to the
// resolver in its place.
constexpr int kFamilyV6 = 23;
constexpr int kStream = 1;
constexpr int kTcp = 6;

// An evdns name server on 127.0.0.1 (a free port) on the test's loop. It
// answers from its table, or holds the requests until `release`.
class DnsServer {
public:
    explicit DnsServer(event_base* base) {
        // Non-blocking, as evdns reads from the socket until nothing is left and would otherwise
        // stall the loop.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // The bind asked for port 0, so the kernel picked one; reading the address back is how the
        // server learns it.
        socklen_t length = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // The server keeps this pointer for its callback, so the object must not move while the
        // port is open.
        server_ = evdns_add_server_port_with_base(base, fd, 0, &DnsServer::on_request, this);
    }
    ~DnsServer() {
        // Requests still held are dropped unanswered while their port is still open.
        for (auto* request : held_) evdns_server_request_drop(request);
        if (server_) evdns_close_server_port(server_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Names must be given in lower case, because look-ups use the lowered name. Adding a name
    // again replaces its addresses.
    void add(const std::string& name, std::vector<std::string> a, std::vector<std::string> aaaa = {}) {
        table_[name] = {std::move(a), std::move(aaaa)};
    }
    // Answers what was held without changing hold, so questions that arrive afterwards are still
    // held unless the test cleared the flag first. The list is emptied before answering, so no
    // request is answered twice.
    void release() {
        auto held = std::move(held_);
        held_.clear();
        for (auto* request : held) respond(request);
    }

    bool hold = false;
    // (lower-case name, type) of every question, in arrival order.
    std::vector<std::pair<std::string, int>> questions;

private:
    static void on_request(evdns_server_request* request, void* arg) {
        auto* self = static_cast<DnsServer*>(arg);
        for (int i = 0; i < request->nquestions; ++i) {
            std::string name = request->questions[i]->name;
            // evdns may mix the letter case of the names it asks for, so they are lowered before
            // they are recorded or compared. The unsigned char parameter keeps tolower away from
            // negative values.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            self->questions.emplace_back(name, request->questions[i]->type);
        }
        if (self->hold) {
            self->held_.push_back(request);
        } else {
            self->respond(request);
        }
    }

    void respond(evdns_server_request* request) {
        bool known = false;
        for (int i = 0; i < request->nquestions; ++i) {
            const evdns_server_question* q = request->questions[i];
            std::string name = q->name;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            auto it = table_.find(name);
            // An unknown name adds nothing. If no question in the request is known, the reply
            // carries the "does not exist" error.
            if (it == table_.end()) continue;
            known = true;
            // A known name without addresses of the asked type still gets a successful reply, just
            // an empty one.
            if (q->type == EVDNS_TYPE_A) {
                for (const auto& text : it->second.first) {
                    in_addr address;
                    inet_pton(AF_INET, text.c_str(), &address);
                    // Replies under the name as it was asked, not the lowered one, so that a
                    // client checking letter case accepts it.
                    evdns_server_request_add_a_reply(request, q->name, 1, &address, 60);
                }
            } else if (q->type == EVDNS_TYPE_AAAA) {
                for (const auto& text : it->second.second) {
                    in6_addr address;
                    inet_pton(AF_INET6, text.c_str(), &address);
                    evdns_server_request_add_aaaa_reply(request, q->name, 1, &address, 60);
                }
            }
        }
        evdns_server_request_respond(request, known ? 0 : DNS_ERR_NOTEXIST);
    }

    uint16_t port_ = 0;
    evdns_server_port* server_ = nullptr;
    // Lower-case name to its IPv4 addresses (first) and IPv6 addresses (second).
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> table_;
    std::vector<evdns_server_request*> held_;
};

// Name servers the system would report.
class ServersProvider final : public network::network_info_provider {
public:
    explicit ServersProvider(std::vector<std::string> servers) : servers_(std::move(servers)) {}
    bool get_network_info(network::network_info_t&) override { return true; }
    int list_ipv4_adapters(std::vector<network::ipv4_adapter>&) override { return 0; }
    std::vector<std::string> get_dns_servers() override { return servers_; }

private:
    std::vector<std::string> servers_;
};

struct Answer {
    // Starts at -1 so that a callback that did not run cannot be taken for success, which is 0.
    int result = -1;
    std::vector<std::string> addresses;
    int calls = 0;
};

// The callback writes through a reference, so the Answer must outlive the query or its
// cancellation. Counting the calls exposes a second delivery as well as a missing one.
dns_callback record(Answer& answer) {
    return [&answer](int result, const std::vector<std::string>& addresses) {
        answer.result = result;
        answer.addresses = addresses;
        ++answer.calls;
    };
}

size_t count_lines(const LogCapture& log, int level, const std::string& prefix) {
    return size_t(std::count_if(log.lines.begin(), log.lines.end(), [&](const auto& line) {
        // rfind limited to position 0 tests whether the line starts with the prefix.
        return line.first == level && line.second.rfind(prefix, 0) == 0;
    }));
}

class CommonsNetworkDnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The system's name servers come from the provider: none, unless a test says so.
        network::set_network_info_provider(std::make_shared<ServersProvider>(std::vector<std::string>{}));
        // The count is shared by the whole process, so tests compare with this starting value
        // rather than with zero.
        baseline_ = dns_resolver::live_requests();
        server_.add("two.test", {"198.51.100.1", "198.51.100.2"});
        server_.add("both.test", {"198.51.100.3"}, {"2001:db8::3"});
        server_.add("six.test", {}, {"2001:db8::6"});
        // The empty entry comes first on purpose: the resolver has to get past it to reach the
        // real server.
        extra_ = {"", server_.address()};
    }
    void TearDown() override {
        // Goes before the pumping: cancelled look-ups need further turns of the loop, which is
        // still alive here.
        resolver_.reset();
        // Look-ups cancelled by the destructor release themselves on the loop.
        EXPECT_TRUE(pump_until([&] { return dns_resolver::live_requests() == baseline_; }));
        network::set_network_info_provider(nullptr);
    }

    // Turns the loop until the condition holds or ten seconds have passed. Callbacks of resolver
    // and server run inside this call, on the test's thread, which is why the Answers need no
    // lock.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            event_base_loop(engine_.base(), EVLOOP_NONBLOCK);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A last look, in case the condition came true as the time ran out.
        return done();
    }

    void query(uint32_t key, dns_callback callback, const std::string& host, int family = kFamilyV4,
               const std::vector<std::string>* extra = nullptr) {
        resolver_->query(key, std::move(callback), engine_.base(), host, extra ? extra : &extra_, family, kStream,
                         kTcp, 0);
    }

    // The order of these members matters: the server is built on the engine's loop, and
    // destruction in reverse takes down resolver and server before the loop.
    event_engine engine_;
    DnsServer server_{engine_.base()};
    std::unique_ptr<dns_resolver> resolver_ = std::make_unique<dns_resolver>();
    std::vector<std::string> extra_;
    size_t baseline_ = 0;
};

}  // namespace

TEST_F(CommonsNetworkDnsTest, AnswersByFamily) {
    const struct {
        const char* host;
        int family;
        std::vector<int> questions;
        std::vector<std::string> addresses;
        // One log line is expected per IPv4 address and none for IPv6, so the third case, with one
        // of each, expects 1.
        size_t parsed_lines;
    } cases[] = {
        {"two.test", kFamilyV4, {EVDNS_TYPE_A}, {"198.51.100.1", "198.51.100.2"}, 2},
        {"both.test", kFamilyV6, {EVDNS_TYPE_AAAA}, {"2001:db8::3"}, 0},
        {"both.test", 0, {EVDNS_TYPE_A, EVDNS_TYPE_AAAA}, {"198.51.100.3", "2001:db8::3"}, 1},
    };
    uint32_t key = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " family " + std::to_string(c.family));
        LogCapture log;
        server_.questions.clear();
        Answer answer;
        query(key++, record(answer), c.host, c.family);
        ASSERT_TRUE(pump_until([&] { return answer.calls > 0; }));
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.addresses, c.addresses);
        EXPECT_EQ(count_lines(log, 1, "[dns] parsed ip "), c.parsed_lines);
        std::vector<int> types;
        for (const auto& q : server_.questions) types.push_back(q.second);
        // With no family given, two questions go out and may arrive in either order. The addresses
        // are compared unsorted: IPv4 has to come first.
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, c.questions);
        EXPECT_EQ(resolver_->pending(), 0u);
    }
}

TEST_F(CommonsNetworkDnsTest, UnknownNameGivesTheErrorAndNoAddresses) {
    Answer answer;
    query(1, record(answer), "missing.test");
    ASSERT_TRUE(pump_until([&] { return answer.calls > 0; }));
    EXPECT_NE(answer.result, 0);
    EXPECT_TRUE(answer.addresses.empty());
}

TEST_F(CommonsNetworkDnsTest, SystemNameServersComeFromTheProvider) {
    // The resolver was built before this provider was set, so it cannot have taken its servers at
    // construction. The empty extra list leaves the provider as the only source.
    network::set_network_info_provider(std::make_shared<ServersProvider>(std::vector<std::string>{server_.address()}));
    const std::vector<std::string> none;
    Answer answer;
    query(1, record(answer), "six.test", kFamilyV6, &none);
    ASSERT_TRUE(pump_until([&] { return answer.calls > 0; }));
    EXPECT_EQ(answer.addresses, std::vector<std::string>{"2001:db8::6"});
}

TEST_F(CommonsNetworkDnsTest, CancelledKeyIsNeverAnswered) {
    server_.hold = true;
    Answer cancelled;
    query(3, record(cancelled), "two.test");
    // Waits until the question has arrived, so the cancel meets a look-up that is really in
    // flight.
    ASSERT_TRUE(pump_until([&] { return server_.questions.size() == 1; }));
    resolver_->cancel(dns_query_handle{resolver_.get(), 3});
    // The key is gone at once, without a turn of the loop.
    EXPECT_EQ(resolver_->pending(), 0u);
    resolver_->cancel(dns_query_handle{resolver_.get(), 3});  // no longer pending: nothing

    server_.hold = false;
    server_.release();
    Answer later;
    query(4, record(later), "two.test");
    // The second look-up shows that the resolver still works, and waiting for the live count gives
    // the late answer to the cancelled one time to arrive before the check.
    ASSERT_TRUE(pump_until([&] { return later.calls > 0 && dns_resolver::live_requests() == baseline_; }));
    EXPECT_EQ(cancelled.calls, 0);
}

TEST_F(CommonsNetworkDnsTest, ADuplicateKeyKeepsTheFirstCallback) {
    server_.hold = true;
    Answer first, second;
    query(5, record(first), "two.test");
    query(5, record(second), "both.test");
    EXPECT_EQ(resolver_->pending(), 1u);
    // The second query still sends its question although its key was taken, so the server sees two
    // while one is pending.
    ASSERT_TRUE(pump_until([&] { return server_.questions.size() == 2; }));
    server_.release();
    ASSERT_TRUE(pump_until([&] { return first.calls > 0 && dns_resolver::live_requests() == baseline_; }));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(resolver_->pending(), 0u);
}

TEST_F(CommonsNetworkDnsTest, CallbacksMayCancelAndQueryAgain) {
    Answer inner, again;
    int outer_calls = 0;
    query(6, [&](int result, const std::vector<std::string>& addresses) {
        ++outer_calls;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(addresses.size(), 2u);
        // The key must be released before the callback runs. If it were removed afterwards, the
        // new query made below under key 6 would be lost.
        resolver_->cancel(dns_query_handle{resolver_.get(), 6});  // its own key: answered already
        query(7, record(inner), "six.test", kFamilyV6);
        query(6, record(again), "both.test");  // the same key, now free again
    }, "two.test");
    ASSERT_TRUE(pump_until([&] { return inner.calls > 0 && again.calls > 0; }));
    EXPECT_EQ(outer_calls, 1);
    EXPECT_EQ(inner.addresses, std::vector<std::string>{"2001:db8::6"});
    EXPECT_EQ(again.addresses, std::vector<std::string>{"198.51.100.3"});
}

TEST_F(CommonsNetworkDnsTest, NoNameServerLogsOnceAndNeverAnswers) {
    LogCapture log;
    // Holds just an empty entry, and the provider set up for the test reports no servers, so there
    // is nobody to ask.
    const std::vector<std::string> none = {""};
    Answer answer;
    query(8, record(answer), "two.test", kFamilyV4, &none);
    EXPECT_EQ(count_lines(log, 2, "[dns] cannot find dns server"), 1u);
    // The query is accepted and stays pending without an answer, so the caller has to cancel it or
    // destroy the resolver.
    EXPECT_EQ(resolver_->pending(), 1u);
    for (int i = 0; i < 5; ++i) event_base_loop(engine_.base(), EVLOOP_NONBLOCK);
    EXPECT_EQ(answer.calls, 0);
    EXPECT_TRUE(server_.questions.empty());
    resolver_->cancel(dns_query_handle{resolver_.get(), 8});
    // Nothing was sent, so the request is released by the cancel itself, with no turn of the loop
    // in between.
    EXPECT_EQ(dns_resolver::live_requests(), baseline_);
    EXPECT_EQ(count_lines(log, 2, "[dns] cannot find dns server"), 1u);
}

TEST_F(CommonsNetworkDnsTest, NumericHostIsAnsweredFromTheLoopWithoutAsking) {
    const struct {
        const char* host;
        int family;
        const char* address;
    } cases[] = {{"192.0.2.7", kFamilyV4, "192.0.2.7"}, {"2001:db8::7", kFamilyV6, "2001:db8::7"}};
    uint32_t key = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Answer answer;
        query(key++, record(answer), c.host, c.family);
        // Callers may rely on query returning before their callback runs, even when the answer is
        // known at once.
        EXPECT_EQ(answer.calls, 0);  // not inside query
        event_base_loop(engine_.base(), EVLOOP_NONBLOCK);
        ASSERT_TRUE(pump_until([&] { return answer.calls > 0; }));
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.addresses, std::vector<std::string>{c.address});
    }
    // A numeric host cancelled before the loop ran is not answered.
    Answer cancelled;
    query(20, record(cancelled), "192.0.2.8");
    resolver_->cancel(dns_query_handle{resolver_.get(), 20});
    ASSERT_TRUE(pump_until([&] { return dns_resolver::live_requests() == baseline_; }));
    EXPECT_EQ(cancelled.calls, 0);
    EXPECT_TRUE(server_.questions.empty());
}

TEST_F(CommonsNetworkDnsTest, DestroyedWithLookUpsInFlight) {
    server_.hold = true;
    Answer answer;
    query(30, record(answer), "two.test");
    ASSERT_TRUE(pump_until([&] { return server_.questions.size() == 1; }));
    query(31, record(answer), "2001:db8::1", kFamilyV6);  // answered from the loop, not yet delivered
    // Destroys the resolver with one look-up waiting at the server and one answer waiting in the
    // loop. Both share one Answer, so its zero calls cover the two.
    resolver_.reset();
    server_.hold = false;
    server_.release();
    ASSERT_TRUE(pump_until([&] { return dns_resolver::live_requests() == baseline_; }));
    EXPECT_EQ(answer.calls, 0);
}

TEST_F(CommonsNetworkDnsTest, ACallbackMayDestroyTheResolver) {
    Answer other;
    int calls = 0;
    server_.hold = true;
    query(40, record(other), "both.test");
    query(41, [&](int, const std::vector<std::string>&) {
        ++calls;
        // The resolver goes away inside its own delivery, so the delivering code must not touch it
        // once the callback returns. The look-up still held for the other name is cancelled along
        // with it.
        resolver_.reset();
    }, "192.0.2.9");
    ASSERT_TRUE(pump_until([&] { return calls > 0; }));
    server_.hold = false;
    server_.release();
    // The server's late reply is handled here, after the resolver is gone, and must not reach the
    // other callback.
    ASSERT_TRUE(pump_until([&] { return dns_resolver::live_requests() == baseline_; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other.calls, 0);
}
