// The network monitor's platform watcher on Linux: an rtnetlink socket
// subscribed to link, address and route changes, in place of the Windows
// address-change notification.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "network_monitor.h"
#include "network_netlink.h"
#include "system_helpers.h"

namespace orvex::commons::network {
namespace {

// Each recvfrom takes one whole datagram, and the kernel cuts off what does not fit, so this
// bounds the largest notification that can be read.
constexpr size_t kReceiveBufferBytes = 64 * 1024;
constexpr uint32_t kChangeGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

}  // namespace

// On any failure the object stays without a thread: nothing is reported, and the destructor copes
// with whatever was opened.
NetworkMonitorNetlinkImpl::NetworkMonitorNetlinkImpl(network_report callback, std::chrono::milliseconds poll_period)
    : callback_(std::move(callback)), poll_period_(poll_period) {
    // Non-blocking, because run() reads until the queue is empty and must then get back to poll()
    // to see a stop.
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (socket_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kChangeGroups;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The bind subscribes to the groups before the thread starts, so changes in between wait in
    // the socket's queue.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || stop_fd_ < 0) {
        ::close(socket_);
        // Marks the socket as closed so the destructor does not close the descriptor a second
        // time.
        socket_ = -1;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

NetworkMonitorNetlinkImpl::~NetworkMonitorNetlinkImpl() {
    if (thread_.joinable()) {
        // A non-zero add to the eventfd makes it readable, which wakes poll(). Both descriptors
        // are closed only after the join, since the thread still polls them until then.
        const uint64_t one = 1;
        while (::write(stop_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (socket_ >= 0) ::close(socket_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void NetworkMonitorNetlinkImpl::run() {
    set_thread_name("RtcNetworkMonitorThread");
    std::vector<uint8_t> buffer(kReceiveBufferBytes);
    // No time limit at first: the first report comes with the first change, not at start.
    int wait_ms = -1;
    for (;;) {
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {socket_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        // Stop is looked at before the socket, so a steady stream of changes cannot delay the join
        // by more than one round.
        if (ready > 0 && fds[0].revents != 0) return;
        if (ready <= 0) {
            // The period ran out (or the wait failed): read the picture again.
            wait_ms = check_network();
            continue;
        }
        bool changed = false;
        // Drains the queue before acting, so a burst such as link up, address and route added
        // leads to one check_network() call.
        for (;;) {
            sockaddr_nl from{};
            socklen_t from_length = sizeof(from);
            const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                         &from_length);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Notifications were lost: the picture may have changed.
                if (errno == ENOBUFS) {
                    changed = true;
                    continue;
                }
                break;
            }
            if (from.nl_pid != 0) continue;  // only the kernel speaks for the system
            if (netlink::has_network_change(buffer.data(), size_t(n))) changed = true;
        }
        if (changed) wait_ms = check_network();
    }
}

// Reports the current picture and returns the next poll() timeout. A connected network with both
// ssid and bssid gives -1, wait for a change; anything less gives the poll period, since details
// may turn up without a notification.
int NetworkMonitorNetlinkImpl::check_network() {
    if (!callback_) return -1;
    network_info_t info;
    current_network_info_provider()->get_network_info(info);
    const bool complete = info.type != kNetworkDisconnected && info.type != kNetworkUnknown && !info.ssid.empty() &&
                          !info.bssid.empty();
    callback_(info);
    return complete ? -1 : int(poll_period_.count());
}

watcher_factory netlink_watcher_factory() {
    return [](network_report report) -> std::unique_ptr<network_watcher> {
        return std::make_unique<NetworkMonitorNetlinkImpl>(std::move(report));
    };
}

}  // namespace orvex::commons::network
