/*
 * Answers the SDK's time readings from the installed clock, or straight from the system clocks
 * when none is installed. One atomic pointer holds that choice, so threads can read the time while
 * another switches the source. The manual clock moves its two counters first and then calls its
 * listeners, so a timer layer hooked there already sees the new time when it looks for what became
 * due.
 */
#include "clock.h"

#include <event2/util.h>
#include <sys/time.h>
#include <time.h>

#include <vector>

namespace orvex::commons {
namespace {

std::atomic<clock_source*> g_source{nullptr};

uint64_t read_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t read_wall_ms() {
    timeval tv{};
    evutil_gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

}  // namespace

uint64_t system_clock::monotonic_ms() const { return read_monotonic_ms(); }
uint64_t system_clock::wall_ms() const { return read_wall_ms(); }

system_clock& system_clock::instance() {
    static system_clock clock;
    return clock;
}

manual_clock::manual_clock(uint64_t monotonic_ms, uint64_t wall_ms) : monotonic_(monotonic_ms), wall_(wall_ms) {}

void manual_clock::advance(uint64_t ms) {
    monotonic_.fetch_add(ms);
    wall_.fetch_add(ms);
    // A listener added while this pass runs is not in the snapshot and first runs at the next
    // advance.
    std::vector<listener_id> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : listeners_) ids.push_back(entry.first);
    }
    // Look each listener up again so that one removed by an earlier listener is skipped.
    for (listener_id id : ids) {
        std::function<void()> listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = listeners_.find(id);
            if (it == listeners_.end()) continue;
            // The copy keeps the function alive during the call, even if the listener erases its
            // own map entry.
            listener = it->second;
        }
        listener();
    }
}

manual_clock::listener_id manual_clock::add_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_id id = next_id_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void manual_clock::remove_listener(listener_id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(id);
}

void set_clock_source(clock_source* source) { g_source.store(source); }

clock_source& current_clock() {
    clock_source* source = g_source.load();
    return source ? *source : system_clock::instance();
}

// The exchange reads the old pointer and installs the new one in one step. Nested scopes must end
// in reverse order, or an outer clock would be replaced while an inner scope still counts on its
// own.
scoped_clock_source::scoped_clock_source(clock_source& source) : previous_(g_source.exchange(&source)) {}

scoped_clock_source::~scoped_clock_source() { g_source.store(previous_); }

uint64_t tick_ms() {
    clock_source* source = g_source.load(std::memory_order_acquire);
    return source ? source->monotonic_ms() : read_monotonic_ms();
}

uint64_t system_time_ms() {
    clock_source* source = g_source.load(std::memory_order_acquire);
    return source ? source->wall_ms() : read_wall_ms();
}

uint64_t system_time_s() { return system_time_ms() / 1000u; }

}  // namespace orvex::commons
