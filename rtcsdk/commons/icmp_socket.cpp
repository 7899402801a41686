// The prober's system backend: ICMP datagram sockets, which need no
// privilege where net.ipv4.ping_group_range admits the process, or raw ICMP
// sockets when datagram ones are refused and the process may open raw ones.
#include <time.h>

#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "icmp_packet.h"
#include "ping_client.h"

namespace orvex::commons {
namespace {

// A longer message is cut to this size by the receive call, and the echoed data with it.
constexpr size_t kReceiveBytes = 2048;
constexpr size_t kControlBytes = 512;
// Errors read in one receive call before it gives the thread back.
constexpr int kMaxReadsPerCall = 64;

// Holds at most one socket per family, made by the first open() and closed by the destructor. The
// raw flag chosen there decides the rest: a datagram socket gets its identifier from the kernel
// and its errors through the error queue, while a raw one sends identifier_ and finds errors among
// the ordinary messages. open() has to succeed for a family before send_echo or receive can work
// on it.
class system_icmp_backend final : public icmp_backend {
public:
    // Drawn once per backend, so that on raw sockets this prober's replies can be told from those
    // of other pingers on the machine.
    system_icmp_backend() : identifier_(uint16_t(std::random_device{}())) {}
    ~system_icmp_backend() override {
        for (auto* s : {&v4_, &v6_}) {
            if (s->fd >= 0) ::close(s->fd);
        }
    }

    int open(uint16_t family) override {
        socket_state& s = of(family);
        // Repeated calls share the descriptor, which stays owned by this object. After a failure
        // fd is still negative, so the next call tries again.
        if (s.fd >= 0) return s.fd;
        const int domain = family == ip::kFamilyIPv4 ? AF_INET : AF_INET6;
        const int protocol = family == ip::kFamilyIPv4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
        s.raw = false;
        s.fd = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        // Only a refusal of the datagram kind leads to a raw attempt; other errors, such as
        // running out of descriptors, would hit a raw socket just the same.
        if (s.fd < 0 && (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT)) {
            s.fd = ::socket(domain, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
            s.raw = s.fd >= 0;
        }
        if (s.fd < 0) return -1;
        const int on = 1;
        if (!s.raw) {
            // Unreachable errors arrive on the error queue.
            if (family == ip::kFamilyIPv4) ::setsockopt(s.fd, SOL_IP, IP_RECVERR, &on, sizeof(on));
            else ::setsockopt(s.fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof(on));
        } else if (family == ip::kFamilyIPv6) {
            // A raw ICMPv6 socket would otherwise also deliver neighbour discovery and other
            // traffic; just the two types that read_message can use are let through.
            icmp6_filter filter;
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
            ::setsockopt(s.fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
        }
        return s.fd;
    }

    int send_echo(const ip::sockaddr_t& to, const ip::sockaddr_t* source, uint16_t sequence, const uint8_t* data,
                  size_t length) override {
        socket_state& s = of(to.family());
        if (s.fd < 0) return EBADF;
        // A datagram socket's identifier is its own port; the kernel sets it.
        const std::string packet = icmp::make_echo_request(to.family(), s.raw ? identifier_ : 0, sequence, data, length);
        sockaddr_storage destination;
        const socklen_t destination_length = ip::to_system(to, destination);
        // to_system gives 0 for an address of no known family. Such an address reaches this point
        // if the IPv6 socket is open, because of() maps every family but IPv4 to v6_.
        if (destination_length == 0) return EAFNOSUPPORT;
        iovec io{const_cast<char*>(packet.data()), packet.size()};
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = destination_length;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
        // The source address is applied per packet through control data, and only when both ends
        // are IPv6; in other cases the kernel picks the source.
        if (source && source->family() == ip::kFamilyIPv6 && to.family() == ip::kFamilyIPv6) {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            std::memcpy(&info.ipi6_addr, source->v6.addr, 16);
            // An index of 0 leaves the choice of interface to the kernel; link-local sources need
            // a real one.
            info.ipi6_ifindex = source->v6.scope_id;
            std::memcpy(CMSG_DATA(c), &info, sizeof(info));
        }
        // The result is an errno value, 0 when the kernel took the packet. The non-blocking flag
        // means a full send buffer comes back as an error and does not stall the thread.
        if (::sendmsg(s.fd, &message, MSG_DONTWAIT) < 0) return errno;
        return 0;
    }

    // Delivers at most one reply per call. False means that nothing is waiting or that the read
    // limit was used up, so callers drain the socket by calling until false.
    bool receive(uint16_t family, icmp_reply& reply) override {
        socket_state& s = of(family);
        if (s.fd < 0) return false;
        uint8_t buffer[kReceiveBytes];
        for (int i = 0; i < kMaxReadsPerCall; ++i) {
            sockaddr_storage from{};
            socklen_t from_length = sizeof(from);
            const ssize_t n = ::recvfrom(s.fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 0) {
                // Saved at once, because read_error_queue makes a system call that can overwrite
                // errno.
                const int error = errno;
                if (error == EINTR) continue;
                // Tried on every failure, EAGAIN included, since a queued ICMP error is not
                // returned by an ordinary read. Only when the queue yields nothing does EAGAIN end
                // the call.
                if (!s.raw && read_error_queue(family, s, reply)) return true;
                if (error == EAGAIN || error == EWOULDBLOCK) return false;
                continue;  // a pending socket error was reported; read on
            }
            icmp::message message;
            // Raw IPv4 sockets see the IP header and every ICMP message of the machine.
            if (!icmp::read_message(family, s.raw && family == ip::kFamilyIPv4, buffer, size_t(n), message)) continue;
            if (message.what == icmp::kind::other) continue;
            // Covers both echo replies and the request quoted in an error. Datagram sockets skip
            // the test, as the kernel has replaced the identifier there and delivers only what
            // belongs to the socket.
            if (s.raw && message.identifier != identifier_) continue;
            reply.from = ip::from_system(reinterpret_cast<sockaddr*>(&from), from_length);
            reply.sequence = message.sequence;
            reply.result = result_of(message.what);
            reply.data = std::move(message.data);
            return true;
        }
        return false;
    }

private:
    struct socket_state {
        int fd = -1;
        bool raw = false;
    };

    socket_state& of(uint16_t family) { return family == ip::kFamilyIPv4 ? v4_ : v6_; }

    // Both callers drop kind::other beforehand, so the default case stands for an echo reply.
    static int result_of(icmp::kind what) {
        switch (what) {
            case icmp::kind::host_unreachable: return kPingHostUnreachable;
            case icmp::kind::net_unreachable: return kPingNetUnreachable;
            default: return kPingOk;
        }
    }

    // One ICMP error about a request of ours from a datagram socket's error
    // queue, which returns the request as it was sent.
    bool read_error_queue(uint16_t family, socket_state& s, icmp_reply& reply) {
        // Each recvmsg takes one entry off the queue; entries that are not about an echo request
        // are dropped and the next is tried.
        for (int i = 0; i < kMaxReadsPerCall; ++i) {
            uint8_t data[kReceiveBytes];
            alignas(cmsghdr) char control[kControlBytes];
            iovec io{data, sizeof(data)};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const ssize_t n = ::recvmsg(s.fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (n < 0) return false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
                const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
                if ((!v4 && !v6) || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
                sock_extended_err error;
                std::memcpy(&error, CMSG_DATA(c), sizeof(error));
                // Errors raised by the local stack also use this queue, and their type and code
                // are not ICMP values.
                if (error.ee_origin != SO_EE_ORIGIN_ICMP && error.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
                const icmp::kind what = icmp::classify_error(family, error.ee_type, error.ee_code);
                uint16_t identifier = 0;
                // The queue returns the packet from its ICMP header on, so no IP header is
                // skipped. reply.sequence is set only if the request is readable, which leaves
                // reply untouched for rejected entries.
                if (what == icmp::kind::other ||
                    !icmp::read_echo_request(family, data, size_t(n), identifier, reply.sequence)) {
                    continue;
                }
                // The address of the router that gave up follows the record.
                const size_t offender_offset = CMSG_LEN(sizeof(sock_extended_err)) - CMSG_LEN(0);
                // Subtracting CMSG_LEN(0) removes the control header. The error record takes 16
                // bytes, so an IPv4 entry with a 16-byte sockaddr_in behind it has a payload of
                // 32, and 16 bytes are passed to from_system.
                const size_t payload = c->cmsg_len - CMSG_LEN(0);
                // Cleared first, so that an entry without a router address does not keep one from
                // an earlier reply.
                reply.from = ip::sockaddr_t();
                if (payload > offender_offset) {
                    reply.from = ip::from_system(reinterpret_cast<const sockaddr*>(CMSG_DATA(c) + offender_offset),
                                                 socklen_t(payload - offender_offset));
                }
                reply.result = result_of(what);
                reply.data.clear();
                return true;
            }
        }
        return false;
    }

    uint16_t identifier_;
    socket_state v4_;
    socket_state v6_;
};

}  // namespace

std::unique_ptr<icmp_backend> make_system_icmp_backend() { return std::make_unique<system_icmp_backend>(); }

}  // namespace orvex::commons
