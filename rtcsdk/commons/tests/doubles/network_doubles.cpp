/*
 * Gives tests a network that lives in memory: fixed loopback facts about the host, and an echo
 * backend that makes its own replies. A request passes from send_echo through the responder's
 * choice into either the held queue or answer, which queues a reply and signals the eventfd of its
 * family. The reader then calls receive until it returns false, which is also when that descriptor
 * is drained. Test and backend share one state object, whose mutex is taken by the methods on both
 * sides.
 */
#include "network_doubles.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "wake_fd.h"

namespace orvex::commons {
namespace network {

bool fake_network_info_provider::get_network_info(network_info_t& info) {
    info.ipv4 = "127.0.0.1";
    info.gateway_ipv4 = "127.0.0.1";
    info.ipv6.clear();
    info.ipv6_addresses.clear();
    info.gateway_ipv6.clear();
    info.dns_servers = get_dns_servers();
    info.type = kNetworkLan;
    info.subtype = 0;
    info.level = -1;
    info.rssi = -1;
    info.asu = -1;
    info.ssid.clear();
    info.bssid.clear();
    return true;
}

int fake_network_info_provider::list_ipv4_adapters(std::vector<ipv4_adapter>& adapters) {
    adapters = {ipv4_adapter{{"127.0.0.1"}, {"127.0.0.1"}}};
    return 0;
}

std::vector<std::string> fake_network_info_provider::get_dns_servers() { return {"127.0.0.1"}; }

}  // namespace network

size_t fake_icmp_backend::state::send_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sends.size();
}

size_t fake_icmp_backend::state::sends_to(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex);
    // Addresses are compared as text, so host must be spelled the way ip::to_ip_string prints it.
    return size_t(std::count_if(sends.begin(), sends.end(),
                                [&](const sent& s) { return ip::to_ip_string(s.to) == host; }));
}

void fake_icmp_backend::state::answer_held(size_t n, action how) {
    std::lock_guard<std::mutex> lock(mutex);
    // Zero means all, counted under the lock: with three requests held, n becomes 3. A larger n
    // stops when the queue is empty.
    if (n == 0) n = held.size();
    for (; n > 0 && !held.empty(); --n) {
        const sent request = held.front();
        held.pop_front();
        --outstanding;
        // With hold or refuse the request is dropped: it has left the queue, and answer returns
        // without making a reply.
        answer(*this, request, how);
    }
}

// Takes no lock, because its callers here already hold the mutex and a std::mutex must not be
// locked twice by one thread.
void fake_icmp_backend::answer(state& s, const sent& request, action how) {
    icmp_reply reply;
    reply.from = request.to;
    reply.sequence = request.sequence;
    switch (how) {
        case action::reply: reply.data = request.data; break;
        case action::reply_elsewhere:
            reply.data = request.data;
            reply.from = ip::to_address(request.to.family() == ip::kFamilyIPv4 ? "127.0.0.254" : "::2", 0);
            break;
        case action::reply_short: reply.data = request.data.substr(0, 4); break;
        case action::host_unreachable: reply.result = kPingHostUnreachable; break;
        case action::net_unreachable: reply.result = kPingNetUnreachable; break;
        default: return;
    }
    const uint16_t family = request.to.family();
    // Queued before the signal, so a woken reader finds the reply. The family is stored beside it
    // for receive to filter on.
    s.replies.emplace_back(family, reply);
    signal_fd(s.wake_fd[family == ip::kFamilyIPv4 ? 0 : 1]);
}

fake_icmp_backend::fake_icmp_backend(std::shared_ptr<state> shared) : state_(std::move(shared)) {}

fake_icmp_backend::~fake_icmp_backend() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    for (int& fd : state_->wake_fd) {
        if (fd >= 0) ::close(fd);
        // The state can outlive the backend, so it must not keep the number of a closed
        // descriptor.
        fd = -1;
    }
}

int fake_icmp_backend::open(uint16_t family) {
    if (family != ip::kFamilyIPv4 && family != ip::kFamilyIPv6) return -1;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) state_->used_after_close = true;
    int& fd = state_->wake_fd[family == ip::kFamilyIPv4 ? 0 : 1];
    // Each family gets one descriptor, made at first use and returned again by later calls. If
    // eventfd fails, -1 is stored and the next open tries again.
    if (fd < 0) fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

int fake_icmp_backend::send_echo(const ip::sockaddr_t& to, const ip::sockaddr_t*, uint16_t sequence,
                                 const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) state_->used_after_close = true;
    // The responder runs with the mutex held, so it must not call send_count, sends_to or
    // answer_held, which would lock it again.
    const action how = state_->responder ? state_->responder(to) : action::reply;
    // A refused request is not recorded, so it does not show in send_count.
    if (how == action::refuse) return EAGAIN;
    sent request{to, sequence, std::string(reinterpret_cast<const char*>(data), length)};
    state_->sends.push_back(request);
    if (how == action::hold) {
        state_->held.push_back(request);
        // The increment comes first, so the new request is counted: with 2 outstanding and a
        // maximum of 2, both become 3.
        state_->max_outstanding = std::max(state_->max_outstanding, ++state_->outstanding);
        return 0;
    }
    answer(*state_, request, how);
    return 0;
}

bool fake_icmp_backend::receive(uint16_t family, icmp_reply& reply) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed) state_->used_after_close = true;
        auto& queue = state_->replies;
        auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& entry) { return entry.first == family; });
        if (it == queue.end()) {
            // Drained just when no reply of this family is left, so the descriptor stays readable
            // while more wait. The lock keeps send_echo and answer_held from queueing a reply
            // between the search and the drain, which would lose its wake-up.
            drain_fd(state_->wake_fd[family == ip::kFamilyIPv4 ? 0 : 1]);
            return false;
        }
        reply = it->second;
        queue.erase(it);
        // Copied under the lock but run after it is released, so the hook may itself use the
        // state's locking methods.
        hook = state_->on_receive;
    }
    if (hook) hook();
    return true;
}

}  // namespace orvex::commons
