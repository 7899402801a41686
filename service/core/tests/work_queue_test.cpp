/*
 * Exercises WorkQueue with real threads: order, delays, removal, synchronous runs, destruction and
 * idle reports. Items write their name into a Journal when their body has ended and raise its
 * counter when they are deleted, so a test can tell a run item from a merely deleted one. A Gate
 * holds the worker inside one item while the test arranges the queue, and waitFor polls for
 * results that another thread brings about. Journals and gates are declared before the queue,
 * because the queue may still touch items while it is being destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "work_queue.h"

namespace {

using namespace std::chrono_literals;

// Records its run and its deletion; the counters outlive the item.
struct Journal {
    // Guards runs; the deletion counter is atomic and is read without it.
    std::mutex mutex;
    std::vector<std::string> runs;
    std::atomic<int> deleted{0};
    void add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(name);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }
};

// Tests create items with new and hand them over without deleting them, so the journal's counter
// shows when the queue has done so.
class Item : public WorkItem {
public:
    Item(Journal& journal, std::string name, std::function<void()> body = {})
        : journal_(journal), name_(std::move(name)), body_(std::move(body)) {}
    ~Item() override { ++journal_.deleted; }
    void run() override {
        // The name is added after the body, so an item still held at a gate does not appear in
        // runs yet.
        if (body_) body_();
        journal_.add(name_);
    }

private:
    Journal& journal_;
    std::string name_;
    std::function<void()> body_;
};

// A gate the test opens to let a blocking item finish.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false, entered = false;
    // Both flags stay set once raised, so it does not matter whether the worker or the test
    // arrives first. The wait releases the mutex, which lets the other two methods in.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    // Once this returns the worker is busy inside the item, so what is queued next cannot start
    // before release.
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// The limit only ends a failing test; it is generous for a loaded machine.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds whatever the
    // limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WorkQueueTest, NewQueueIsIdle) {
    WorkQueue queue;
    EXPECT_TRUE(waitFor([&] { return queue.isIdle(); }));
    EXPECT_EQ(0, queue.getHasRunItemCount());
    EXPECT_TRUE(queue.isWorkItemListEmpty());
}

TEST(WorkQueueTest, BurstRunsInOrder) {
    Journal journal;
    WorkQueue queue;
    for (const char* name : {"a", "b", "c"}) queue.asyncRun(new Item(journal, name));
    ASSERT_TRUE(waitFor([&] { return queue.getHasRunItemCount() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), journal.snapshot());
    // Read without waiting, so this relies on an item being deleted before it is counted as run.
    EXPECT_EQ(3, journal.deleted.load());
}

TEST(WorkQueueTest, EarlierDueItemRunsFirstOnceWorkerIsFree) {
    Journal journal;
    Gate gate;
    WorkQueue queue;
    queue.asyncRun(new Item(journal, "busy", [&] { gate.enterAndWait(); }));
    gate.waitEntered();
    // "late" is queued first but due 120 ms after "early". With the worker held, both are in the
    // queue when it chooses, so the due time decides and not the order of the calls.
    queue.asyncDelayRun(new Item(journal, "late"), 150);
    queue.asyncDelayRun(new Item(journal, "early"), 30);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return queue.getHasRunItemCount() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"busy", "early", "late"}), journal.snapshot());
}

TEST(WorkQueueTest, TakenDelayedItemHoldsTheQueue) {
    Journal journal;
    WorkQueue queue;
    // Taken before A is queued, so A's due time lies at least 200 ms after it.
    const auto start = std::chrono::steady_clock::now();
    queue.asyncDelayRun(new Item(journal, "A"), 200);
    // The worker has taken A and waits for its due time.
    ASSERT_TRUE(waitFor([&] { return queue.isWorkItemListEmpty(); }));
    std::chrono::steady_clock::time_point bRan;
    queue.asyncRun(new Item(journal, "B", [&] { bRan = std::chrono::steady_clock::now(); }));
    ASSERT_TRUE(waitFor([&] { return queue.getHasRunItemCount() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), journal.snapshot());
    // B is due at once but has to wait behind A, which the worker has already taken. 190 instead
    // of 200 leaves 10 ms of tolerance.
    EXPECT_GE(bRan - start, 190ms);
}

TEST(WorkQueueTest, RemoveAllItemsWhileOneRuns) {
    Journal journal;
    Gate gate;
    WorkQueue queue;
    queue.asyncRun(new Item(journal, "running", [&] { gate.enterAndWait(); }));
    gate.waitEntered();
    queue.asyncRun(new Item(journal, "x"));
    queue.asyncRun(new Item(journal, "y"));
    queue.removeAllItems();
    // Checked without waiting: x and y must be gone when removeAllItems returns, while the running
    // item is left alone.
    EXPECT_EQ(2, journal.deleted.load());
    EXPECT_TRUE(queue.isWorkItemListEmpty());
    gate.release();
    ASSERT_TRUE(waitFor([&] { return queue.getHasRunItemCount() == 1; }));
    EXPECT_TRUE(waitFor([&] { return journal.deleted.load() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"running"}), journal.snapshot());
}

TEST(WorkQueueTest, SyncRunNeverOverlapsTheWorker) {
    Journal journal;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto body = [&] {
        // The counter passes 1 only when a body starts before another has ended; the sleep makes
        // such an overlap easier to hit.
        if (++inside > 1) overlap = true;
        std::this_thread::sleep_for(2ms);
        --inside;
    };
    WorkQueue queue;
    for (int i = 0; i < 20; ++i) queue.asyncRun(new Item(journal, "async", body));
    // These run while the worker may still be busy with the asynchronous items, which is where an
    // overlap could occur.
    for (int i = 0; i < 20; ++i) queue.syncRun(new Item(journal, "sync", body));
    ASSERT_TRUE(waitFor([&] { return queue.getHasRunItemCount() == 20; }));
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(40, journal.deleted.load());
    EXPECT_EQ(20, queue.getHasRunItemCount());  // syncRun does not count
}

TEST(WorkQueueTest, DestructionDeletesPendingItemsWithoutRunning) {
    Journal journal;
    Gate gate;
    // On the heap so that a second thread can destroy it while this one watches.
    auto* queue = new WorkQueue();
    queue->asyncRun(new Item(journal, "running", [&] { gate.enterAndWait(); }));
    gate.waitEntered();
    queue->asyncRun(new Item(journal, "x"));
    queue->asyncRun(new Item(journal, "y"));
    // The delete has to wait for the running item, and the gate opens further down. Called on this
    // thread, it would block forever.
    std::thread destroyer([&] { delete queue; });
    // The queued items go at once; the running one finishes before the end.
    ASSERT_TRUE(waitFor([&] { return journal.deleted.load() == 2; }));
    gate.release();
    destroyer.join();
    EXPECT_EQ((std::vector<std::string>{"running"}), journal.snapshot());
    EXPECT_EQ(3, journal.deleted.load());
}

TEST(WorkQueueTest, DestructionDoesNotWaitOutALongDelay) {
    Journal journal;
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner scope makes the queue's destructor run before the elapsed time is read.
        WorkQueue queue;
        queue.asyncDelayRun(new Item(journal, "never1"), 60000);
        // The worker has taken the first one; the second stays queued.
        ASSERT_TRUE(waitFor([&] { return queue.isWorkItemListEmpty(); }));
        queue.asyncDelayRun(new Item(journal, "never2"), 60000);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the 60 s delay
    EXPECT_TRUE(journal.snapshot().empty());
    EXPECT_EQ(2, journal.deleted.load());
}

TEST(WorkQueueTest, IdleListenerIsToldAboutWaits) {
    struct Listener : WorkQueue::WorkQueueIdleListener {
        // Atomic because the test thread reads the counters while the queue may be calling the
        // listener.
        std::atomic<int> idle{0}, busy{0};
        void onQueueIdle() override { ++idle; }
        void onQueueBusy() override { ++busy; }
    } listener;
    Journal journal;
    {
        WorkQueue queue(&listener);
        ASSERT_TRUE(waitFor([&] { return listener.idle.load() >= 1; }));
        queue.asyncRun(new Item(journal, "a"));
        ASSERT_TRUE(waitFor([&] { return queue.getHasRunItemCount() == 1; }));
    }
    // A lower bound, since the number of waits the worker makes depends on timing.
    EXPECT_GE(listener.busy.load(), 1);
}

}  // namespace
