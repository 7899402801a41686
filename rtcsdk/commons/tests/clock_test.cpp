/*
 * Checks the clock readings first against the real system clock, then with a manual clock
 * installed for one scope, where advancing it moves tick and wall time together and runs its
 * listeners.
 */
#include "clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace orvex::commons;

TEST(CommonsClockTest, SystemClocks) {
    const uint64_t a = tick_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t b = tick_ms();
    EXPECT_GE(b, a + 1);
    const uint64_t wall = system_time_ms();
    const uint64_t expected = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_LE(wall > expected ? wall - expected : expected - wall, 1000u);
    EXPECT_EQ(system_time_s(), system_time_ms() / 1000);
}

TEST(CommonsClockTest, ManualClockDrivesEveryReading) {
    manual_clock clock(5000, 1'600'000'000'123);
    {
        scoped_clock_source installed(clock);
        EXPECT_EQ(tick_ms(), 5000u);
        EXPECT_EQ(system_time_ms(), 1'600'000'000'123u);
        EXPECT_EQ(system_time_s(), 1'600'000'000u);

        std::vector<uint64_t> seen;
        // Declared before the lambda, which captures it by reference: the id is assigned once
        // add_listener returns and read later, when advance runs the listener.
        manual_clock::listener_id first = 0;
        first = clock.add_listener([&] {
            seen.push_back(tick_ms());
            clock.remove_listener(first);  // a listener may remove itself
        });
        clock.add_listener([&] { seen.push_back(system_time_ms()); });
        clock.advance(30'000);
        clock.advance(1);
        // The first advance gives 5000 + 30000 = 35000 ticks and adds 30 s to the wall time. The
        // second adds a wall entry but no tick entry, since the first listener has removed itself.
        EXPECT_EQ(seen, (std::vector<uint64_t>{35'000, 1'600'000'030'123, 1'600'000'030'124}));

        clock.set_wall_ms(42);
        EXPECT_EQ(system_time_ms(), 42u);
        EXPECT_EQ(tick_ms(), 35'001u);
    }
    // Uninstalled: back on the system clock.
    EXPECT_NE(tick_ms(), 35'001u);
    EXPECT_GT(system_time_ms(), 1'600'000'000'000u);
}
