#pragma once
// Runs test code inside a network namespace of its own, so that it can add
// interfaces, addresses and routes that nothing outside sees.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace netns {

// Runs `body` on a thread of its own that left the process's network
// namespace for a fresh one; threads and processes it starts stay there.
// Returns why that could not be done ("" when the body ran).
inline std::string run_isolated(const std::function<void()>& body) {
    if (::geteuid() != 0) return "making a network namespace needs root";
    if (std::system("command -v ip >/dev/null 2>&1") != 0) return "iproute2's ip is not installed";
    std::string reason;
    std::thread thread([&] {
        // The namespace is the calling thread's own; the others stay outside.
        if (::unshare(CLONE_NEWNET) != 0) {
            reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
            return;
        }
        body();
    });
    thread.join();
    return reason;
}

// Runs a command from the isolated thread (its process inherits the namespace).
inline bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Adds an Ethernet link `name` that is up with its carrier on: a dummy
// interface, or where that kernel module is missing one end of a veth pair
// whose other end is up too.
inline bool add_up_link(const std::string& name) {
    if (sh("ip link add " + name + " type dummy")) return sh("ip link set " + name + " up");
    return sh("ip link add " + name + " type veth peer name " + name + "p") && sh("ip link set " + name + "p up") &&
           sh("ip link set " + name + " up");
}

}  // namespace netns
