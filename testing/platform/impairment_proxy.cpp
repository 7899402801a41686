/*
 * Forwards TCP connections to a local port from one worker thread, which polls a wake pipe, the
 * listening socket and both sockets of each connection. The control calls run on other threads:
 * they change atomics and write a byte to the pipe, so that a blocked poll returns and the worker
 * reads the new state. The connections belong to the worker alone and need no lock. A cut goes
 * further than a hold by also keeping the listening queue full, so that new connection attempts
 * get no answer; pass() undoes both.
 */
#include "impairment_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace platformstandin {

namespace {

// The most one read takes, and so the most a Flow holds, since move() reads only when nothing is
// pending.
constexpr size_t kChunk = 64 * 1024;
constexpr int kBacklog = 64;

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One direction of a connection: bytes read from `from`, not yet written to `to`.
struct Flow {
    int from = -1;
    int to = -1;
    // Nothing more is read until this has been sent, so a slow receiver holds back the sender
    // through TCP's own flow control.
    std::string pending;
    bool ended = false;     // `from` said it has nothing more
    bool shutDown = false;  // and `to` was told so
};

// Owns both descriptors and closes them when destroyed; the flows only borrow them, each socket
// being the source of one and the target of the other. One finished direction does not end the
// pair: the other may still carry data.
struct Pair {
    int client = -1;
    int server = -1;
    Flow up;    // client to server
    Flow down;  // server to client
    bool broken = false;
    ~Pair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    bool done() const { return broken || (up.shutDown && down.shutDown); }
};

// Reads or writes what the poll result allows; false when the connection broke.
bool move(Flow& flow, short fromEvents, short toEvents) {
    // POLLHUP and POLLERR lead to a read as well, because recv is what tells an orderly end (0)
    // from an error.
    if (flow.pending.empty() && !flow.ended && (fromEvents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[kChunk];
        const ssize_t got = ::recv(flow.from, buffer, sizeof buffer, 0);
        if (got > 0) {
            flow.pending.assign(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
            flow.ended = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    // Bytes read just above normally wait for the next pass, since POLLOUT is asked for only when
    // something was pending before the poll.
    if (!flow.pending.empty() && (toEvents & (POLLOUT | POLLERR))) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t put = ::send(flow.to, flow.pending.data(), flow.pending.size(), MSG_NOSIGNAL);
        if (put > 0) {
            // A short send keeps the rest in order: of 1000 bytes with 600 taken, the last 400
            // wait for the next POLLOUT.
            flow.pending.erase(0, static_cast<size_t>(put));
        } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    // The end is passed on only after the last pending byte, and only for this direction, so a
    // client that half-closes still gets its answer.
    if (flow.ended && flow.pending.empty() && !flow.shutDown) {
        ::shutdown(flow.to, SHUT_WR);
        flow.shutDown = true;
    }
    return true;
}

}  // namespace

// Each failure returns early with listenFd_ still -1, which is what ok() tests. The thread starts
// last because run() reads the members set before it.
ImpairmentProxy::ImpairmentProxy(int targetPort) : targetPort_(targetPort) {
    if (::pipe(wakeFds_) != 0) return;
    // The worker drains the pipe until a read fails, so a blocking read end would hang it; a
    // blocking write end could stall a control call on a full pipe.
    setNonBlocking(wakeFds_[0]);
    setNonBlocking(wakeFds_[1]);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for port().
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return;
    }
    // The accept loop runs until accept4 fails, so a blocking listener would stop the worker
    // there.
    setNonBlocking(fd);
    listenFd_ = fd;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

ImpairmentProxy::~ImpairmentProxy() {
    // Set before wake(), so the woken worker sees it and leaves its loop. The join comes before
    // the descriptors it polls are closed.
    stop_.store(true);
    if (plugFd_ >= 0) ::close(plugFd_);
    wake();
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakeFds_)
        if (fd >= 0) ::close(fd);
}

void ImpairmentProxy::hold() {
    holding_.store(true);
    wake();
}

void ImpairmentProxy::cut() {
    // The worker must stop accepting first, or it would take the plug out of the queue again. The
    // early return below makes a second cut add no second plug.
    hold();
    std::lock_guard<std::mutex> lock(cutMutex_);
    if (plugFd_ >= 0) return;
    // A queue of one (a full queue drops SYNs), filled by a connection of
    // our own unless one that came before the cut fills it already.
    ::listen(listenFd_, 0);
    const int plug = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (plug < 0) return;
    const sockaddr_in self = loopback(port_);
    if (::connect(plug, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 && errno != EINPROGRESS) {
        ::close(plug);
        return;
    }
    // A handshake that completes makes the socket writable. SO_ERROR is read too, because a failed
    // connect also wakes the poll.
    pollfd wait{plug, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&wait, 1, 200) != 1 || ::getsockopt(plug, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        // Its SYN was dropped: the queue is full without it.
        ::close(plug);
        return;
    }
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(plug, reinterpret_cast<sockaddr*>(&local), &length);
    // The worker compares this with the peer port of what it accepts. pass() leaves it set, as the
    // plug's queued end is still to be recognized then.
    plugPort_.store(ntohs(local.sin_port));
    plugFd_ = plug;
}

void ImpairmentProxy::pass() {
    {
        std::lock_guard<std::mutex> lock(cutMutex_);
        ::listen(listenFd_, kBacklog);
        if (plugFd_ >= 0) {
            // Its queued end is accepted and dropped by the proxy's thread.
            ::close(plugFd_);
            plugFd_ = -1;
        }
    }
    // Cleared only once the backlog is restored and the plug closed, so the worker resumes with
    // the queue already open again.
    holding_.store(false);
    wake();
}

void ImpairmentProxy::wake() {
    const char byte = 1;
    // The byte's value does not matter, and a failed write on a full pipe loses nothing: the bytes
    // already there will wake the worker.
    if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], &byte, 1);
}

// The poll array has a fixed layout: the wake pipe at 0, the listener at 1, then client and server
// of pair i at 2 + 2i and 3 + 2i, so pair 1 uses 4 and 5. During a hold only the wake pipe is
// polled, and data stays in the kernel's buffers.
void ImpairmentProxy::run() {
    std::vector<std::unique_ptr<Pair>> pairs;
    while (!stop_.load()) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFds_[0], POLLIN, 0});
        const bool moving = !holding_.load();
        if (moving) {
            fds.push_back({listenFd_, POLLIN, 0});
            for (const auto& pair : pairs) {
                auto interest = [](const Flow& flow, short& fromEvents, short& toEvents) {
                    if (flow.pending.empty() && !flow.ended) fromEvents |= POLLIN;
                    if (!flow.pending.empty()) toEvents |= POLLOUT;
                };
                short client = 0;
                short server = 0;
                interest(pair->up, client, server);
                // The sockets are swapped for the way back, so each one's events combine reading
                // for one flow with writing for the other.
                interest(pair->down, server, client);
                fds.push_back({pair->client, client, 0});
                fds.push_back({pair->server, server, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
            }
        }
        // A hold that began while this pass was waiting moves nothing more.
        if (!moving || holding_.load()) continue;
        // Runs before pairs are erased or added, while positions in `pairs` still match those in
        // `fds`.
        for (size_t i = 0; i < pairs.size(); ++i) {
            Pair& pair = *pairs[i];
            const short client = fds[2 + 2 * i].revents;
            const short server = fds[3 + 2 * i].revents;
            if (!move(pair.up, client, server) || !move(pair.down, server, client)) pair.broken = true;
        }
        // Goes backwards so that an erase does not shift the pairs still to be visited.
        for (size_t i = pairs.size(); i-- > 0;) {
            Pair& pair = *pairs[i];
            if (!pair.done()) continue;
            if (pair.broken) {
                // A reset on one side is passed on as a reset.
                const linger hard{1, 0};
                // Lingering for zero seconds makes close() send a reset and discard unsent data.
                // The close itself happens in ~Pair, when the entry is erased.
                setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            pairs.erase(pairs.begin() + static_cast<long>(i));
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                if (holding_.load()) break;  // a hold or cut began: take nothing more
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const int client =
                    ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
                if (client < 0) break;
                const int plugPort = plugPort_.load();
                if (plugPort != 0 && ntohs(from.sin_port) == plugPort) {
                    // The cut's own connection: nothing to forward.
                    plugPort_.store(0);
                    ::close(client);
                    continue;
                }
                // Counted before the target is reached, so a connection the target refuses counts
                // as well; the plug does not.
                ++accepted_;
                // Stays blocking until connected, so the result is final at the check below; the
                // other pairs wait meanwhile.
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in target = loopback(targetPort_);
                if (server < 0 ||
                    ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                    if (server >= 0) ::close(server);
                    ::close(client);
                    continue;
                }
                const int on = 1;
                // Turns off Nagle's algorithm on both sides, so small writes are not delayed by
                // the proxy's own sockets.
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                setNonBlocking(client);
                setNonBlocking(server);
                auto pair = std::make_unique<Pair>();
                pair->client = client;
                pair->server = server;
                pair->up.from = client;
                pair->up.to = server;
                pair->down.from = server;
                pair->down.to = client;
                pairs.push_back(std::move(pair));
            }
        }
    }
}

}  // namespace platformstandin
