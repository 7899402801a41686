#include "async_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "system_helpers.h"

using namespace orvex::commons;

namespace {

// Holds the task's thread inside a job until opened.
class Gate {
public:
    job blocker() {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        };
    }
    void wait_entered() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Records jobs from the task's thread; the test reads after a barrier job.
struct Recorder {
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(s);
        added.notify_all();
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
    // Waits until count items were recorded; the limit only ends a failing test.
    bool wait_count(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return added.wait_for(lock, std::chrono::seconds(60), [&] { return items.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::string> items;
};

void drain(async_task& task) {
    std::promise<void> done;
    task.post([&] { done.set_value(); });
    done.get_future().wait();
}

TEST(CommonsAsyncTaskTest, RunsJobsInOrderOnItsNamedThread) {
    Recorder rec;
    async_task task("RtcVideoThread");
    for (const char* name : {"A", "B", "C"}) task.post([&rec, name] { rec.add(name + (":" + get_thread_name())); });
    drain(task);
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"A:RtcVideoThread", "B:RtcVideoThread", "C:RtcVideoThread"}));

    // An empty name leaves the thread unnamed; start on a running task changes nothing.
    async_task unnamed("", true);
    EXPECT_TRUE(unnamed.start());
    unnamed.post([&rec] { rec.add("[" + get_thread_name() + "]"); });
    drain(unnamed);
    EXPECT_EQ(rec.get().back(), "[]");
}

TEST(CommonsAsyncTaskTest, CapDropsTheOldestWaitingJob) {
    Recorder rec;
    Gate gate;
    async_task task("capped");
    task.post(gate.blocker());
    gate.wait_entered();
    for (int i = 0; i <= 1000; ++i) task.post([&rec, i] { rec.add(std::to_string(i)); });
    EXPECT_EQ(task.pending(), 1001u);
    task.post([&rec] { rec.add("newest"); });
    EXPECT_EQ(task.pending(), 1001u);
    gate.open();
    ASSERT_TRUE(rec.wait_count(1001u));
    const auto ran = rec.get();
    ASSERT_EQ(ran.size(), 1001u);
    EXPECT_EQ(ran.front(), "1");  // job 0 was dropped unrun
    EXPECT_EQ(ran.back(), "newest");
    perf_counter_data data;
    task.get_perf_counter(data);
    EXPECT_EQ(data.processed, 1 + 1 + 1001u);  // gate, dropped job, the rest
}

TEST(CommonsAsyncTaskTest, PostFrontGoesAheadOfWaitingJobs) {
    Recorder rec;
    Gate gate;
    async_task task("front");
    task.post(gate.blocker());
    gate.wait_entered();
    task.post([&] { rec.add("A"); });
    task.post([&] { rec.add("B"); });
    task.post_front([&] { rec.add("F"); });
    gate.open();
    drain(task);
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"F", "A", "B"}));
}

TEST(CommonsAsyncTaskTest, StopWithJoinWaitsForTheRunningJobAndDropsTheRest) {
    Recorder rec;
    Gate gate;
    async_task task("stopping");
    task.post([&, blocker = gate.blocker()] {
        blocker();
        rec.add("running job finished");
    });
    task.post([&] { rec.add("never"); });
    gate.wait_entered();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        task.stop(true);
        rec.add("stop returned");
        stopped = true;
    });
    // The stop has begun (the task reads as stopped) and now waits for the job.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (task.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(task.running());
    EXPECT_FALSE(stopped);
    gate.open();
    stopper.join();
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"running job finished", "stop returned"}));
    EXPECT_FALSE(task.running());
    EXPECT_EQ(task.pending(), 0u);

    // Started again, it runs new jobs.
    EXPECT_TRUE(task.start());
    task.post([&] { rec.add("after restart"); });
    drain(task);
    EXPECT_EQ(rec.get().back(), "after restart");
}

TEST(CommonsAsyncTaskTest, DetachedThreadFinishesWithoutItsSuccessor) {
    Recorder rec;
    Gate gate;
    auto task = std::make_unique<async_task>("detached");
    task->post([&, blocker = gate.blocker()] {
        blocker();
        rec.add("old job");
    });
    gate.wait_entered();
    task->stop(false);
    task->start();  // a new thread; the old one still runs its job
    task->post([&] { rec.add("new job"); });
    drain(*task);
    gate.open();
    task.reset();
    // The detached thread ends on its own; its job was not lost.
    ASSERT_TRUE(rec.wait_count(2));
    const auto ran = rec.get();
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "new job"), 1);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "old job"), 1);
}

TEST(CommonsAsyncTaskTest, DelayFiguresResetOnlyThroughGetPerfCounter) {
    manual_clock clock;
    scoped_clock_source installed(clock);
    Gate gate;
    async_task task("figures");
    task.post(gate.blocker());  // taken at once: 0 ms
    gate.wait_entered();
    task.post([] {});
    clock.advance(25);  // the waiting job will have waited 25 ms
    gate.open();
    drain(task);  // 0 ms
    perf_counter_data data;
    EXPECT_TRUE(task.get_perf_counter(data));
    EXPECT_EQ(data.pending, 0u);
    EXPECT_EQ(data.processed, 3u);
    EXPECT_EQ(data.average_delay, 25u / 3u);
    EXPECT_EQ(data.max_delay, 25u);
    EXPECT_TRUE(task.get_perf_counter(data));
    EXPECT_EQ(data.processed, 0u);
    EXPECT_EQ(data.average_delay, 0u);
    EXPECT_EQ(data.max_delay, 0u);

    // clear drops waiting jobs but not the figures of those already taken.
    Gate second;
    task.post(second.blocker());
    second.wait_entered();
    task.post([] { FAIL() << "cleared job ran"; });
    EXPECT_EQ(task.pending(), 1u);
    task.clear();
    EXPECT_EQ(task.pending(), 0u);
    second.open();
    drain(task);
    EXPECT_TRUE(task.get_perf_counter(data));
    EXPECT_EQ(data.processed, 2u);
}

}  // namespace
