#pragma once
#include <sys/types.h>

#include <string>

#include "test_support.h"

namespace testsupport {

constexpr const char* kUnlistedTurnAddress = "198.51.100.1";  // TEST-NET-2

// coturn for one test: on 127.0.0.N (N from the process id), or inside a
// private network (private_network.h) on its test address, and a port free
// for UDP and TCP there; one long-term user of its own, loopback peers
// allowed, no TLS. Ended with the object.
//
// On an unlisted address (inside a private network only): coturn listens and
// relays on kUnlistedTurnAddress, which the namespace takes as its own by a
// local route through the test's link but no interface carries. No ICE agent
// gathers on it (yet ICE's sockets, bound to that link, reach it), so a
// relay's permission for a peer's relay candidate admits none of that peer's
// host candidates: two sides that give each other relay candidates alone
// connect only relay to relay.
class TurnServer {
public:
    enum class Place { TestAddress, UnlistedAddress };
    TurnServer(std::string user, std::string password, std::string realm, Place place = Place::TestAddress);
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
