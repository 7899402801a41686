// Host look-ups through dns_resolver (all in flight on one loop) beside
// glibc's getaddrinfo from 4 threads, both against an evdns name server on
// 127.0.0.1 that answers every name at once. Prints look-ups per second and
// the median latency of each.
//
// The program first moves into a network namespace of its own with only the
// loopback up, so that a resolver that ignored the test server could reach
// no other: without that namespace (not root) the getaddrinfo half is not run.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns_resolver.h"
#include "event_engine.h"
#include "network_info.h"

namespace {

using namespace orvex::commons;
using steady = std::chrono::steady_clock;

// Each run therefore makes 5 x 1000 = 5000 look-ups, the figure that answered counts are printed
// against.
constexpr int kNames = 1000;
constexpr int kRounds = 5;
constexpr int kThreads = 4;
// Large because run_resolver may send 1000 questions in one burst; a datagram dropped on a full
// buffer would show up as a retry delay, not as resolver speed.
constexpr int kServerBufferBytes = 8 * 1024 * 1024;

double ms_since(steady::time_point start) {
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. For {10, 1, 3, 2} the sorted
// middle pair is 2 and 3, giving 2.5; no samples give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool isolate_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with its loopback down. The current flags are read first so that
    // writing them back adds IFF_UP and keeps the others; each step runs only if the one before it
    // succeeded.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) ::close(fd);
    return up;
}

// Answers every A question with 198.51.100.1 on its own thread and loop.
class NameServer {
public:
    NameServer() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kServerBufferBytes, sizeof(kServerBufferBytes));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kServerBufferBytes, sizeof(kServerBufferBytes));
        // The port stays 0, so the kernel picks a free one; getsockname then writes the chosen
        // port back into this same structure for address_ to keep.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t length = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        address_ = a;
        port_ = evdns_add_server_port_with_base(engine_.base(), fd, 0, &NameServer::on_request, this);
        // Started last: the socket and its evdns port are already registered on the base, so the
        // loop has something to serve and no other thread is still setting it up.
        thread_ = std::thread([this] { engine_.run(); });
    }
    ~NameServer() {
        // The loop must have ended and its thread joined before the port is closed, since
        // on_request runs on that thread and uses both the port and this object.
        engine_.stop();
        thread_.join();
        evdns_close_server_port(port_);
    }
    std::string text() const { return "127.0.0.1:" + std::to_string(ntohs(address_.sin_port)); }
    const sockaddr_in& address() const { return address_; }
    // A running total over the server's whole life; a caller wanting one run's share subtracts an
    // earlier reading.
    long questions() const { return questions_.load(); }

private:
    static void on_request(evdns_server_request* request, void* arg) {
        auto* self = static_cast<NameServer*>(arg);
        // The bytes C6, 33, 64 and 01 are 198, 51, 100 and 1, put into network order as the reply
        // needs.
        const in_addr answer{htonl(0xC6336401)};
        for (int i = 0; i < request->nquestions; ++i) {
            self->questions_.fetch_add(1);
            // Questions of other types are counted too but add no record, so they get a successful
            // reply without an address instead of a timeout.
            if (request->questions[i]->type == EVDNS_TYPE_A) {
                evdns_server_request_add_a_reply(request, request->questions[i]->name, 1, &answer, 60);
            }
        }
        // Sending the reply hands the request back to evdns, so nothing may touch it afterwards.
        evdns_server_request_respond(request, 0);
    }

    event_engine engine_;
    evdns_server_port* port_ = nullptr;
    sockaddr_in address_{};
    // Atomic because the server's thread adds to it while the main thread reads it.
    std::atomic<long> questions_{0};
    std::thread thread_;
};

struct Figures {
    double per_second = 0;
    double median_ms = 0;
    long answered = 0;
};

// For example "glibc-r2-n17.bench.test". Within a run no name repeats, so an earlier round's
// answer cannot serve a later one.
std::string name_of(const char* who, int round, int i) {
    return std::string(who) + "-r" + std::to_string(round) + "-n" + std::to_string(i) + ".bench.test";
}

// At most `window` look-ups in flight: each answer starts the next one.
Figures run_resolver(const NameServer& server, int window) {
    event_engine engine;
    dns_resolver resolver;
    // Passed to query by address, so it is declared outside the rounds and outlives the look-ups.
    const std::vector<std::string> servers{server.text()};
    std::vector<double> latencies;
    double total_ms = 0;
    long answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        int next = 0;
        int left = kNames;
        // Holds references to this round's next and left, and calls itself through the answer
        // callback. The round must not end while a callback can still run.
        std::function<void()> send_next = [&] {
            const int i = next++;
            const auto sent = steady::now();
            // The send time is captured by value because this call of send_next has returned by
            // the time the answer arrives.
            resolver.query(uint32_t(i), [&, sent](int result, const std::vector<std::string>& addresses) {
                // Failed look-ups add a latency as well; only the answered count tells them apart.
                latencies.push_back(ms_since(sent));
                if (result == 0 && !addresses.empty()) ++answered;
                if (--left == 0) engine.stop();
                // With a window of 4, names 0 to 3 start outside the loop and the first answer
                // starts name 4. With a window of 1000 all have started already and this does
                // nothing.
                if (next < kNames) send_next();
            }, engine.base(), name_of("evdns", round, i), &servers, 2, 1, 6, 0);
        };
        const auto start = steady::now();
        while (next < std::min(window, kNames)) send_next();
        engine.run();
        // Taken before the clean-up below, so releasing finished look-ups is not charged to the
        // resolver.
        total_ms += ms_since(start);
        // Let the finished look-ups release their evdns bases.
        while (dns_resolver::live_requests() != 0) event_base_loop(engine.base(), EVLOOP_ONCE);
    }
    // 5000 look-ups in a total of 250 ms would give 20000 per second.
    return {kRounds * kNames * 1000.0 / total_ms, median(latencies), answered};
}

Figures run_getaddrinfo(const NameServer& server) {
    // One vector per thread, so samples are stored without a lock and merged after the joins.
    std::vector<double> latencies[kThreads];
    std::atomic<long> answered{0};
    double total_ms = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = steady::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t, round] {
                // The resolver state is per thread: point it at the server, and keep it there.
                res_init();
                // Must follow res_init, which fills this state from the system's configuration and
                // would overwrite the server set here.
                _res.nscount = 1;
                _res.nsaddr_list[0] = server.address();
                _res.options |= RES_NORELOAD;
                addrinfo hints{};
                // IPv4 only, so that a look-up asks for an A record and not for AAAA as well.
                hints.ai_family = AF_INET;
                hints.ai_socktype = SOCK_STREAM;
                // The threads share out the names by stride: thread 1 takes 1, 5, 9 and so on up
                // to 997, 250 names each.
                for (int i = t; i < kNames; i += kThreads) {
                    addrinfo* result = nullptr;
                    const auto sent = steady::now();
                    const int error = ::getaddrinfo(name_of("glibc", round, i).c_str(), nullptr, &hints, &result);
                    latencies[t].push_back(ms_since(sent));
                    if (error == 0) {
                        ++answered;
                        ::freeaddrinfo(result);
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        total_ms += ms_since(start);
    }
    // The median is taken over all threads' samples together, not over four medians.
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    return {kRounds * kNames * 1000.0 / total_ms, median(all), answered.load()};
}

}  // namespace

int main() {
    // Comes before any thread or socket exists: unshare moves only the calling thread, and threads
    // started later inherit its namespace.
    const bool isolated = isolate_network();
    // One evdns base (and socket) per look-up in flight.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // No system name server: the look-ups go to the test server alone.
    network::set_network_info_provider(nullptr);

    NameServer server;
    std::printf("%d rounds of %d distinct names against %s%s\n", kRounds, kNames, server.text().c_str(),
                isolated ? " (private network namespace)" : "");
    const Figures resolver = run_resolver(server, kNames);
    std::printf("dns_resolver, all in flight on one loop: %.0f look-ups/s, median %.3f ms (%ld/%d answered)\n",
                resolver.per_second, resolver.median_ms, resolver.answered, kRounds * kNames);
    // The same concurrency as the getaddrinfo threads: latency without the queue.
    const Figures windowed = run_resolver(server, kThreads);
    std::printf("dns_resolver, %d in flight on one loop: %.0f look-ups/s, median %.3f ms (%ld/%d answered)\n",
                kThreads, windowed.per_second, windowed.median_ms, windowed.answered, kRounds * kNames);
    if (!isolated) {
        std::printf("getaddrinfo: not run, no private network namespace (needs root)\n");
        return 0;
    }
    // Both resolver runs have already added to the counter, so the difference is getaddrinfo's
    // alone.
    const long before = server.questions();
    const Figures glibc = run_getaddrinfo(server);
    std::printf("getaddrinfo, %d threads: %.0f look-ups/s, median %.3f ms (%ld/%d answered, %ld questions seen)\n",
                kThreads, glibc.per_second, glibc.median_ms, glibc.answered, kRounds * kNames,
                server.questions() - before);
    std::printf("all in flight: throughput %.2fx getaddrinfo's (goal >= 1.0x), median latency %.2fx\n",
                resolver.per_second / glibc.per_second, resolver.median_ms / glibc.median_ms);
    // The goals are only printed; missing one does not change the exit status.
    std::printf("%d in flight: throughput %.2fx, median latency %.2fx getaddrinfo's (goal <= 1.5x)\n", kThreads,
                windowed.per_second / glibc.per_second, windowed.median_ms / glibc.median_ms);
    return 0;
}
