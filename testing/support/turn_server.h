#pragma once
#include <sys/types.h>

#include <string>

#include "test_support.h"

namespace testsupport {

// coturn for one test: on 127.0.0.N (N from the process id), or inside a
// private network (private_network.h) on its test address, and a port free
// for UDP and TCP there; one long-term user of its own, loopback peers
// allowed, no TLS. Ended with the object.
class TurnServer {
public:
    TurnServer(std::string user, std::string password, std::string realm);
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    static bool installed();
    // Ready once it takes a TCP connection on its port; false if it ended or
    // did not within `seconds`.
    bool ready(int seconds = 60);

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // "turn:ADDRESS:PORT?transport=udp".
    std::string url() const;
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

private:
    TempDir dir_;
    std::string user_, password_, realm_;
    std::string address_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
