#pragma once
// A UDP socket watched by the event engine's loop; made by
// event_engine::create_udp_socket and owned by a udp_server. Lives on the
// loop thread.
#include <event2/event.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <ctime>

#include <functional>
#include <memory>

#include "ip_address.h"

namespace orvex::commons {

class event_engine;

// The socket calls of the UDP layer. Tests swap an entry to inject a system
// error that loopback cannot produce, and put it back.
struct udp_system_calls {
    int (*recvmmsg)(int, mmsghdr*, unsigned, int, timespec*);
    ssize_t (*sendto)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    int (*sendmmsg)(int, mmsghdr*, unsigned, int);
    int (*setsockopt)(int, int, int, const void*, socklen_t);
    int (*bind)(int, const sockaddr*, socklen_t);
};
udp_system_calls& udp_calls();

class udp_socket {
public:
    ~udp_socket();  // frees the event and closes the socket it watched
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    // The watched socket, or -1 when binding failed.
    int fd() const;
    // The address actually bound (zero when binding failed).
    const ip::sockaddr_t& bound_address() const { return bound_; }

private:
    friend class event_engine;
    explicit udp_socket(std::function<void(int)> on_readable);
    static void udp_event_callback(evutil_socket_t fd, short events, void* arg);

    event* event_ = nullptr;
    std::unique_ptr<std::function<void(int)>> on_readable_;
    ip::sockaddr_t bound_;
    // Set while the read callback runs, which may destroy this socket.
    bool* destroyed_in_callback_ = nullptr;
};

// Sends one datagram on `fd`: the bytes sent, or kSendFailed (-14).
int send_datagram(int fd, const ip::sockaddr_t& to, const void* data, int length);

// One datagram of a batch: its bytes, and send_datagram's result once sent.
struct outgoing_datagram {
    const void* data = nullptr;
    int length = 0;
    int result = 0;
};
// Sends the datagrams on `fd` in their order, as many per system call as the
// kernel takes. Each one's result is what send_datagram would have given it:
// one that fails is skipped and the rest still go. The number that left.
size_t send_datagrams(int fd, const ip::sockaddr_t& to, outgoing_datagram* datagrams, size_t count);

}  // namespace orvex::commons
