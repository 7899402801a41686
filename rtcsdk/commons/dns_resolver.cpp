/*
 * Looks up host names through libevent's evdns and hands the address texts to a callback. Each
 * query gets a dns_request with an evdns base of its own, while the pending table ties a key to
 * one callback and the look-ups made under it. The first look-up to report, successful or not,
 * takes the key's entry, stops the others and runs the callback. A started request is deleted
 * later from a zero-delay event on the loop, so it can outlive the resolver and needs the event
 * base to outlive it.
 */
#include "dns_resolver.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <atomic>
#include <utility>

#include "ip_address.h"
#include "log.h"
#include "network_info.h"

namespace orvex::commons {
namespace {

std::atomic<size_t> g_live_requests{0};

void on_evdns_log(int /*severity*/, const char* message) { log(1, "[dns] %s", message ? message : ""); }

int to_address_family(int family) {
    if (family == ip::kFamilyIPv4) return AF_INET;
    if (family == ip::kFamilyIPv6) return AF_INET6;
    return AF_UNSPEC;
}

// One answer entry: the system family and the address text.
using answer = std::vector<std::pair<int, std::string>>;

answer read_answer(const evutil_addrinfo* list) {
    answer out;
    for (const evutil_addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (!ai->ai_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        // The length is checked before the cast, so an entry too short for its family is skipped.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            if (evutil_inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) out.emplace_back(AF_INET, text);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            if (evutil_inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text))) out.emplace_back(AF_INET6, text);
        }
    }
    return out;
}

}  // namespace

// One query: its evdns base, its look-up and the way back to the resolver.
// Lives on the loop thread. It is released from the loop once evdns made its
// last report of the look-up, never earlier: until then evdns still reads
// the request and its base.
class dns_request {
public:
    dns_request(dns_resolver* owner, event_base* loop, uint32_t request_key)
        : resolver(owner), base(loop), key(request_key) {
        ++g_live_requests;
        // Runs after everything the same loop pass activated, evdns's own
        // deferred reports included: the lowest priority, on the next pass.
        wakeup = evtimer_new(base, &dns_request::on_wakeup, this);
        // In libevent a larger number means a lower priority, so the last one runs after the rest.
        if (wakeup) event_priority_set(wakeup, event_base_get_npriorities(base) - 1);
    }
    ~dns_request() {
        if (wakeup) event_free(wakeup);
        // The 0 tells evdns not to report look-ups still open, so on_lookup is not entered for an
        // object being destroyed.
        if (dns) evdns_base_free(dns, 0);
        --g_live_requests;
    }
    dns_request(const dns_request&) = delete;
    dns_request& operator=(const dns_request&) = delete;

    static void on_lookup(int result, evutil_addrinfo* list, void* arg) {
        auto* request = static_cast<dns_request*>(arg);
        answer entries = result == 0 ? read_answer(list) : answer();
        // The list belongs to this callback, and the texts were copied out above.
        if (list) evutil_freeaddrinfo(list);
        request->running = false;
        // The handle is spent once evdns has reported, so stop must not cancel it any more.
        request->lookup = nullptr;
        if (request->starting) {
            // Answered inside evdns_getaddrinfo: delivered from the loop.
            request->early = true;
            request->early_result = result;
            request->early_answer = std::move(entries);
            return;
        }
        request->report(result, entries);
        request->schedule_wakeup();
    }

    static void on_wakeup(evutil_socket_t, short, void* arg) {
        auto* request = static_cast<dns_request*>(arg);
        request->wakeup_scheduled = false;
        if (request->early) {
            request->early = false;
            request->report(request->early_result, request->early_answer);
        }
        if (request->resolver) request->resolver->forget(request);
        delete request;
    }

    void report(int result, const answer& entries) {
        if (!resolver || cancelled) return;
        // The callback may destroy the resolver, whose destructor calls stop on this very request.
        // The flag keeps stop from deleting it while this function still runs.
        in_report = true;
        resolver->deliver(this, result, entries);
        in_report = false;
    }

    void schedule_wakeup() {
        if (!wakeup || wakeup_scheduled) return;
        const timeval now{0, 0};
        wakeup_scheduled = evtimer_add(wakeup, &now) == 0;
    }

    // Stops the look-up: its callback never runs. Released at once when
    // evdns holds nothing of it, else after evdns's last report.
    void stop() {
        cancelled = true;
        if (running) {
            // evdns answers a cancel with one more call of on_lookup. With cancelled set, report
            // drops that result, and the wake-up then releases the request.
            if (lookup) evdns_getaddrinfo_cancel(lookup);
            return;
        }
        // In both cases on_wakeup does the deleting; doing it here too would free the request
        // twice.
        if (in_report || wakeup_scheduled) return;
        if (resolver) resolver->forget(this);
        delete this;
    }

    dns_resolver* resolver;  // null once the resolver is gone
    event_base* base;
    uint32_t key;
    uint64_t serial = 0;
    evdns_base* dns = nullptr;
    evdns_getaddrinfo_request* lookup = nullptr;
    event* wakeup = nullptr;
    bool starting = false;  // inside evdns_getaddrinfo
    bool running = false;   // started, evdns has not reported yet
    bool cancelled = false;
    bool in_report = false;
    bool wakeup_scheduled = false;
    bool early = false;
    int early_result = 0;
    answer early_answer;
};

dns_resolver::dns_resolver() { evdns_set_log_fn(&on_evdns_log); }

dns_resolver::~dns_resolver() {
    // Tells a deliver whose callback is destroying this resolver not to touch its members
    // afterwards.
    if (alive_) *alive_ = false;
    pending_.clear();
    auto requests = std::move(requests_);
    requests_.clear();
    for (dns_request* request : requests) {
        // Cleared first, because a running request stays alive after stop and must not call back
        // into a resolver that is gone.
        request->resolver = nullptr;
        request->stop();
    }
}

size_t dns_resolver::live_requests() { return g_live_requests.load(); }

void dns_resolver::query(uint32_t key, dns_callback callback, event_base* base, const std::string& host,
                         const std::vector<std::string>* extra_servers, int family, int socket_type, int protocol,
                         int flags) {
    auto* request = new dns_request(this, base, key);
    requests_.insert(request);
    // The 0 starts the base without the system's name servers; those used are added below.
    request->dns = evdns_base_new(base, 0);
    if (request->dns) {
        // A null file name adds just the localhost entries and reads no hosts file.
        evdns_base_load_hosts(request->dns, nullptr);
        for (const auto& server : network::current_network_info_provider()->get_dns_servers()) {
            if (!server.empty()) evdns_base_nameserver_ip_add(request->dns, server.c_str());
        }
        if (extra_servers) {
            for (const auto& server : *extra_servers) {
                if (!server.empty()) evdns_base_nameserver_ip_add(request->dns, server.c_str());
            }
        }
    }

    auto it = pending_.find(key);
    // A query under a key that is still waiting joins the first one: its look-up competes for the
    // answer, but its own callback is not kept.
    if (it == pending_.end()) {
        entry e;
        e.callback = std::move(callback);
        e.serial = next_serial_++;
        it = pending_.emplace(key, std::move(e)).first;
    }
    request->serial = it->second.serial;
    it->second.requests.push_back(request);

    if (!request->dns || evdns_base_count_nameservers(request->dns) == 0) {
        // The request stays registered without a look-up, so another query under the key can still
        // answer it, and cancel or the destructor releases it.
        log(2, "[dns] cannot find dns server");
        return;
    }
    evutil_addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = to_address_family(family);
    hints.ai_socktype = socket_type;
    hints.ai_protocol = protocol;
    request->starting = true;
    // Set before the call because evdns may report inside it; on_lookup then clears the flag, and
    // the test below sees that the returned handle must not be kept.
    request->running = true;
    evdns_getaddrinfo_request* lookup =
        evdns_getaddrinfo(request->dns, host.c_str(), nullptr, &hints, &dns_request::on_lookup, request);
    request->starting = false;
    if (request->running) {
        request->lookup = lookup;
    } else {
        request->schedule_wakeup();
    }
}

void dns_resolver::cancel(const dns_query_handle& handle) {
    if (handle.resolver != this) return;
    auto it = pending_.find(handle.key);
    if (it == pending_.end()) return;
    entry e = std::move(it->second);
    // The entry is gone before the look-ups stop, so the callback of a cancelled key is not run.
    pending_.erase(it);
    stop_requests(e, nullptr);
}

// The serial tells apart two uses of one key. If key 7 is cancelled under serial 5 and queried
// again under serial 6, a late report still carrying 5 is dropped.
void dns_resolver::deliver(dns_request* request, int result, const std::vector<std::pair<int, std::string>>& entries) {
    auto it = pending_.find(request->key);
    // A look-up whose key was cancelled, answered, or reused since speaks for nobody.
    if (it == pending_.end() || it->second.serial != request->serial) return;
    entry e = std::move(it->second);
    // Erased before the callback runs, so the callback can start a new query under the same key.
    pending_.erase(it);
    // The key is answered: other look-ups under it stop.
    stop_requests(e, request);

    std::vector<std::string> addresses;
    if (result == 0) {
        for (const auto& [family, text] : entries) {
            if (family == AF_INET) {
                log(1, "[dns] parsed ip %s", text.c_str());
                if (ip::is_ipv4(text)) addresses.push_back(text);
            } else if (text.find(':') != std::string::npos) {
                addresses.push_back(text);
            }
        }
    }
    bool alive = true;
    bool* outer = alive_;
    // Points the destructor at a flag on this stack frame, which stays readable after the resolver
    // is gone.
    alive_ = &alive;
    if (e.callback) e.callback(result, addresses);
    if (!alive) {
        // The destructor clears just the innermost flag, so an enclosing deliver is told here.
        if (outer) *outer = false;
        return;
    }
    alive_ = outer;
}

void dns_resolver::forget(dns_request* request) { requests_.erase(request); }

void dns_resolver::stop_requests(entry& e, const dns_request* except) {
    // The pointers are still valid: a request is deleted only after its report has taken the entry
    // out of the table, or through stop.
    for (dns_request* request : e.requests) {
        if (request != except) request->stop();
    }
}

}  // namespace orvex::commons
