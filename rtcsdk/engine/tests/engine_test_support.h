#pragma once
// Helpers for tests that build an engine context: a network the test sets,
// a watcher that never fires, a name server on 127.0.0.1 and loop pumping.
#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network_info.h"
#include "network_monitor.h"
#include "rtc_context.h"

namespace enginetest {

namespace network = orvex::commons::network;

// Reports the record the test set, on any thread.
class ScriptedNetwork final : public network::network_info_provider {
public:
    void set(const network::network_info_t& info) {
        std::lock_guard<std::mutex> lock(mutex_);
        info_ = info;
    }
    bool get_network_info(network::network_info_t& info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        info = info_;
        return true;
    }
    int list_ipv4_adapters(std::vector<network::ipv4_adapter>&) override { return 0; }
    std::vector<std::string> get_dns_servers() override { return {}; }

private:
    std::mutex mutex_;
    network::network_info_t info_;
};

inline network::network_info_t lan() {
    network::network_info_t info;
    info.type = network::kNetworkLan;
    info.ipv4 = "127.0.0.1";
    info.gateway_ipv4 = "127.0.0.1";
    return info;
}

inline network::network_info_t wifi(const std::string& bssid) {
    network::network_info_t info = lan();
    info.type = network::kNetworkWifi;
    info.ssid = "test";
    info.bssid = bssid;
    return info;
}

inline network::watcher_factory silentWatcher() {
    return [](network::network_report report) -> std::unique_ptr<network::network_watcher> {
        return std::make_unique<network::fake_network_watcher>(std::move(report));
    };
}

// Installs the scripted network for the test's lifetime.
class NetworkScope {
public:
    explicit NetworkScope(const network::network_info_t& info = lan()) : provider_(std::make_shared<ScriptedNetwork>()) {
        provider_->set(info);
        network::set_network_info_provider(provider_);
    }
    ~NetworkScope() { network::set_network_info_provider(nullptr); }
    // Sets the record and applies it to the context's monitor.
    void apply(orvex::rtc::RtcContext& context, const network::network_info_t& info) {
        provider_->set(info);
        context.networkMonitor()->onNetworkChanged(info);
    }

private:
    std::shared_ptr<ScriptedNetwork> provider_;
};

// Runs the loop without blocking until `done` holds or 30 s passed.
inline bool pumpUntil(orvex::commons::event_engine& engine, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        event_base_loop(engine.base(), EVLOOP_NONBLOCK);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// An evdns name server on 127.0.0.1 at a free port, on the given loop,
// answering A questions from its table; it counts the questions.
class DnsServer {
public:
    explicit DnsServer(event_base* base) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t length = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        server_ = evdns_add_server_port_with_base(base, fd, 0, &DnsServer::onRequest, this);
    }
    ~DnsServer() {
        // Closing the port closes its socket.
        if (server_) evdns_close_server_port(server_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void add(const std::string& name, std::vector<std::string> a) { table_[name] = std::move(a); }
    int questions = 0;

private:
    static void onRequest(evdns_server_request* request, void* arg) {
        auto* self = static_cast<DnsServer*>(arg);
        bool known = false;
        for (int i = 0; i < request->nquestions; ++i) {
            const evdns_server_question* q = request->questions[i];
            ++self->questions;
            // evdns mixes the letter case of its questions.
            std::string name = q->name;
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            auto it = self->table_.find(name);
            if (it == self->table_.end()) continue;
            known = true;
            if (q->type != EVDNS_TYPE_A) continue;
            for (const auto& text : it->second) {
                in_addr address;
                inet_pton(AF_INET, text.c_str(), &address);
                evdns_server_request_add_a_reply(request, q->name, 1, &address, 60);
            }
        }
        evdns_server_request_respond(request, known ? 0 : DNS_ERR_NOTEXIST);
    }

    uint16_t port_ = 0;
    evdns_server_port* server_ = nullptr;
    std::map<std::string, std::vector<std::string>> table_;
};

}  // namespace enginetest
