/*
 * Checks CPU accounting from text to figures: two parsers take tick counts out of /proc text, and
 * cpu_usage_between turns two snapshots into shares of the machine's time. Fixed strings and
 * numbers cover the parsing and the arithmetic; the last test reads the live machine before and
 * after a thread burns a known amount of CPU.
 */
#include "cpu_usage.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

using namespace orvex::commons;

namespace {

TEST(CpuUsage, ProcessStatTakesUserAndSystemTimeAfterTheCommandName) {
    // The two times are the 12th and 13th fields after the last closing parenthesis, so the first
    // row gives 150 + 25 = 175. Counting from the first closing parenthesis would shift the fields
    // of the second row. The number made of twenty nines does not fit in 64 bits and is refused.
    const struct {
        const char* text;
        bool ok;
        uint64_t ticks;
    } cases[] = {
        {"42 (LmClient) S 1 42 42 0 -1 4194560 900 0 0 0 150 25 0 0 20 0 9 0 100 0 0\n", true, 175},
        // A command name with spaces and parentheses of its own.
        {"7 (a) b (c)) R 1 7 7 0 -1 0 0 0 0 0 3 4 0 0\n", true, 7},
        {"7 (x) R 1 7 7 0 -1 0 0 0 0 0 3\n", false, 0},  // system time missing
        {"7 (x) R 1 7 7 0 -1 0 0 0 0 0 -3 4\n", false, 0},
        {"7 (x) R 1 7 7 0 -1 0 0 0 0 0 99999999999999999999 4\n", false, 0},
        {"7 x R 1 7 7 0 -1 0 0 0 0 0 3 4\n", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t ticks = 0;
        EXPECT_EQ(parse_process_stat(c.text, ticks), c.ok);
        if (c.ok) {
            EXPECT_EQ(ticks, c.ticks);
        }
    }
}

TEST(CpuUsage, SystemStatLeavesIdleAndIoWaitOutOfTheBusyTime) {
    // Total is the sum of the fields, and busy is that sum less the fourth and fifth: 1000 - 800 -
    // 40 = 160 in the first row.
    const struct {
        const char* text;
        bool ok;
        uint64_t busy, total;
    } cases[] = {
        {"cpu  100 5 50 800 40 3 2 0 0 0\ncpu0 1 2 3 4 5\n", true, 160, 1000},
        {"cpu 10 0 10 70 10\n", true, 20, 100},  // an older kernel's five fields
        {"cpu 10 0 10 70\n", false, 0, 0},
        {"cpu0 10 0 10 70 10\n", false, 0, 0},
        {"cpu 10 x 10 70 10\n", false, 0, 0},
        {"intr 5\ncpu 10 0 10 70 10\n", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t busy = 0, total = 0;
        EXPECT_EQ(parse_system_stat(c.text, busy, total), c.ok);
        if (c.ok) {
            EXPECT_EQ(busy, c.busy);
            EXPECT_EQ(total, c.total);
        }
    }
}

TEST(CpuUsage, SharesOfTheWholeMachineInHundredthsOfAPercent) {
    cpu_usage usage{1, 2};
    // Between the snapshots the machine's total grows by 1000, the process time by 50 and the busy
    // time by 600, so the shares are 50 * 10000 / 1000 = 500 and 600 * 10000 / 1000 = 6000.
    EXPECT_TRUE(cpu_usage_between({100, 1000, 4000}, {150, 1600, 5000}, usage));
    EXPECT_EQ(usage.app, 500u);
    EXPECT_EQ(usage.total, 6000u);
    // No time passed, or a counter went back: the figures stay.
    usage = {1, 2};
    // In turn: total unchanged, process time back from 100 to 90, busy time back from 1000 to 900.
    EXPECT_FALSE(cpu_usage_between({100, 1000, 4000}, {100, 1000, 4000}, usage));
    EXPECT_FALSE(cpu_usage_between({100, 1000, 4000}, {90, 1600, 5000}, usage));
    EXPECT_FALSE(cpu_usage_between({100, 1000, 4000}, {150, 900, 5000}, usage));
    EXPECT_EQ(usage.app, 1u);
    EXPECT_EQ(usage.total, 2u);
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST(CpuUsage, ABusyThreadRaisesTheApplicationShare) {
    cpu_times before, after;
    ASSERT_TRUE(read_cpu_times(before));
    EXPECT_GT(before.total, 0u);
    EXPECT_LE(before.busy, before.total);
    // Spins until it has had 300 ms of CPU, however long a loaded machine
    // takes to give them.
    std::atomic<uint64_t> spins{0};
    std::thread busy([&] {
        const double start = ThreadCpuSeconds();
        while (ThreadCpuSeconds() - start < 0.3) spins.fetch_add(1, std::memory_order_relaxed);
    });
    // Joined before the second snapshot, so the full 300 ms lie between the two.
    busy.join();
    ASSERT_TRUE(read_cpu_times(after));
    // 300 ms are 30 ticks at 100 per second; the kernel's accounting may
    // round a tick either way.
    const long perSecond = sysconf(_SC_CLK_TCK);
    EXPECT_GE(after.process - before.process, uint64_t(perSecond * 3 / 10 - 2));
    cpu_usage usage;
    ASSERT_TRUE(cpu_usage_between(before, after, usage));
    EXPECT_GT(usage.app, 0u);
    EXPECT_LE(usage.app, usage.total);
    EXPECT_GT(spins.load(), 0u);
}

}  // namespace
