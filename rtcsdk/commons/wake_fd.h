#pragma once
// An eventfd used to wake a thread waiting in poll: signal adds one, drain
// takes what was added. EINTR is retried; other errors leave the count as is.
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvex::commons {

inline void signal_fd(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

inline void drain_fd(int fd) {
    uint64_t count;
    while (::read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

}  // namespace orvex::commons
