/*
 * Serves canned HTTP responses on the loopback address from one background thread, and gives
 * browser tests two helpers, for running CEF's message loop and for finding Chromium. The
 * constructor has the socket listening before the thread starts, so a URL works at once. Serve()
 * fills a table that the thread reads under the same mutex, so routes may be added while it runs.
 */
#include "local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace browsertest {

LocalHttpServer::LocalHttpServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reports below, so servers
    // running at once do not collide.
    addr.sin_port = 0;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 16);
    thread_ = std::thread([this] { Loop(); });
}

LocalHttpServer::~LocalHttpServer() {
    // The thread must be joined before the socket is closed, because it polls that descriptor.
    // When idle it sees the flag within 50 ms.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

void LocalHttpServer::Serve(const std::string& path, Response r) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(r);
}

std::string LocalHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalHttpServer::Loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Handle(fd);
        close(fd);
    }
}

void LocalHttpServer::Handle(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' ');
    size_t sp2 = req.find(' ', sp1 + 1);
    // For "GET /page?x=1 HTTP/1.1" the spaces are at 3 and 13, giving "/page?x=1", and the next
    // line cuts it to "/page".
    std::string path = sp1 == std::string::npos || sp2 == std::string::npos ? "/" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    Response r;
    bool found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = routes_.find(path);
        found = it != routes_.end();
        // Copying the response lets the lock go before the sending, which may be slow.
        if (found) r = it->second;
    }
    std::string head = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    if (!found) r.body = "not found";
    // Each line in extra_headers must bring its own CRLF, since the one added after it is the
    // blank line that ends the head.
    head += "Content-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
            "\r\nConnection: close\r\nCache-Control: no-store\r\n" + r.extra_headers + "\r\n";
    std::string out = head + r.body;
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        CefDoMessageLoopWork();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last round, so even a zero timeout pumps and tests once.
    CefDoMessageLoopWork();
    return pred();
}

bool ChromiumAvailable() {
    return access("/usr/lib/chromium/chromium", X_OK) == 0 || access("/usr/bin/chromium", X_OK) == 0;
}

}  // namespace browsertest
