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

// Waiting times of the items of one queue, kept under the queue's mutex: the
// enqueue stamps of the waiting items, oldest first, as runs of consecutive
// items sharing one stamp (a round of pushes is one run, so a push rarely
// adds an entry), and the sum, count and maximum of the delays of the items
// taken. A delay is the difference of the low 32 bits of two tick_ms stamps.
class perf_counter {
public:
    struct stamp_run {
        uint64_t stamp;
        uint32_t count;
    };
    using stamp_runs = std::deque<stamp_run>;

    explicit perf_counter(std::mutex* mutex) : mutex_(mutex) {}

    // Any thread: the figures as they stand; nothing is reset.
    void get(perf_counter_data& out) const;

    // The caller holds the shared mutex for everything below.
    void stamp_back_locked(uint64_t enqueue_ms) {
        if (!runs_.empty() && runs_.back().stamp == enqueue_ms) ++runs_.back().count;
        else runs_.push_back({enqueue_ms, 1});
        ++waiting_;
    }
    void stamp_front_locked(uint64_t enqueue_ms) {
        if (!runs_.empty() && runs_.front().stamp == enqueue_ms) ++runs_.front().count;
        else runs_.push_front({enqueue_ms, 1});
        ++waiting_;
    }
    // The oldest item was taken at `now_ms`: its delay counts.
    void take_oldest_locked(uint64_t now_ms);
    // The oldest item was dropped unseen: its delay does not count.
    void discard_oldest_locked() {
        if (waiting_ != 0) pop_oldest_locked();
    }
    void clear_stamps_locked() {
        runs_.clear();
        waiting_ = 0;
        held_ = 0;
    }
    void read_locked(perf_counter_data& out) const;
    void reset_locked();
    uint64_t last_pop_ms() const { return last_pop_ms_.load(std::memory_order_relaxed); }
    void set_last_pop_ms(uint64_t now_ms) { last_pop_ms_.store(now_ms, std::memory_order_relaxed); }

    // A consumer taking every waiting item at once moves their stamp runs
    // into `into` (left empty by the previous take); they count as pending
    // until settle_locked, less those dropped meanwhile (drop_held_locked).
    void take_all_locked(stamp_runs& into) {
        into.swap(runs_);
        held_ = waiting_;
        waiting_ = 0;
    }
    void drop_held_locked() {
        if (held_ != 0) --held_;
    }
    // The taken items are done with: adds the delays of those handed over.
    void settle_locked(uint32_t delay_sum, uint32_t delay_count, int32_t delay_max) {
        held_ = 0;
        delay_sum_ += delay_sum;
        delay_count_ += delay_count;
        if (delay_max > delay_max_) delay_max_ = delay_max;
    }

private:
    uint64_t pop_oldest_locked() {
        stamp_run& oldest = runs_.front();
        const uint64_t stamp = oldest.stamp;
        if (--oldest.count == 0) runs_.pop_front();
        --waiting_;
        return stamp;
    }

    std::mutex* mutex_;
    stamp_runs runs_;
    uint32_t waiting_ = 0;  // items stamped in runs_
    uint32_t held_ = 0;     // taken by take_all_locked and not yet settled
    uint32_t delay_sum_ = 0;
    uint32_t delay_count_ = 0;
    int32_t delay_max_ = 0;
    // Written by the taking thread, read by its consumer and by any thread.
    std::atomic<uint64_t> last_pop_ms_{0};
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
//
// The clock is read once per round, not per item: the loop takes every
// waiting item at once (a burst) with one reading, and the first item pushed
// after a take reads the clock for every item pushed until the next take. An
// item's delay therefore runs from its round's first push to its burst's
// take: exact while the loop keeps up; while the loop is stalled, too long by
// at most the stall. The delay figures, pending included, are brought up to
// date as each burst ends.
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

    // Queues the item stamped with `enqueue_ms` (0: its round's reading, see
    // above) and wakes the loop.
    // False when the queue is closed (nothing queued) or the wake-up failed
    // (the item stays queued and goes with the next wake-up). With max_size
    // set, a queue holding more than max_size items first drops its oldest.
    bool push(Item item, uint64_t enqueue_ms = 0) {
        if (closed_.load(std::memory_order_acquire)) {
            detail::log_push_after_close();
            return false;
        }
        // The first item of a round reads the clock, before the lock, which
        // the reading would lengthen; the rest of the round shares it.
        uint64_t stamp = enqueue_ms;
        if (stamp == 0 && !round_stamped_.load(std::memory_order_relaxed)) stamp = tick_ms();
        Item dropped{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (enqueue_ms == 0) {
                if (round_stamped_.load(std::memory_order_relaxed)) {
                    stamp = round_ms_;
                } else {
                    if (stamp == 0) stamp = tick_ms();
                    round_ms_ = stamp;
                    round_stamped_.store(true, std::memory_order_relaxed);
                }
            }
            const uint32_t limit = max_size.load(std::memory_order_relaxed);
            if (limit != 0 && items_.size() + burst_size_ > limit) drop_oldest_locked(limit, dropped);
            items_.push_back(std::move(item));
            perf_.stamp_back_locked(stamp);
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
        // The rest of a burst in hand goes unseen too; the consumer drops it.
        if (burst_size_ != 0) burst_next_.store(burst_size_, std::memory_order_relaxed);
        ++clears_;
        round_stamped_.store(false, std::memory_order_relaxed);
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

    // The clock reading with which the consumer took the burst it is handing
    // over, or did last.
    uint64_t last_pop_ms() const { return perf_.last_pop_ms(); }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size() + burst_left_locked();
    }
    // Wake-up bytes waiting on the pair: at most one in normal operation.
    size_t unread_wakeups() const { return fd_.unread(); }

    // 0: unbounded. The owner sets it before producers push.
    std::atomic<uint32_t> max_size{0};

private:
    static void on_event(evutil_socket_t, short, void* arg) { static_cast<async_queue*>(arg)->consume(); }

    // Loop thread. Each round takes every waiting item under one lock, then
    // reads the clock and hands them over without the lock; items pushed
    // meanwhile make the next round. Producers dropping the oldest (max_size)
    // and clear() reach the burst in hand by claiming its next index.
    void consume() {
        fd_.drain();
        uint32_t delay_sum = 0;
        uint32_t delay_count = 0;
        int32_t delay_max = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (burst_size_ != 0) {
                    // A clear() during the burst reset the figures it had gathered.
                    if (clears_ == burst_clears_) perf_.settle_locked(delay_sum, delay_count, delay_max);
                    burst_size_ = 0;
                    delay_sum = delay_count = 0;
                    delay_max = 0;
                }
                if (items_.empty()) {
                    wake_due_ = false;
                    return;
                }
                burst_.swap(items_);
                round_stamped_.store(false, std::memory_order_relaxed);
                perf_.take_all_locked(burst_runs_);
                burst_size_ = burst_.size();
                burst_next_.store(0, std::memory_order_relaxed);
                burst_clears_ = clears_;
            }
            // Read after the take, outside the lock: every stamp taken was
            // read before its push took the lock, so none is later.
            const uint64_t now_ms = tick_ms();
            perf_.set_last_pop_ms(now_ms);
            const uint32_t now = static_cast<uint32_t>(now_ms);
            // The stamp run holding index i: claimed indices only grow.
            size_t run = 0;
            size_t run_end = 0;
            uint32_t delay = 0;
            for (size_t i; (i = burst_next_.fetch_add(1, std::memory_order_relaxed)) < burst_size_;) {
                while (i >= run_end) {
                    const perf_counter::stamp_run& r = burst_runs_[run++];
                    run_end += r.count;
                    delay = now - static_cast<uint32_t>(r.stamp);
                }
                delay_sum += delay;
                delay_count += 1;
                if (static_cast<int32_t>(delay) > delay_max) delay_max = static_cast<int32_t>(delay);
                Item item = std::move(burst_[i]);  // destroyed before the next, as it was handed over
                if (consumer_) consumer_(item);
            }
            // Moved-from and dropped items alike, without the lock.
            burst_.clear();
            burst_runs_.clear();
        }
    }

    // Items of the burst in hand not yet handed over or dropped.
    size_t burst_left_locked() const {
        const size_t next = burst_next_.load(std::memory_order_relaxed);
        return next < burst_size_ ? burst_size_ - next : 0;
    }

    // Over max_size: the oldest waiting item goes, the burst's next while
    // one is in hand.
    void drop_oldest_locked(uint32_t limit, Item& dropped) {
        const size_t left = burst_left_locked();
        if (items_.size() + left <= limit) return;
        // The consumer may claim the burst's last items meanwhile; then the
        // oldest is in items_.
        if (left != 0 && burst_next_.fetch_add(1, std::memory_order_relaxed) < burst_size_) {
            perf_.drop_held_locked();
            return;
        }
        if (items_.size() <= limit) return;
        dropped = std::move(items_.front());
        items_.pop_front();
        perf_.discard_oldest_locked();
    }

    event_fd fd_;
    event* read_event_ = nullptr;
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    bool wake_due_ = false;  // under mutex_: a wake-up is written and the consumer has not yet found the queue empty
    consumer_type consumer_;
    perf_counter perf_;
    // The burst in hand: loop thread only, but for burst_size_ (written by
    // the loop thread under mutex_, read under it elsewhere) and
    // burst_next_, the next index to hand over or drop.
    std::deque<Item> burst_;
    perf_counter::stamp_runs burst_runs_;
    size_t burst_size_ = 0;
    alignas(64) std::atomic<size_t> burst_next_{0};  // written per item: its own line
    // The clock reading of the first item pushed since the last take; the
    // flag is written under mutex_ and read without it as a hint. Every push
    // reads both under the lock: away from burst_next_.
    alignas(64) std::atomic<bool> round_stamped_{false};
    uint64_t round_ms_ = 0;
    uint32_t clears_ = 0;        // under mutex_
    uint32_t burst_clears_ = 0;  // clears_ when the burst was taken
};

using job = std::function<void()>;
using job_queue = async_queue<job>;

}  // namespace orvex::commons
