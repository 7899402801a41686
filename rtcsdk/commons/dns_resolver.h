#pragma once
// Host names to address texts without blocking the loop, over libevent's
// evdns. Each query runs on an evdns base of its own holding the system's
// name servers (from the installed network-information provider) plus the
// caller's extra ones, and the hosts file. Answers reach the caller's
// callback on the loop thread, keyed by a caller-chosen key; a pending key
// can be cancelled so that its callback never runs. No cache, no time-out
// or retry option of its own: evdns's defaults apply.
#include <event2/event.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvex::commons {

// (0 or the evdns error code, the address texts; empty on error).
using dns_callback = std::function<void(int result, const std::vector<std::string>& addresses)>;

class dns_resolver;
class dns_request;

// A caller's hold on one query, through which it cancels.
struct dns_query_handle {
    dns_resolver* resolver = nullptr;
    uint32_t key = 0;
};

// Lives on the loop thread of the event bases it is given: queries, answers
// and cancellations all run there. Destroy it before its event base; look-ups
// still running then are cancelled and release themselves on that loop's
// next passes.
class dns_resolver {
public:
    // Routes evdns's own log messages to the SDK log (process-wide).
    dns_resolver();
    ~dns_resolver();
    dns_resolver(const dns_resolver&) = delete;
    dns_resolver& operator=(const dns_resolver&) = delete;

    // Starts a look-up of `host` and registers `key`. Families 2 and 23 ask
    // for IPv4 or IPv6 only, any other both; socket type, protocol and flags
    // are getaddrinfo hints. An answer that needs no name server (a numeric
    // host, a hosts-file entry) arrives from the loop, never inside `query`.
    // With no name server at all nothing is started and nothing is answered.
    // A key already pending keeps its callback: this one is dropped and the
    // new look-up's answer, if it comes first, goes to the earlier callback.
    void query(uint32_t key, dns_callback callback, event_base* base, const std::string& host,
               const std::vector<std::string>* extra_servers, int family, int socket_type, int protocol, int flags);

    // Forgets the handle's key: its callback never runs. A key that is not
    // pending is ignored.
    void cancel(const dns_query_handle& handle);

    size_t pending() const { return pending_.size(); }
    // Request records alive in the process, released or not yet (tests wait
    // on it to see released look-ups).
    static size_t live_requests();

private:
    friend class dns_request;
    struct entry {
        dns_callback callback;
        uint64_t serial = 0;
        std::vector<dns_request*> requests;
    };

    // From a request: its answer (system family and text of each address).
    void deliver(dns_request* request, int result, const std::vector<std::pair<int, std::string>>& entries);
    void forget(dns_request* request);
    void stop_requests(entry& e, const dns_request* except);

    std::unordered_map<uint32_t, entry> pending_;
    std::unordered_set<dns_request*> requests_;
    uint64_t next_serial_ = 1;
    // Set while a callback runs; the destructor clears what it points at.
    bool* alive_ = nullptr;
};

}  // namespace orvex::commons
