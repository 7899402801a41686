#include "impairment_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool ready(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & events);
}

// Reads what arrives within `ms`.
std::string readFor(int fd, int ms) {
    if (!ready(fd, POLLIN, ms)) return "";
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
}

// A non-blocking connect to the proxy; true once completed.
int startConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in to = loopback(port);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return fd;
}
bool connected(int fd, int ms) {
    if (!ready(fd, POLLOUT, ms)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// An outage: held connections move nothing and new ones are not even
// completed (a client's SYNs go unanswered) until it ends; then both go on.
TEST(ImpairmentProxyTest, ACutAnswersNoNewConnectionUntilItEnds) {
    Fd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(target.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(target.get(), 8), 0);
    ASSERT_EQ(::getsockname(target.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    platformstandin::ImpairmentProxy proxy(ntohs(address.sin_port));
    ASSERT_TRUE(proxy.ok());

    Fd before(startConnect(proxy.port()));
    ASSERT_TRUE(connected(before.get(), 30000));
    ASSERT_TRUE(ready(target.get(), POLLIN, 30000));
    Fd beforeServer(::accept(target.get(), nullptr, nullptr));
    ASSERT_EQ(::send(before.get(), "a", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(readFor(beforeServer.get(), 30000), "a");

    proxy.cut();
    ASSERT_EQ(::send(before.get(), "b", 1, MSG_NOSIGNAL), 1);
    Fd during(startConnect(proxy.port()));
    // Unanswered however long one waits; a while shows it.
    EXPECT_FALSE(connected(during.get(), 1500));
    EXPECT_EQ(readFor(beforeServer.get(), 100), "");
    EXPECT_EQ(proxy.accepted(), 1u);

    proxy.pass();
    EXPECT_EQ(readFor(beforeServer.get(), 30000), "b");
    // The client's SYN retry gets through now.
    ASSERT_TRUE(connected(during.get(), 30000));
    ASSERT_TRUE(ready(target.get(), POLLIN, 30000));
    Fd duringServer(::accept(target.get(), nullptr, nullptr));
    ASSERT_EQ(::send(during.get(), "c", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(readFor(duringServer.get(), 30000), "c");
    // The cut's own connection reached no one.
    EXPECT_EQ(proxy.accepted(), 2u);
    EXPECT_FALSE(ready(target.get(), POLLIN, 100));
}

}  // namespace
