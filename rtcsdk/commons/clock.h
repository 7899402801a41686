#pragma once
// The one place through which the SDK reads time. Production code reads the
// system clocks; a test installs a manual_clock and moves time by hand, so
// time-outs of seconds are tested without sleeping.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace orvex::commons {

class clock_source {
public:
    virtual ~clock_source() = default;
    // Milliseconds of a monotonic clock with an arbitrary zero.
    virtual uint64_t monotonic_ms() const = 0;
    // Wall-clock milliseconds since 1970-01-01 UTC.
    virtual uint64_t wall_ms() const = 0;
};

// The clocks of the system (CLOCK_MONOTONIC and the time of day).
class system_clock final : public clock_source {
public:
    uint64_t monotonic_ms() const override;
    uint64_t wall_ms() const override;
    static system_clock& instance();
};

// Time that moves only when told. Any thread may read or advance it; the
// listeners run on the advancing thread, after the time moved, outside the
// clock's lock, so a listener may read the clock or remove itself.
class manual_clock final : public clock_source {
public:
    using listener_id = uint64_t;
    static constexpr uint64_t kDefaultMonotonicMs = 1'000'000;
    static constexpr uint64_t kDefaultWallMs = 1'700'000'000'000;

    explicit manual_clock(uint64_t monotonic_ms = kDefaultMonotonicMs, uint64_t wall_ms = kDefaultWallMs);

    uint64_t monotonic_ms() const override { return monotonic_.load(); }
    uint64_t wall_ms() const override { return wall_.load(); }

    // Moves both clocks forward, then tells every listener.
    void advance(uint64_t ms);
    // Sets the wall clock alone (the monotonic one never goes back).
    void set_wall_ms(uint64_t ms) { wall_.store(ms); }

    // Timer layers hook here to run what became due.
    listener_id add_listener(std::function<void()> listener);
    void remove_listener(listener_id id);

private:
    std::atomic<uint64_t> monotonic_;
    std::atomic<uint64_t> wall_;
    std::mutex mutex_;
    listener_id next_id_ = 1;
    std::map<listener_id, std::function<void()>> listeners_;
};

// Installs the clock every SDK reading goes through; null restores the
// system clock. The source must outlive its installation.
void set_clock_source(clock_source* source);
clock_source& current_clock();

// Installs a clock for the lifetime of the object and restores the previous one.
class scoped_clock_source {
public:
    explicit scoped_clock_source(clock_source& source);
    ~scoped_clock_source();
    scoped_clock_source(const scoped_clock_source&) = delete;
    scoped_clock_source& operator=(const scoped_clock_source&) = delete;

private:
    clock_source* previous_;
};

// The SDK clock: monotonic milliseconds for every time-out, delay and statistic.
uint64_t tick_ms();
// Wall-clock milliseconds and seconds since 1970-01-01 UTC.
uint64_t system_time_ms();
uint64_t system_time_s();

}  // namespace orvex::commons
