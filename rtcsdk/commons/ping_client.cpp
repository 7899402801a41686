/*
 * Probes hosts from a dedicated thread and delivers results on the loop thread. Callers change the
 * request map under the mutex and then signal an eventfd. The probe thread loops through a pass
 * that expires, removes, re-arms and sends requests, a poll on the eventfd and the ICMP sockets,
 * and the matching of replies to requests by sequence number. Results gather in a local vector and
 * go out through a job queue after the lock is released, so the callback does not run under the
 * mutex.
 */
#include "ping_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "log.h"
#include "system_helpers.h"
#include "wake_fd.h"

namespace orvex::commons {
namespace {

constexpr size_t kStampBytes = 8;
constexpr int kVerbose = 0x800;

// A colon is enough to count as IPv6; the rest of the text is not checked here. A host name has
// neither form, so send() refuses it and its request stays in the map until it is cancelled.
uint16_t family_of(const std::string& host) {
    if (ip::is_ipv4(host)) return ip::kFamilyIPv4;
    if (host.find(':') != std::string::npos) return ip::kFamilyIPv6;
    return ip::kFamilyNone;
}

// Compares family and address bytes only, so a port does not matter. Two addresses of an unknown
// family do not match.
bool same_host(const ip::sockaddr_t& a, const ip::sockaddr_t& b) {
    if (a.family() != b.family()) return false;
    if (a.family() == ip::kFamilyIPv4) return std::memcmp(a.v4.addr, b.v4.addr, 4) == 0;
    return a.family() == ip::kFamilyIPv6 && std::memcmp(a.v6.addr, b.v6.addr, 16) == 0;
}

}  // namespace

std::string ping_result_to_string(int result) {
    switch (result) {
        case kPingOk: return "ok";
        case kPingHostUnreachable: return "host unreachable";
        case kPingNetUnreachable: return "net unreachable";
        case kPingTimedOut: return "timed out";
        default: return "unknown error";
    }
}

// ---- the prober -----------------------------------------------------------

ping_client::ping_client(event_engine* engine, ping_callback callback, int timeout_ms,
                         std::unique_ptr<icmp_backend> backend)
    : callback_(std::move(callback)),
      timeout_ms_(timeout_ms),
      backend_(std::move(backend)),
      results_(engine->base(), [](job& j) { j(); }) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0 || !backend_) return;  // inert: requests are kept, never sent
    // Under a test clock, re-send times pass when the clock is advanced.
    manual_ = dynamic_cast<manual_clock*>(&current_clock());
    // The listener signals wake_fd_, so it is added after the descriptor exists and removed before
    // the descriptor is closed.
    if (manual_) manual_listener_ = manual_->add_listener([this] { wake(); });
    // Must be set before the thread starts, since run() leaves its loop as soon as it reads false.
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

ping_client::~ping_client() {
    // The flag is cleared before the wake so that a thread blocked in poll sees it on return. The
    // join comes before the backend and the eventfd go, because the thread uses both. Jobs already
    // queued check the same flag and skip the callback.
    running_ = false;
    wake();
    if (thread_.joinable()) thread_.join();
    if (manual_) manual_->remove_listener(manual_listener_);
    backend_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ping_client::wake() { signal_fd(wake_fd_); }

int ping_client::ping(const std::string& host, int interval_ms, const std::string* source) {
    if (host.empty()) return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = requests_.find(host);
        if (it != requests_.end()) {
            // A revived request keeps its earlier interval, source and next send time; the
            // arguments of this call are not applied. A reply to the echo sent before the cancel
            // no longer matches, because the state is not kSent.
            if (it->second.state == kCancelled) it->second.state = kWaiting;
            return 0;
        }
        request r;
        r.host = host;
        if (source) r.source = *source;
        r.interval_ms = interval_ms;
        r.address = ip::to_address(host, 0);
        requests_.emplace(host, std::move(r));
    }
    wake();
    return 0;
}

int ping_client::cancel(const std::string& host) {
    if (host.empty()) return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = requests_.find(host);
        // Only marks the entry. The erase is left to pass(), so the map shrinks once the probe
        // thread has woken.
        if (it != requests_.end()) it->second.state = kCancelled;
    }
    wake();
    return 0;
}

int ping_client::cancel_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty()) return 0;
    for (auto& [host, r] : requests_) r.state = kCancelled;
    wake();
    return 0;
}

size_t ping_client::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void ping_client::run() {
    set_thread_name("RtcEngineProbeThread");
    std::vector<report> reports;
    while (running_) {
        int wait_ms;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The lock covers the whole pass, sends included. A request added after it is released
            // is not missed: its signal keeps the eventfd readable, so the poll below returns at
            // once.
            wait_ms = pass(reports);
        }
        post(reports);

        pollfd fds[3] = {{wake_fd_, POLLIN, 0}};
        uint16_t families[3] = {ip::kFamilyNone};
        nfds_t count = 1;
        // The descriptors stay -1 until send() first opens a socket of that family, so the poll
        // set is rebuilt each round.
        if (fd4_ >= 0) {
            fds[count] = {fd4_, POLLIN, 0};
            families[count++] = ip::kFamilyIPv4;
        }
        if (fd6_ >= 0) {
            fds[count] = {fd6_, POLLIN, 0};
            families[count++] = ip::kFamilyIPv6;
        }
        // A timeout or an interrupted poll simply leads to another pass, which works out afresh
        // what is due.
        if (::poll(fds, count, wait_ms) <= 0) continue;
        if (fds[0].revents) drain_fd(wake_fd_);
        for (nfds_t i = 1; i < count; ++i) {
            if (!fds[i].revents) continue;
            icmp_reply reply;
            while (running_ && backend_->receive(families[i], reply)) {
                // Locked per reply rather than for the whole drain, so callers can get in between
                // replies.
                std::lock_guard<std::mutex> lock(mutex_);
                handle_reply(families[i], reply, reports);
            }
        }
        post(reports);
    }
}

// Runs with the mutex held. In the switch, break moves on to the next entry, while continue skips
// the increment: either erase() has already advanced the iterator, or the same entry is to be
// handled again in its new state.
int ping_client::pass(std::vector<report>& reports) {
    const uint64_t now = tick_ms();
    uint64_t earliest = UINT64_MAX;
    size_t in_flight = 0;
    for (const auto& [host, r] : requests_) {
        if (r.state == kSent) ++in_flight;
    }
    for (auto it = requests_.begin(); it != requests_.end();) {
        request& r = it->second;
        switch (r.state) {
            case kCancelled:
                it = requests_.erase(it);
                continue;
            case kSent:
                if (now < r.deadline_ms) {
                    earliest = std::min(earliest, r.deadline_ms);
                    break;
                }
                reports.push_back({r.host, kPingTimedOut, 0});
                r.state = kAnswered;
                --in_flight;
                continue;  // the answered request is handled at once
            case kAnswered:
                if (r.interval_ms <= 0) {
                    it = requests_.erase(it);
                    continue;
                }
                r.state = kWaiting;
                // Counted from the pass that sees the answer, not from the send: with an interval
                // of 1000, an answer handled at 5000 is followed by a send at 6000.
                r.next_send_ms = now + uint64_t(r.interval_ms);
                earliest = std::min(earliest, r.next_send_ms);
                break;
            case kWaiting:
                if (r.next_send_ms != 0 && r.next_send_ms > now) {
                    earliest = std::min(earliest, r.next_send_ms);
                    break;
                }
                // The rest wait unsent until a reply frees a slot.
                if (in_flight >= kMaxInFlight) break;
                if (send(r, now, reports)) {
                    if (r.state == kSent) {
                        ++in_flight;
                        earliest = std::min(earliest, r.deadline_ms);
                    } else {
                        continue;  // answered by the send itself
                    }
                }
                break;
        }
        ++it;
    }
    // A manual clock does not move with poll's timeout, so the wait is then unlimited and the
    // clock's listener ends it.
    if (earliest == UINT64_MAX || manual_) return -1;
    // Every time put into earliest is at or after now, so the subtraction cannot wrap. A deadline
    // of 1500 seen at 1000 gives a wait of 500 ms.
    return int(std::min<uint64_t>(earliest - now, INT_MAX));
}

// True means the state has changed, to kSent or, on a routing error, to kAnswered. False leaves
// the request waiting and holds no slot.
bool ping_client::send(request& r, uint64_t now_ms, std::vector<report>& reports) {
    const uint16_t family = family_of(r.host);
    if (family == ip::kFamilyNone) return false;  // never sent
    const int fd = backend_->open(family);
    if (fd < 0) return false;
    (family == ip::kFamilyIPv4 ? fd4_ : fd6_) = fd;
    if (log_enabled(kVerbose)) log(kVerbose, "ping host %s", r.host.c_str());
    uint8_t stamp[kStampBytes];
    const uint64_t sent_at = tick_ms();
    // Low byte first, whatever the machine's byte order; handle_reply() reads it back the same
    // way. A time of 0x0102 is stored as 02 01 followed by six zeros.
    for (size_t i = 0; i < kStampBytes; ++i) stamp[i] = uint8_t(sent_at >> (8 * i));
    ip::sockaddr_t source;
    // A source given for an IPv4 host is ignored.
    const bool has_source = family == ip::kFamilyIPv6 && !r.source.empty();
    if (has_source) source = ip::to_address(r.source, 0);
    const uint16_t sequence = next_sequence_++;
    const int error = backend_->send_echo(r.address, has_source ? &source : nullptr, sequence, stamp, sizeof(stamp));
    if (error == ENETUNREACH || error == EHOSTUNREACH) {
        // No route: the system answered at once.
        reports.push_back({r.host, error == ENETUNREACH ? kPingNetUnreachable : kPingHostUnreachable, 0});
        r.state = kAnswered;
        return true;
    }
    if (error != 0) return false;  // tried again on the next pass
    r.sequence = sequence;
    r.state = kSent;
    // A negative timeout counts as 0, so the request is due to expire on the next pass.
    r.deadline_ms = now_ms + uint64_t(std::max(timeout_ms_, 0));
    return true;
}

// Called with the mutex held. It only sets the state and adds a report; the next pass() erases or
// re-arms the request.
void ping_client::handle_reply(uint16_t family, const icmp_reply& reply, std::vector<report>& reports) {
    auto it = std::find_if(requests_.begin(), requests_.end(), [&](const auto& entry) {
        const request& r = entry.second;
        return (r.state == kSent || r.state == kCancelled) && r.address.family() == family &&
               r.sequence == reply.sequence;
    });
    if (it == requests_.end()) return;  // late, or not ours
    request& r = it->second;
    // A cancel that came first stands: nothing is reported, nothing re-armed.
    if (r.state == kCancelled) return;
    r.state = kAnswered;
    // Handled before the address check, because an error may come from a router instead of the
    // host.
    if (reply.result != kPingOk) {
        reports.push_back({r.host, reply.result, 0});
        return;
    }
    if (!same_host(reply.from, r.address)) {
        log(2, "mismatch ip: expected %s actual %s", r.host.c_str(), ip::to_ip_string(reply.from).c_str());
        return;
    }
    if (reply.data.size() < kStampBytes) return;
    uint32_t stamp = 0;
    for (size_t i = 0; i < 4; ++i) stamp |= uint32_t(uint8_t(reply.data[i])) << (8 * i);
    // Unsigned 32-bit subtraction stays right when the low half of the clock wraps: a stamp of
    // 0xFFFFFFF0 read at 0x10 gives 32 ms.
    const uint32_t rtt = uint32_t(tick_ms()) - stamp;
    reports.push_back({r.host, kPingOk, int(rtt)});
}

void ping_client::post(std::vector<report>& reports) {
    for (auto& r : reports) {
        // The job holds its own copy of the report, as the vector is cleared below, and tests
        // running_ when it runs, not when it is queued.
        results_.push([this, r] {
            if (running_ && callback_) callback_(r.host, r.result, r.rtt_ms);
        });
    }
    reports.clear();
}

}  // namespace orvex::commons
