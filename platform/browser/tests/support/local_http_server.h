// A small HTTP server on 127.0.0.1 with a free port, for the real-browser tests.
#pragma once

#include "browser/framework.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace browsertest {

struct Response {
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::string extra_headers;  // "Name: value\r\n" lines
};

class LocalHttpServer {
public:
    LocalHttpServer();
    ~LocalHttpServer();
    void Serve(const std::string& path, Response r);
    std::string Url(const std::string& path) const;
    int port() const { return port_; }

private:
    void Loop();
    void Handle(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::thread thread_;
};

// How long a real-browser test waits for one thing: generous for a loaded
// two-core machine, where the browser's processes start and paint slowly.
constexpr std::chrono::seconds kBrowserWait{90};

// Pumps the host's loop until pred() holds or the time runs out.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kBrowserWait);

// True when CefInitialize with the real engine can work here.
bool ChromiumAvailable();

}  // namespace browsertest
