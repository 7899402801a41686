#include "private_network.h"

#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

// Set to the namespace's inode once inside: processes the test starts
// (a far side, a client, a server) inherit both and stay where they are.
constexpr const char* kInsideVariable = "SUITE_PRIVATE_NETWORK";
constexpr const char* kPeerLink = "suite1";

std::string currentNamespace() {
    struct stat st{};
    if (stat("/proc/self/ns/net", &st) != 0) return "";
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

// Runs `ip` with the arguments; empty on success, else what failed.
std::string ip(std::initializer_list<const char*> args) {
    std::vector<char*> argv{const_cast<char*>("ip")};
    std::string command = "ip";
    for (const char* a : args) {
        argv.push_back(const_cast<char*>(a));
        command += std::string(" ") + a;
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return "cannot run " + command;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return command + " failed";
    return "";
}

// IPv6 off on the pair: no link-local address to gather on, no router or
// neighbour solicitations of the kernel's own.
std::string noIpv6(const char* link) {
    const std::string path = std::string("/proc/sys/net/ipv6/conf/") + link + "/disable_ipv6";
    std::ofstream out(path);
    if (!out) return "";  // a kernel without IPv6 has nothing to switch off
    out << "1\n";
    out.flush();
    return out ? "" : "cannot write " + path;
}

std::string enter() {
    if (InPrivateNetwork()) return "";
    if (threadCount() != 1) return "the process already runs threads, which would stay outside";
    if (unshare(CLONE_NEWNET) != 0) {
        return std::string("no network namespace can be made here (unshare: ") + std::strerror(errno) +
               "; it needs root or CAP_SYS_ADMIN), and real connections must not use this machine's network";
    }
    const std::string address = std::string(kPrivateAddress) + "/24";
    for (const std::string& step :
         {ip({"link", "set", "lo", "up"}), ip({"link", "add", kPrivateLink, "type", "veth", "peer", "name", kPeerLink}),
          noIpv6(kPrivateLink), noIpv6(kPeerLink), ip({"addr", "add", address.c_str(), "dev", kPrivateLink}),
          ip({"link", "set", kPeerLink, "up"}), ip({"link", "set", kPrivateLink, "up"}),
          ip({"route", "add", "default", "dev", kPrivateLink})}) {
        if (!step.empty()) return "the private network was not set up: " + step;
    }
    setenv(kInsideVariable, currentNamespace().c_str(), 1);
    return "";
}

}  // namespace

const std::string& EnterPrivateNetwork() {
    static const std::string failure = enter();
    return failure;
}

bool InPrivateNetwork() {
    const char* inside = std::getenv(kInsideVariable);
    return inside && currentNamespace() == inside;
}

std::string TakeUnlistedAddress(const char* address) {
    if (!InPrivateNetwork()) return "not in a private network";
    const std::string route = std::string(address) + "/32";
    return ip({"route", "replace", "local", route.c_str(), "dev", kPrivateLink});
}

int64_t PacketsSentOffMachine() {
    // /proc/self/net follows the process's namespace; /sys/class/net follows sysfs's mount.
    std::ifstream dev("/proc/self/net/dev");
    const std::string name = std::string(kPrivateLink) + ":";
    for (std::string line; std::getline(dev, line);) {
        std::istringstream in(line);
        std::string first;
        in >> first;
        if (first != name) continue;
        // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit: bytes packets.
        int64_t field = 0, txPackets = -1;
        for (int i = 0; i < 10 && in >> field; ++i) {
            if (i == 9) txPackets = field;
        }
        return txPackets;
    }
    return -1;
}

}  // namespace testsupport
