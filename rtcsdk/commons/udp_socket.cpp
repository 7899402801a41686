/*
 * Creates UDP sockets watched by libevent and sends datagrams on them.
 * event_engine::create_udp_socket binds a nonblocking socket, trying ports upward, and registers a
 * persistent read event whose callback passes the descriptor to the owner's function. That
 * function may destroy the udp_socket it was called from, so the callback and the destructor
 * cooperate through destroyed_in_callback_. The two send functions need only a descriptor and
 * reach the kernel through the replaceable table of udp_calls.
 */
#include "udp_socket.h"

#include <event2/util.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "event_engine.h"
#include "log.h"
#include "system_helpers.h"

namespace orvex::commons {
namespace {

constexpr int kLogWarning = 2;
constexpr int kLogError = 4;
constexpr int kLogVerbose = 0x800;

// The wildcard of the family, or the given local address when it is one of
// that family (the SDK's owners pass an empty text).
ip::sockaddr_t local_bind_address(int family, const std::string& text) {
    if (!text.empty()) {
        // An address of another family, such as an IPv6 text when IPv4 is asked for, is not an
        // error: the wildcard is used instead. The port stays 0 here and is filled in by the bind
        // loop.
        ip::sockaddr_t given = ip::to_address(text, 0);
        if (given.family() == family) return given;
    }
    ip::sockaddr_t any;
    any.sa.family = static_cast<uint16_t>(family);
    return any;
}

}  // namespace

udp_system_calls& udp_calls() {
    // Built on first use and returned by reference, so a swapped entry affects every later call
    // through the table. Nothing locks it.
    static udp_system_calls calls{&::recvmmsg, &::sendto, &::sendmmsg, &::setsockopt, &::bind};
    return calls;
}

udp_socket::udp_socket(std::function<void(int)> on_readable)
    : on_readable_(std::make_unique<std::function<void(int)>>(std::move(on_readable))) {}

udp_socket::~udp_socket() {
    if (event_) {
        // The descriptor is read from the event before that is freed, and the event goes before
        // the close so that the loop never watches a closed descriptor. Without an event there is
        // nothing to close: create_udp_socket has then closed the socket itself.
        const evutil_socket_t fd = event_get_fd(event_);
        event_free(event_);
        ::close(fd);
    }
    // Set only while the callback is on the stack, where the flag it points to lives.
    if (destroyed_in_callback_) {
        *destroyed_in_callback_ = true;
        (void)on_readable_.release();  // freed by the callback when it returns
    }
}

int udp_socket::fd() const { return event_ ? static_cast<int>(event_get_fd(event_)) : -1; }

void udp_socket::udp_event_callback(evutil_socket_t fd, short events, void* arg) {
    udp_socket* self = static_cast<udp_socket*>(arg);
    if (events != EV_READ) {
        log(kLogWarning, "udp_event_callback, unexpected event %x", static_cast<unsigned>(events));
        return;
    }
    // Fetched before the call, because self may be gone when it returns.
    std::function<void(int)>* on_readable = self->on_readable_.get();
    bool destroyed = false;
    self->destroyed_in_callback_ = &destroyed;
    if (*on_readable) (*on_readable)(static_cast<int>(fd));
    // self is dangling in this branch; only the locals may be used.
    if (destroyed) {
        delete on_readable;
        return;
    }
    // The pointer refers to a local of this call, so leaving it set would make a later destructor
    // write to a dead stack frame.
    self->destroyed_in_callback_ = nullptr;
}

// The result is never null: failure shows as fd() == -1 with the reason in errno. On success
// address and port receive what was bound. On failure port has moved on by the number of tries,
// from 5000 to 5003 after three.
std::unique_ptr<udp_socket> event_engine::create_udp_socket(std::function<void(int)> on_readable, int family,
                                                            std::string& address, uint16_t& port, int tries) {
    std::unique_ptr<udp_socket> result(new udp_socket(std::move(on_readable)));
    const int fd = ::socket(ip::to_system_family(static_cast<uint16_t>(family)), SOCK_DGRAM | SOCK_CLOEXEC,
                            IPPROTO_UDP);
    int last_error = 0;
    // A failed creation does not return early: the loop below still runs, logs each try with this
    // error and never calls bind.
    if (fd < 0) {
        last_error = errno;
        log(kLogError, "create socket failed, err=%d '%s'", last_error, socket_error_text(last_error).c_str());
    } else {
        evutil_make_socket_nonblocking(fd);
    }

    ip::sockaddr_t local = local_bind_address(family, address);
    for (int i = 0; i < tries; ++i) {
        // Port 0 lets the kernel choose.
        local.sa.port = htons(port);
        sockaddr_storage storage{};
        const socklen_t length = ip::to_system(local, storage);
        if (fd >= 0 && length != 0 && udp_calls().bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
            // Asked back from the kernel, since with port 0 or a wildcard the request does not
            // tell what was bound.
            sockaddr_storage bound{};
            socklen_t bound_length = sizeof(bound);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
            result->bound_ = ip::from_system(reinterpret_cast<sockaddr*>(&bound), bound_length);
            address = ip::to_ip_string(result->bound_);
            port = result->bound_.family() == ip::kFamilyIPv4 || result->bound_.family() == ip::kFamilyIPv6
                       ? result->bound_.host_port()
                       : 0;
            // The raw pointer stays valid when the unique_ptr is moved to the owner, because the
            // object itself does not move.
            result->event_ = event_new(base_, fd, EV_READ | EV_PERSIST, &udp_socket::udp_event_callback, result.get());
            if (!result->event_) break;
            event_add(result->event_, nullptr);
            return result;
        }
        // Taken before the log call can change errno. A length of 0 means that the address could
        // not be converted, so bind was not called and errno says nothing about it.
        const int err = fd < 0 ? last_error : (length == 0 ? EAFNOSUPPORT : errno);
        log(kLogWarning, "try %u to bind on port %u failed, err=%d '%s'", static_cast<unsigned>(tries - i),
            static_cast<unsigned>(port), err, socket_error_text(err).c_str());
        // The cast wraps, so 65535 is followed by 0.
        port = static_cast<uint16_t>(port + 1);
        last_error = err;
    }
    // No event owns the descriptor on this path, so the destructor will not close it.
    if (fd >= 0) ::close(fd);
    // Clears the address left by a bind that succeeded when its event could not be created.
    result->bound_ = ip::sockaddr_t();
    errno = last_error;  // the owner may read why (the log calls may have changed it)
    return result;
}

void log_send_failure(int err, int fd, const ip::sockaddr_t& to) {
    // Asked first so that the address is not turned into text when the message would be dropped.
    if (log_enabled(kLogVerbose)) {
        log(kLogVerbose, "send datagram failed %d on socket %u to %s", err, static_cast<unsigned>(fd),
            ip::to_string(to).c_str());
    }
}

int send_datagram(int fd, const ip::sockaddr_t& to, const void* data, int length) {
    sockaddr_storage storage{};
    const socklen_t address_length = ip::to_system(to, storage);
    // Stays -1 when the call is skipped, so a closed descriptor or an empty datagram counts as a
    // failure.
    ssize_t sent = -1;
    if (fd >= 0 && length > 0) {
        sent = udp_calls().sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&storage), address_length);
    }
    if (sent > 0) return static_cast<int>(sent);
    log_send_failure(errno, fd, to);
    return kSendFailed;
}

// 150 sendable datagrams are queued as runs of 64, 64 and 22.
size_t send_datagrams(int fd, const ip::sockaddr_t& to, outgoing_datagram* datagrams, size_t count) {
    constexpr size_t kBatch = 64;
    sockaddr_storage storage{};
    const socklen_t address_length = ip::to_system(to, storage);
    mmsghdr headers[kBatch];
    iovec vectors[kBatch];
    // Maps a header back to its datagram, as skipped ones leave gaps: if the second of three is
    // empty, headers 0 and 1 belong to datagrams 0 and 2.
    outgoing_datagram* batched[kBatch];
    size_t sent = 0;
    size_t next = 0;
    while (next < count) {
        // The next run of sendable datagrams; the unsendable fail in place.
        unsigned queued = 0;
        for (; next < count && queued < kBatch; ++next) {
            outgoing_datagram& d = datagrams[next];
            // Failure is the starting value, so only datagrams that left need their result
            // written.
            d.result = kSendFailed;
            if (fd < 0 || d.length <= 0) {
                log_send_failure(fd < 0 ? EBADF : EINVAL, fd, to);
                continue;
            }
            // iovec has no const pointer; sending only reads the bytes.
            vectors[queued] = {const_cast<void*>(d.data), static_cast<size_t>(d.length)};
            headers[queued] = {};
            headers[queued].msg_hdr.msg_name = &storage;
            headers[queued].msg_hdr.msg_namelen = address_length;
            headers[queued].msg_hdr.msg_iov = &vectors[queued];
            headers[queued].msg_hdr.msg_iovlen = 1;
            batched[queued++] = &d;
        }
        // The kernel stops at the first datagram it cannot send: that one
        // fails (its error is the one a new call meets first) and the
        // datagrams after it go on in order.
        for (unsigned done = 0; done < queued;) {
            // With five queued and the third refused, the calls return 2, then -1, then 2: done
            // goes 2, 3, 5 and sent ends at 4.
            const int n = udp_calls().sendmmsg(fd, headers + done, queued - done, MSG_NOSIGNAL);
            if (n <= 0) {
                log_send_failure(n < 0 ? errno : EIO, fd, to);
                ++done;
                continue;
            }
            for (unsigned i = done; i < done + static_cast<unsigned>(n); ++i) {
                batched[i]->result = static_cast<int>(headers[i].msg_len);
            }
            done += static_cast<unsigned>(n);
            sent += static_cast<size_t>(n);
        }
    }
    return sent;
}

}  // namespace orvex::commons
