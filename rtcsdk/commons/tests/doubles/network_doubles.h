#pragma once
// Doubles of the system's network for tests: a provider that reports a LAN
// on 127.0.0.1, and an ICMP backend that answers as a test tells it.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network_info.h"
#include "ping_client.h"

namespace orvex::commons {
namespace network {

// Reports a LAN with address and gateway 127.0.0.1 and name server 127.0.0.1.
// Home thread: any (no state).
class fake_network_info_provider final : public network_info_provider {
public:
    bool get_network_info(network_info_t& info) override;
    int list_ipv4_adapters(std::vector<ipv4_adapter>& adapters) override;
    std::vector<std::string> get_dns_servers() override;
};

}  // namespace network

// Stands in for the network in tests: every echo request is answered by
// `responder` on the sending thread, or held until `answer_held`.
class fake_icmp_backend final : public icmp_backend {
public:
    // reply_elsewhere: an echo reply from another address; reply_short: one
    // whose data is cut to 4 bytes.
    enum class action { reply, reply_elsewhere, reply_short, host_unreachable, net_unreachable, hold, refuse };

    struct sent {
        ip::sockaddr_t to;
        uint16_t sequence;
        std::string data;
    };

    // Shared between the test and the backend the prober owns.
    struct state {
        std::mutex mutex;
        std::function<action(const ip::sockaddr_t& to)> responder;  // unset: reply
        // Runs on the probe thread before each reply is handed over.
        std::function<void()> on_receive;
        std::vector<sent> sends;
        std::deque<sent> held;
        size_t outstanding = 0;  // sent, neither answered nor released
        size_t max_outstanding = 0;
        bool closed = false;
        bool used_after_close = false;
        int wake_fd[2] = {-1, -1};  // per family: 2 -> [0], 23 -> [1]
        std::deque<std::pair<uint16_t, icmp_reply>> replies;

        size_t send_count();
        size_t sends_to(const std::string& host);
        // Answers the oldest held requests (all with n = 0) with `how`.
        void answer_held(size_t n = 0, action how = action::reply);
    };

    explicit fake_icmp_backend(std::shared_ptr<state> shared);
    ~fake_icmp_backend() override;

    int open(uint16_t family) override;
    int send_echo(const ip::sockaddr_t& to, const ip::sockaddr_t* source, uint16_t sequence, const uint8_t* data,
                  size_t length) override;
    bool receive(uint16_t family, icmp_reply& reply) override;

    static void answer(state& s, const sent& request, action how);

private:
    std::shared_ptr<state> state_;
};

}  // namespace orvex::commons
