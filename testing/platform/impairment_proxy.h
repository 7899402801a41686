#pragma once
// A TCP proxy on 127.0.0.1 in front of one local server, for tests and
// benchmarks that cut a client's link for real. hold() stops the proxy from
// moving any byte or taking any new connection, with every connection left
// open (no FIN, no RST): both ends see a link that has gone silent, as on a
// network that drops everything, and TCP keeps what they write. pass() lets
// all of it go on in order, as when the network comes back.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

namespace platformstandin {

class ImpairmentProxy {
public:
    explicit ImpairmentProxy(int targetPort);
    ~ImpairmentProxy();
    ImpairmentProxy(const ImpairmentProxy&) = delete;
    ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

    // False when the listening socket could not be made.
    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    void hold();
    void cut();
    void pass();
    bool holding() const { return holding_.load(); }
    // Connections taken so far.
    size_t accepted() const { return accepted_.load(); }

private:
    void run();
    void wake();

    int targetPort_;
    int listenFd_ = -1;
    int port_ = 0;
    int wakeFds_[2] = {-1, -1};
    std::atomic<bool> holding_{false};
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    // While cut: the proxy's own connection that fills the listening queue
    // (its local port tells it apart when accepted after the cut).
    std::mutex cutMutex_;
    int plugFd_ = -1;
    std::atomic<int> plugPort_{0};
    std::thread thread_;
};

}  // namespace platformstandin
