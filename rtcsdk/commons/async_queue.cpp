/*
 * Keeps the queue's delay figures, owns the socket pair that wakes the loop and registers that
 * pair with libevent. A byte sent by notify() makes read_socket readable, libevent then runs the
 * callback given to new_queue_event, and the consumer drains the pair before it takes items. Of
 * the perf_counter methods here, get() locks the shared mutex itself; the _locked ones rely on the
 * caller holding it.
 */
#include "async_queue.h"

#include <event2/util.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvex::commons {

constexpr int kLogWarning = 2;
constexpr int kLogError = 4;
constexpr int kLogFatal = 8;
constexpr int kLogVerbose = 0x800;

// ---- perf_counter ----

void perf_counter::get(perf_counter_data& out) const {
    std::lock_guard<std::mutex> lock(*mutex_);
    read_locked(out);
}

void perf_counter::take_oldest_locked(uint64_t now_ms) {
    set_last_pop_ms(now_ms);
    if (waiting_ == 0) return;
    // Unsigned subtraction survives the 32-bit wrap: a stamp of 0xFFFFFFF0 taken at 0x10 gives 32
    // ms.
    const uint32_t delay = static_cast<uint32_t>(now_ms) - static_cast<uint32_t>(pop_oldest_locked());
    delay_sum_ += delay;
    delay_count_ += 1;
    if (static_cast<int32_t>(delay) > delay_max_) delay_max_ = static_cast<int32_t>(delay);
}

void perf_counter::read_locked(perf_counter_data& out) const {
    // Items of a burst in hand stay pending until settle_locked zeroes held_.
    out.pending = waiting_ + held_;
    out.processed = delay_count_;
    out.average_delay = delay_count_ == 0 ? 0 : delay_sum_ / delay_count_;
    out.max_delay = static_cast<uint32_t>(delay_max_);
}

void perf_counter::reset_locked() {
    // waiting_ and held_ are left alone, since the items they count are still queued or in hand.
    delay_sum_ = 0;
    delay_count_ = 0;
    delay_max_ = 0;
}

// ---- event_fd ----

event_fd::event_fd() {
    evutil_socket_t pair[2] = {-1, -1};
    if (evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        log(kLogFatal, " Failed to create an event fd: %s", std::strerror(errno));
        return;
    }
    for (evutil_socket_t s : pair) {
        evutil_make_socket_nonblocking(s);
        evutil_make_socket_closeonexec(s);
    }
    write_socket = pair[0];
    read_socket = pair[1];
}

event_fd::~event_fd() {
    if (write_socket >= 0) ::close(write_socket);
    if (read_socket >= 0) ::close(read_socket);
}

bool event_fd::notify() {
    if (write_socket < 0) return false;
    const char one = 1;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::send(write_socket, &one, 1, MSG_NOSIGNAL);
    if (n == 1) return true;
    // A full pair holds unread bytes: the loop is already due to wake.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    log(kLogError, " Failed to write an increment into the event fd");
    return false;
}

bool event_fd::drain() {
    if (read_socket < 0) return false;
    char bytes[kDrainBytes];
    // One read is enough: without EV_ET the event is level-triggered, so leftover bytes fire the
    // callback again.
    return ::recv(read_socket, bytes, sizeof(bytes), 0) > 0;
}

size_t event_fd::unread() const {
    int n = 0;
    if (read_socket < 0 || ::ioctl(read_socket, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

namespace detail {

event* new_queue_event(event_base* base, int fd, event_callback_fn callback, void* arg) {
    if (!base) return nullptr;
    // EV_PERSIST keeps the event registered after each callback; the caller owns it and must
    // event_free it.
    event* e = event_new(base, fd, EV_READ | EV_PERSIST, callback, arg);
    if (e) event_add(e, nullptr);
    return e;
}

void log_queue_created(const void* queue) { log(kLogVerbose, "async_queue created: %p", queue); }

void log_push_after_close() { log(kLogWarning, " You should not push an element after this queue was closed!"); }

}  // namespace detail
}  // namespace orvex::commons
