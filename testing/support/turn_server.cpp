/*
 * Runs a turnserver process for the lifetime of an object. The constructor chooses an address,
 * finds a port on it and forks the server, without waiting for it to listen. Callers therefore
 * wait with ready() before they use url(), and the destructor ends the process and reaps it.
 */
#include "turn_server.h"

#include "private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace testsupport {
namespace {

sockaddr_in addressOf(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// A port free for both UDP and TCP on the address.
int freePort(const std::string& address) {
    // Port 0 lets the kernel choose the UDP port, getsockname writes that number into `a`, and the
    // TCP bind then tries the same one. If UDP got 45000 and TCP 45000 is taken, another round
    // starts. 0 means that the address itself could not be bound or read back.
    for (;;) {
        const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = addressOf(address, 0);
        socklen_t len = sizeof a;
        if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(u);
            return 0;
        }
        const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool free = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(t);
        close(u);
        if (free) return ntohs(a.sin_port);
    }
}

}  // namespace

TurnServer::TurnServer(std::string user, std::string password, std::string realm, Place place)
    : user_(std::move(user)), password_(std::move(password)), realm_(std::move(realm)) {
    // ICE binds its host sockets to their link: a check from one to a relay
    // candidate on the loopback would be sent out of that link, not looped back.
    if (place == Place::UnlistedAddress) {
        if (!TakeUnlistedAddress(kUnlistedTurnAddress).empty()) return;  // never this machine's network
        address_ = kUnlistedTurnAddress;
    } else {
        // Outside a private network the last byte comes from the process id, between 20 and 219,
        // so test programs running side by side mostly get different addresses: pid 1234 gives 34
        // and thus 127.0.0.54.
        address_ = InPrivateNetwork() ? kPrivateAddress : "127.0.0." + std::to_string(20 + getpid() % 200);
    }
    port_ = freePort(address_);
    if (port_ == 0) return;
    const std::string pidFile = dir_.file("turn.pid"), db = dir_.file("turndb"), log = dir_.file("turn.log");
    const std::string port = std::to_string(port_);
    const std::string account = user_ + ":" + password_;
    // Output still buffered here would be copied into the child by fork.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("turnserver", "turnserver", "-n", "--listening-ip", address_.c_str(), "--relay-ip", address_.c_str(),
               "--listening-port", port.c_str(), "--min-port", "40000", "--max-port", "49999", "--lt-cred-mech",
               "--realm", realm_.c_str(), "--user", account.c_str(), "--allow-loopback-peers", "--no-tls",
               "--no-dtls", "--no-cli", "--pidfile", pidFile.c_str(), "--userdb", db.c_str(), "--log-file",
               log.c_str(), "--simple-log", static_cast<char*>(nullptr));
        // Reached only when execlp fails; ready() then notices that the child has ended.
        _exit(127);
    }
}

TurnServer::~TurnServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool TurnServer::installed() { return std::system("command -v turnserver >/dev/null 2>&1") == 0; }

// Tries a TCP connection about every 100 ms, though url() names UDP: a connect gives a clear yes
// or no, where a UDP socket would need an exchange of messages. Gives up at the deadline or as
// soon as the server has exited.
bool TurnServer::ready(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = addressOf(address_, port_);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // The child is reaped now and its id may be reused, so the destructor must not signal
            // it.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string TurnServer::url() const { return "turn:" + address_ + ":" + std::to_string(port_) + "?transport=udp"; }

}  // namespace testsupport
