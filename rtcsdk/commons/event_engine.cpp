/*
 * Runs timers and TCP connections on one libevent base. A timer is an event without a descriptor:
 * on_fire runs its callback on the loop thread, and a header before the object lets that callback
 * delete the timer. Under a manual clock, schedule only records a due time, and an advance of the
 * clock activates the due events; manual_mutex_ guards the timer list and due times shared with
 * the advancing thread. A connection begins in connect and is then handed to attach. Timers keep a
 * reference to the engine, so they must be destroyed before it.
 */
#include "event_engine.h"

#include <event2/thread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

namespace orvex::commons {
namespace {

// Splits milliseconds into whole seconds and microseconds: 1500 gives 1 s and 500000 us.
timeval to_timeval(uint64_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000u);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000u) * 1000u);
    return tv;
}

// libevent's locks must be on before the first base is made, so that a loop
// can be stopped, and a queue woken, from another thread.
void use_pthreads_once() {
    static std::once_flag once;
    std::call_once(once, [] { evthread_use_pthreads(); });
}

// The manual clock, when one is installed; the system clock is the common case.
manual_clock* installed_manual_clock() {
    clock_source& source = current_clock();
    if (&source == &system_clock::instance()) return nullptr;
    return dynamic_cast<manual_clock*>(&source);
}

bool ends_connection(short events) { return (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0; }

void connect_event_cb(bufferevent* connection, short events, void* arg) {
    static_cast<connect_listener*>(arg)->on_connect_event(connection, events);
    // Freed after the listener has seen the event, so the listener must not free the connection
    // itself on end of stream or error. After a successful connect it stays open and can go to
    // attach.
    if (ends_connection(events)) bufferevent_free(connection);
}

void attached_read_cb(bufferevent* connection, void* arg) { static_cast<tcp_listener*>(arg)->on_read(connection); }

void attached_write_cb(bufferevent* connection, void* arg) { static_cast<tcp_listener*>(arg)->on_write(connection); }

void attached_event_cb(bufferevent* connection, short events, void* arg) {
    static_cast<tcp_listener*>(arg)->on_event(connection, events);
    if (ends_connection(events)) bufferevent_free(connection);
}

}  // namespace

// ---- timer ----

struct timer::firing {
    // Lives on on_fire's stack for one callback: the destructor sets the first flag, operator
    // delete the second.
    bool destroyed = false;
    bool free_pending = false;
};

struct timer::block_header {
    firing* active = nullptr;
};

namespace {

// A full maximum alignment rather than the size of a pointer, so that the timer after the header
// stays correctly aligned.
constexpr size_t kHeaderBytes = alignof(std::max_align_t);
static_assert(sizeof(void*) <= kHeaderBytes, "the header holds one pointer");

}  // namespace

// Out of line, so that the compiler pairs the offset pointers as we do.
__attribute__((noinline)) void* timer::operator new(size_t size) {
    char* raw = static_cast<char*>(::operator new(size + kHeaderBytes));
    new (raw) block_header();
    return raw + kHeaderBytes;
}

__attribute__((noinline)) void timer::operator delete(void* p) noexcept {
    if (!p) return;
    char* raw = static_cast<char*>(p) - kHeaderBytes;
    // The timer's destructor has already run here, so only the header may be read, not the
    // members.
    firing* active = reinterpret_cast<block_header*>(raw)->active;
    if (active && active->destroyed) {
        active->free_pending = true;  // on_fire frees it when the callback returns
        return;
    }
    ::operator delete(raw);
}

timer::timer(event_engine& engine, std::function<void()> callback, bool repeat)
    : engine_(engine), callback_(std::move(callback)), repeat_(repeat), manual_(installed_manual_clock()) {
    // Stays false without a base or when event_assign fails; schedule and cancel then do nothing.
    assigned_ = engine.base() && event_assign(&event_, engine.base(), -1, repeat ? EV_PERSIST : 0, &timer::on_fire,
                                              this) == 0;
    if (manual_) engine_.add_manual_timer(this);
}

timer::~timer() {
    // Leaves the list before the event is deleted, so that a clock advance on another thread
    // cannot activate it again.
    if (manual_) engine_.remove_manual_timer(this);
    if (assigned_) event_del(&event_);
    firing* active = reinterpret_cast<block_header*>(reinterpret_cast<char*>(this) - kHeaderBytes)->active;
    if (active) {
        active->destroyed = true;  // the running callback is destroyed when it returns
        return;
    }
    callback_.~function();
}

void timer::schedule(uint64_t delay_ms) {
    if (!assigned_) return;
    if (manual_) {
        // The advancing thread reads these fields under the same lock, so it sees the new due time
        // and period together.
        std::lock_guard<std::mutex> lock(engine_.manual_mutex_);
        armed_ = true;
        period_ms_ = delay_ms;
        due_ms_ = manual_->monotonic_ms() + delay_ms;
        event_del(&event_);  // drops an activation that was already due
        return;
    }
    // Adding an event that is already pending moves its time-out, so no cancel is needed first.
    const timeval tv = to_timeval(delay_ms);
    event_add(&event_, &tv);
}

void timer::cancel() {
    if (!assigned_) return;
    if (manual_) {
        std::lock_guard<std::mutex> lock(engine_.manual_mutex_);
        armed_ = false;
    }
    // With armed_ cleared first, a later advance skips the timer; this removes an activation still
    // waiting in the loop.
    event_del(&event_);
}

// If the callback deletes its own timer, the destructor and operator delete only mark the record.
// The callback object, which was still executing, and then the memory are released here once it
// has returned.
void timer::on_fire(evutil_socket_t, short, void* arg) {
    timer* self = static_cast<timer*>(arg);
    char* raw = reinterpret_cast<char*>(self) - kHeaderBytes;
    block_header* header = reinterpret_cast<block_header*>(raw);
    firing record;
    header->active = &record;
    if (self->callback_) self->callback_();
    // Still allocated: a delete during the callback only left a note.
    header->active = nullptr;
    if (!record.destroyed) return;
    self->callback_.~function();
    if (record.free_pending) ::operator delete(raw);
}

void timer::fire_if_due(uint64_t now_ms) {
    if (!armed_ || due_ms_ > now_ms) return;
    // Only queues the callback for the loop; it does not run under the engine lock, which schedule
    // and cancel take themselves.
    event_active(&event_, EV_TIMEOUT, 1);
    if (!repeat_) {
        armed_ = false;
        return;
    }
    // libevent's persistent rule: the next due time counts from the previous
    // one, or from now when the loop fell behind.
    due_ms_ += period_ms_;
    // With period 100 and due time 1000, an advance to 1050 gives 1100 next; an advance to 1350
    // gives 1450. A long jump thus fires once, not once for each period missed.
    if (due_ms_ < now_ms) due_ms_ = now_ms + period_ms_;
    // A zero period would leave the timer due at the same instant, so it moves to the next
    // millisecond.
    if (period_ms_ == 0) due_ms_ = now_ms + 1;
}

// ---- event_engine ----

event_engine::event_engine(bool thread_safe_bufferevents)
    : bufferevent_options_(thread_safe_bufferevents ? BEV_OPT_THREADSAFE : 0) {
    use_pthreads_once();
    base_ = event_base_new();
}

event_engine::~event_engine() {
    // The listener captures this engine, so it must go before the engine does.
    if (manual_clock_) manual_clock_->remove_listener(manual_listener_);
    if (base_) event_base_free(base_);
}

void event_engine::set_priorities(int n) {
    if (n > 1 && base_) event_base_priority_init(base_, n);
}

int event_engine::run() { return base_ ? event_base_loop(base_, 0) : -1; }

void event_engine::stop() {
    if (base_) event_base_loopbreak(base_);
}

std::unique_ptr<timer> event_engine::create_timer(std::function<void()> callback, uint64_t interval_ms, bool repeat) {
    // The constructor is private to timer and its friends, so std::make_unique cannot be used.
    std::unique_ptr<timer> t(new timer(*this, std::move(callback), repeat));
    if (repeat) t->schedule(interval_ms);
    return t;
}

void event_engine::watch_manual_clock(manual_clock* clock) {
    // One listener serves all manual timers of the engine; it is added with the first of them and
    // moved only if the clock changes.
    if (manual_clock_ == clock) return;
    if (manual_clock_) manual_clock_->remove_listener(manual_listener_);
    manual_clock_ = clock;
    manual_listener_ = clock->add_listener([this, clock] { on_manual_clock_advanced(clock->monotonic_ms()); });
}

void event_engine::add_manual_timer(timer* t) {
    watch_manual_clock(t->manual_);
    std::lock_guard<std::mutex> lock(manual_mutex_);
    manual_timers_.push_back(t);
}

void event_engine::remove_manual_timer(timer* t) {
    std::lock_guard<std::mutex> lock(manual_mutex_);
    manual_timers_.erase(std::remove(manual_timers_.begin(), manual_timers_.end(), t), manual_timers_.end());
}

void event_engine::on_manual_clock_advanced(uint64_t now) {
    // Held until the last activation, so that no timer in `due` can be unlisted and destroyed
    // meanwhile.
    std::lock_guard<std::mutex> lock(manual_mutex_);
    // Activate in due order, as libevent's timer heap would run them.
    std::vector<timer*> due;
    for (timer* t : manual_timers_) {
        if (t->armed_ && t->due_ms_ <= now) due.push_back(t);
    }
    // Timers due at 30 and 10 are activated as 10, 30; the stable sort keeps equal due times in
    // creation order.
    std::stable_sort(due.begin(), due.end(), [](const timer* a, const timer* b) { return a->due_ms_ < b->due_ms_; });
    for (timer* t : due) t->fire_if_due(now);
}

bufferevent* event_engine::connect(const ip::sockaddr_t& address, connect_listener* listener) {
    sockaddr_storage storage{};
    const socklen_t length = ip::to_system(address, storage);
    if (length == 0 || !base_) return nullptr;
    // With descriptor -1 the connect call below creates the socket, and BEV_OPT_CLOSE_ON_FREE
    // makes every bufferevent_free close it.
    bufferevent* connection = bufferevent_socket_new(base_, -1, bufferevent_options_ | BEV_OPT_CLOSE_ON_FREE);
    if (!connection) return nullptr;
    if (bufferevent_socket_connect(connection, reinterpret_cast<sockaddr*>(&storage), static_cast<int>(length)) != 0) {
        bufferevent_free(connection);
        return nullptr;
    }
    // Installed after the connect call: a refused start reports nothing.
    bufferevent_setcb(connection, nullptr, nullptr, &connect_event_cb, listener);
    return connection;
}

void event_engine::attach(bufferevent* connection, tcp_listener* listener) {
    if (!connection) return;
    // Replaces the callbacks set by connect, so the connect_listener hears nothing more from this
    // connection.
    bufferevent_setcb(connection, &attached_read_cb, &attached_write_cb, &attached_event_cb, listener);
    bufferevent_enable(connection, EV_READ | EV_WRITE);
}

void event_engine::close_connection(bufferevent* connection) {
    if (connection) bufferevent_free(connection);
}

int event_engine::send_buffer(bufferevent* connection, const void* data, uint32_t length) {
    if (!connection) return kSendFailed;
    // Copies the bytes into the output buffer, so the caller may reuse its memory at once. Success
    // means queued, not yet sent.
    if (bufferevent_write(connection, data, length) != 0) return kSendFailed;
    return static_cast<int>(length);
}

int event_engine::send_packet(bufferevent* connection, packet& p) {
    send_packer lease;
    packer& writer = lease.get();
    p.pack(writer);
    // A packet too large for its 16-bit length packs to nothing.
    if (writer.length() == 0) return kSendFailed;
    return send_buffer(connection, writer.data(), writer.length());
}

}  // namespace orvex::commons
