#pragma once
// Round-trip times to hosts by ICMP echo (IPv4 and IPv6). Requests are kept
// by host address text; a thread of the prober's own sends them, waits for
// the replies and for its wake-up with poll, and hands every result to the
// loop thread, where the owner's callback runs. A request may repeat at an
// interval, counted from its reply, until it is cancelled.
//
// The system backend uses ICMP datagram sockets, or raw ones when datagram
// sockets are refused and the process may open raw ones; tests give the
// results loopback cannot (unreachable, no reply) through a backend of their own.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async_queue.h"
#include "clock.h"
#include "event_engine.h"
#include "ip_address.h"

namespace orvex::commons {

enum ping_result : int {
    kPingOk = 0,
    kPingHostUnreachable = 1,
    kPingNetUnreachable = 2,
    kPingTimedOut = 3,
};

// "ok", "host unreachable", "net unreachable", "timed out", else "unknown error".
std::string ping_result_to_string(int result);

// (host as requested, result, round-trip time in ms; 0 unless the result is ok).
using ping_callback = std::function<void(const std::string& host, int result, int rtt_ms)>;

// One ICMP message that answers an echo request of ours.
struct icmp_reply {
    ip::sockaddr_t from;  // the host that answered, or the router that gave up on it
    uint16_t sequence = 0;
    int result = kPingOk;  // ok, host unreachable or net unreachable
    std::string data;      // the echoed data (ok only)
};

// The prober's sockets. Called on the probe thread only.
class icmp_backend {
public:
    virtual ~icmp_backend() = default;
    // Opens the socket of `family` (2 or 23) unless it is open: its
    // descriptor, readable when replies wait; -1 when none can be opened.
    virtual int open(uint16_t family) = 0;
    // Sends one echo request from `source` (null: the system's choice).
    // 0, or an errno value (ENETUNREACH and EHOSTUNREACH are answers).
    virtual int send_echo(const ip::sockaddr_t& to, const ip::sockaddr_t* source, uint16_t sequence,
                          const uint8_t* data, size_t length) = 0;
    // Takes one waiting reply to an echo request of ours; false when none waits.
    virtual bool receive(uint16_t family, icmp_reply& reply) = 0;
};

std::unique_ptr<icmp_backend> make_system_icmp_backend();

// Made, used and destroyed on its loop thread; the probe thread is its own,
// started by the constructor and joined by the destructor.
class ping_client {
public:
    // With more in flight, further requests wait unsent until a reply frees
    // a slot (the Windows wait on at most 64 handles, the wake-up included).
    static constexpr size_t kMaxInFlight = 63;

    ping_client(event_engine* engine, ping_callback callback, int timeout_ms,
                std::unique_ptr<icmp_backend> backend = make_system_icmp_backend());
    ~ping_client();
    ping_client(const ping_client&) = delete;
    ping_client& operator=(const ping_client&) = delete;

    // -1 for an empty host; else 0. A host already pending is left alone,
    // one cancelled but not yet removed is revived. `source` is the local
    // IPv6 address to send from.
    int ping(const std::string& host, int interval_ms, const std::string* source = nullptr);
    // -1 for an empty host; else 0: the host's request (if any) ends.
    int cancel(const std::string& host);
    int cancel_all();

    // Requests in the map, removed ones not counted (tests wait on it).
    size_t request_count() const;

private:
    enum state : int { kWaiting = 0, kSent = 1, kAnswered = 2, kCancelled = 3 };

    struct request {
        std::string host;
        std::string source;
        int state = kWaiting;
        int interval_ms = 0;
        uint64_t next_send_ms = 0;
        uint64_t deadline_ms = 0;  // of the request in flight
        uint16_t sequence = 0;
        ip::sockaddr_t address;
    };

    struct report {
        std::string host;
        int result;
        int rtt_ms;
    };

    void run();
    // One pass over the requests; the wait until the next pass (-1: none).
    int pass(std::vector<report>& reports);
    bool send(request& r, uint64_t now_ms, std::vector<report>& reports);
    void handle_reply(uint16_t family, const icmp_reply& reply, std::vector<report>& reports);
    void post(std::vector<report>& reports);
    void wake();

    ping_callback callback_;
    int timeout_ms_;
    std::atomic<bool> running_{false};
    std::unique_ptr<icmp_backend> backend_;
    int wake_fd_ = -1;
    int fd4_ = -1;  // probe thread only
    int fd6_ = -1;
    uint16_t next_sequence_ = 1;  // probe thread only
    mutable std::mutex mutex_;
    std::map<std::string, request> requests_;
    manual_clock* manual_ = nullptr;
    manual_clock::listener_id manual_listener_ = 0;
    job_queue results_;
    std::thread thread_;
};

}  // namespace orvex::commons
