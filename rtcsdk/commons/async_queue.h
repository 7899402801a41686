#pragma once
// Items from any thread to one event-loop thread. Producers push; one byte on
// a socket pair wakes the loop, which hands every queued item, oldest first,
// to the consumer. A burst costs one byte: a push finding a wake-up already
// due (written and not yet followed by an empty queue) writes nothing. The engine's commands travel as byte strings; the media
// bridge queues jobs (callables) the same way.
#include <event2/event.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "clock.h"
#include "log.h"

namespace orvex::commons {

// Delay figures of a queue or a worker thread, in milliseconds.
struct perf_counter_data {
    uint32_t pending = 0;
    uint32_t processed = 0;
    uint32_t average_delay = 0;
    uint32_t max_delay = 0;
};

// Waiting times of the items of one queue, kept under the queue's mutex: one
// enqueue stamp per waiting item, and the sum, count and maximum of the
// delays of the items taken. A delay is the difference of the low 32 bits of
// two tick_ms stamps.
class perf_counter {
public:
    explicit perf_counter(std::mutex* mutex) : mutex_(mutex) {}

    // Any thread: the figures as they stand; nothing is reset.
    void get(perf_counter_data& out) const;

    // The caller holds the shared mutex for everything below.
    void stamp_back_locked(uint64_t enqueue_ms) { enqueue_times_.push_back(enqueue_ms); }
    void stamp_front_locked(uint64_t enqueue_ms) { enqueue_times_.push_front(enqueue_ms); }
    // The oldest item was taken at `now_ms`: its delay counts.
    void take_oldest_locked(uint64_t now_ms);
    // The oldest item was dropped unseen: its delay does not count.
    void discard_oldest_locked();
    void clear_stamps_locked() { enqueue_times_.clear(); }
    void read_locked(perf_counter_data& out) const;
    void reset_locked();
    uint64_t last_pop_ms_locked() const { return last_pop_ms_; }

private:
    std::mutex* mutex_;
    std::deque<uint64_t> enqueue_times_;
    uint32_t delay_sum_ = 0;
    uint32_t delay_count_ = 0;
    int32_t delay_max_ = 0;
    uint64_t last_pop_ms_ = 0;
};

// The wake-up pair: a connected local stream socket pair, both ends
// non-blocking. A full pair already holds unread wake-ups, so a producer
// never blocks on it.
class event_fd {
public:
    static constexpr size_t kDrainBytes = 64;

    event_fd();
    ~event_fd();
    event_fd(const event_fd&) = delete;
    event_fd& operator=(const event_fd&) = delete;

    // Writes one byte of value 1; false when the pair is missing or the
    // write failed.
    bool notify();
    // Reads at most kDrainBytes; true when at least one byte was read.
    bool drain();
    // Wake-up bytes written and not yet read.
    size_t unread() const;

    int write_socket = -1;
    int read_socket = -1;
};

namespace detail {
event* new_queue_event(event_base* base, int fd, event_callback_fn callback, void* arg);
void log_queue_created(const void* queue);
void log_push_after_close();
}  // namespace detail

// Lives with its owner; made and destroyed on the loop thread (or before the
// loop runs / after it stopped). push, get_perf_counter and the readers may
// be called from any thread; the consumer runs on the loop thread without the
// queue's lock, so it may push to its own queue and sees that item in the
// same pass.
template <class Item = std::string>
class async_queue {
public:
    using consumer_type = std::function<void(Item&)>;

    async_queue(event_base* base, consumer_type consumer) : consumer_(std::move(consumer)), perf_(&mutex_) {
        if (fd_.read_socket >= 0) {
            read_event_ = detail::new_queue_event(base, fd_.read_socket, &async_queue::on_event, this);
        }
        detail::log_queue_created(this);
    }

    virtual ~async_queue() {
        if (read_event_) event_free(read_event_);
    }

    async_queue(const async_queue&) = delete;
    async_queue& operator=(const async_queue&) = delete;

    // Queues the item stamped with `enqueue_ms` (0: now) and wakes the loop.
    // False when the queue is closed (nothing queued) or the wake-up failed
    // (the item stays queued and goes with the next wake-up). With max_size
    // set, a queue holding more than max_size items first drops its oldest.
    bool push(Item item, uint64_t enqueue_ms = 0) {
        if (closed_.load(std::memory_order_acquire)) {
            detail::log_push_after_close();
            return false;
        }
        Item dropped{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const uint32_t limit = max_size.load(std::memory_order_relaxed);
            if (limit != 0 && items_.size() > limit) {
                dropped = std::move(items_.front());
                items_.pop_front();
                perf_.discard_oldest_locked();
            }
            items_.push_back(std::move(item));
            perf_.stamp_back_locked(enqueue_ms != 0 ? enqueue_ms : tick_ms());
            // The consumer clears the flag only under this lock, on finding
            // the queue empty, so an item queued while it is set is seen.
            if (wake_due_) return true;
            wake_due_ = true;
        }
        if (fd_.notify()) return true;
        // Nothing will wake the loop for this item: the next push tries again.
        std::lock_guard<std::mutex> lock(mutex_);
        wake_due_ = false;
        return false;
    }

    // Refuses every later push; what is queued is still delivered.
    void close() { closed_.store(true, std::memory_order_release); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Drops every waiting item unseen and resets the delay figures.
    void clear() {
        std::deque<Item> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(items_);
        perf_.clear_stamps_locked();
        perf_.reset_locked();
    }

    // Priority of the wake-up event on the loop (smaller runs first).
    bool set_priority(int priority) {
        return read_event_ && event_priority_set(read_event_, priority) == 0;
    }

    // The figures, then the delay sum, count and maximum restart from 0.
    bool get_perf_counter(perf_counter_data& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        perf_.read_locked(out);
        perf_.reset_locked();
        return true;
    }
    const perf_counter& perf() const { return perf_; }

    // tick_ms of the last item handed to the consumer.
    uint64_t last_pop_ms() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return perf_.last_pop_ms_locked();
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    // Wake-up bytes waiting on the pair: at most one in normal operation.
    size_t unread_wakeups() const { return fd_.unread(); }

    // 0: unbounded. The owner sets it before producers push.
    std::atomic<uint32_t> max_size{0};

private:
    static void on_event(evutil_socket_t, short, void* arg) { static_cast<async_queue*>(arg)->consume(); }

    void consume() {
        fd_.drain();
        for (;;) {
            Item item;  // destroyed at the end of each round, without the lock
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (items_.empty()) {
                    wake_due_ = false;
                    return;
                }
                item = std::move(items_.front());
                items_.pop_front();
                perf_.take_oldest_locked(tick_ms());
            }
            if (consumer_) consumer_(item);
        }
    }

    event_fd fd_;
    event* read_event_ = nullptr;
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    bool wake_due_ = false;  // under mutex_: a wake-up is written and the consumer has not yet found the queue empty
    consumer_type consumer_;
    perf_counter perf_;
};

using job = std::function<void()>;
using job_queue = async_queue<job>;

}  // namespace orvex::commons
