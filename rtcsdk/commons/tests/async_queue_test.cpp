/*
 * Exercises the queue that carries items from producers to a consumer callback run by a libevent
 * loop. The fixture's tests run the loop on the test thread under a manual clock, so delivery
 * order, drops, wake-up counts and delay figures come out exact. The tests named
 * CommonsAsyncQueueThreadTest give the loop a thread of its own and check what holds for every
 * interleaving: order per producer, totals, and that no wait runs out. CommonsPerfCounterTest
 * drives the delay bookkeeping directly, without a queue. What a loop thread writes is read after
 * joining it, under a mutex or through an atomic.
 */
#include "async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "event_engine.h"
#include "log_capture.h"
#include "system_helpers.h"

using namespace orvex::commons;

namespace {

// Members are built in the order declared and destroyed in reverse. The manual clock is in place
// before the engine and queue exist, seen exists before the consumer that fills it, and the queue
// goes before the event base it was given.
class CommonsAsyncQueueTest : public ::testing::Test {
protected:
    // Runs the events that are ready and returns instead of waiting for more, so a test decides
    // when items are handed over and an empty queue can't hang it.
    void pump() { event_base_loop(engine.base(), EVLOOP_NONBLOCK); }

    manual_clock clock;
    scoped_clock_source installed{clock};
    event_engine engine;
    std::vector<std::string> seen;
    async_queue<> queue{engine.base(), [this](std::string& item) { seen.push_back(item); }};
};

TEST_F(CommonsAsyncQueueTest, DeliversInPushOrderInOnePass) {
    EXPECT_TRUE(queue.push("A"));
    EXPECT_TRUE(queue.push("B"));
    EXPECT_TRUE(queue.push("C"));
    // push only queues the item; the consumer runs inside pump.
    EXPECT_TRUE(seen.empty());
    pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C"}));
    // A second pass finds nothing left; a repeated delivery would raise the count above 3.
    pump();
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(CommonsAsyncQueueTest, OneWakeUpPerBurstAndNoneLostAfterADrain) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.push(std::to_string(i)));
        // The first push of a burst writes the wake-up and the other 99 find it still unread. The
        // pass reads it, so the next round has to write a new one; if the queue still believed one
        // was outstanding, the next round would deliver nothing.
        EXPECT_EQ(queue.unread_wakeups(), 1u) << "round " << round;
        pump();
        EXPECT_EQ(seen.size(), size_t(100 * (round + 1)));
        EXPECT_EQ(queue.unread_wakeups(), 0u);
    }
}

TEST_F(CommonsAsyncQueueTest, PushFromAnotherThreadWhileDrainingIsDeliveredInThatPass) {
    // The consumer waits, mid-pass, for another thread's push to complete:
    // that push writes no wake-up and the pass still hands its item over.
    async_queue<> draining(engine.base(), [&](std::string& item) {
        seen.push_back(item);
        // Joining inside the consumer would deadlock if the queue held, during the call, a lock
        // that push needs. The lambda names draining before its initialisation is finished, which
        // works because it runs only from a later pump.
        if (item == "first") std::thread([&] { EXPECT_TRUE(draining.push("late")); }).join();
    });
    ASSERT_TRUE(draining.push("first"));
    pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "late"}));
    EXPECT_EQ(draining.unread_wakeups(), 0u);
    // Found empty: the next push wakes the loop again.
    ASSERT_TRUE(draining.push("after"));
    EXPECT_EQ(draining.unread_wakeups(), 1u);
    pump();
    EXPECT_EQ(seen.back(), "after");
}

TEST_F(CommonsAsyncQueueTest, MaxSizeKeepsTheNewest) {
    queue.max_size = 2;
    // The limit is tested before the new item is added, so max_size + 1 items can wait: C finds
    // two waiting and is added, D finds three, more than 2, and pushes A out. push returns true
    // even when it drops something.
    for (const char* item : {"A", "B", "C", "D"}) EXPECT_TRUE(queue.push(item));
    EXPECT_EQ(queue.size(), 3u);
    pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"B", "C", "D"}));
    perf_counter_data data;
    queue.get_perf_counter(data);
    EXPECT_EQ(data.processed, 3u);  // the dropped item is not counted
}

TEST_F(CommonsAsyncQueueTest, DelayStatistics) {
    perf_counter_data data;
    // Filled with junk so that the zeros below show that each field is written even when there is
    // nothing to report.
    data.pending = data.processed = data.average_delay = data.max_delay = 99;
    EXPECT_TRUE(queue.get_perf_counter(data));
    EXPECT_EQ(data.pending, 0u);
    EXPECT_EQ(data.processed, 0u);
    EXPECT_EQ(data.average_delay, 0u);
    EXPECT_EQ(data.max_delay, 0u);

    const uint64_t now = tick_ms();
    // Explicit stamps backdate the items. The clock does not move before the pass, so they have
    // waited 10 and 30 ms: an average of 40 / 2 = 20 and a maximum of 30.
    queue.push("ten", now - 10);
    queue.push("thirty", now - 30);
    pump();
    queue.push("waiting");  // stamped now: 0 means the clock
    clock.advance(5);

    // perf_counter::get reads without resetting.
    queue.perf().get(data);
    queue.perf().get(data);
    EXPECT_EQ(data.pending, 1u);
    EXPECT_EQ(data.processed, 2u);
    EXPECT_EQ(data.average_delay, 20u);
    EXPECT_EQ(data.max_delay, 30u);

    // Hands out the figures gathered so far and then resets them, so the call after it reads zero
    // processed. The pending count describes what waits now and survives the reset.
    EXPECT_TRUE(queue.get_perf_counter(data));
    EXPECT_EQ(data.processed, 2u);
    EXPECT_TRUE(queue.get_perf_counter(data));
    EXPECT_EQ(data.pending, 1u);
    EXPECT_EQ(data.processed, 0u);
    EXPECT_EQ(data.average_delay, 0u);
    EXPECT_EQ(data.max_delay, 0u);

    // The item pushed before the 5 ms step is handed over only now; its stamp outlived both
    // resets.
    pump();
    queue.get_perf_counter(data);
    EXPECT_EQ(data.max_delay, 5u);
    EXPECT_EQ(queue.last_pop_ms(), tick_ms());
}

TEST_F(CommonsAsyncQueueTest, ConsumerPushSeenInTheSamePass) {
    async_queue<> self_feeding(engine.base(), [&](std::string& item) {
        seen.push_back(item);
        // Pushes from the loop's own thread while the pass is running; the item must arrive
        // without a second pump.
        if (item == "first") self_feeding.push("second");
    });
    self_feeding.push("first");
    pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CommonsAsyncQueueTest, PushesFromAnotherThreadMidPassFollowTheWaitingItems) {
    // Items queued before the pass keep their place ahead of those pushed
    // while it hands them over.
    async_queue<> draining(engine.base(), [&](std::string& item) {
        seen.push_back(item);
        if (item == "A") {
            // The thread is joined before the callback returns, so X, Y and Z are queued while B
            // and C still wait. The expected order is therefore fixed and not a race.
            std::thread([&] {
                for (const char* late : {"X", "Y", "Z"}) EXPECT_TRUE(draining.push(late));
            }).join();
        }
    });
    for (const char* item : {"A", "B", "C"}) ASSERT_TRUE(draining.push(item));
    pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C", "X", "Y", "Z"}));
    EXPECT_EQ(draining.size(), 0u);
}

TEST_F(CommonsAsyncQueueTest, ClearAndOverflowMidPassReachItemsNotYetHandedOver) {
    // The consumer acts on its own queue while B and C still wait behind A.
    struct Case {
        const char* name;
        // 0 sets no limit; as a real limit it would lose A before the pass begins.
        uint32_t max_size;
        std::function<void(async_queue<>&)> on_a;
        std::vector<std::string> expected;
        // What size() tells the consumer at the end of A's callback, when A itself is no longer
        // counted.
        size_t size_after_a;
        // Clearing also resets the figures. A is counted before its callback runs, so the clear in
        // the first case wipes it and only D remains: 1 processed for two items delivered.
        uint32_t processed;
    };
    const std::vector<Case> cases = {
        {"clear drops the waiting, a later push still goes", 0,
         [](async_queue<>& q) {
             q.clear();
             EXPECT_EQ(q.size(), 0u);
             q.push("D");
         },
         {"A", "D"}, 1, 1},
        {"overflow drops the oldest waiting first", 2,
         [](async_queue<>& q) {
             // B and C wait here. D finds two waiting, not more than 2, and is added; E finds
             // three and drops B, then F drops C. D, E and F remain, hence the size of 3.
             for (const char* item : {"D", "E", "F"}) EXPECT_TRUE(q.push(item));
         },
         {"A", "D", "E", "F"}, 3, 4},
        {"within the limit nothing goes", 4,
         [](async_queue<>& q) { EXPECT_TRUE(q.push("D")); },
         {"A", "B", "C", "D"}, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        size_t size_after_a = 0;
        async_queue<> q(engine.base(), [&](std::string& item) {
            got.push_back(item);
            // Items pushed by on_a pass through here too and must not trigger it again.
            if (item != "A") return;
            c.on_a(q);
            size_after_a = q.size();
        });
        q.max_size = c.max_size;
        for (const char* item : {"A", "B", "C"}) ASSERT_TRUE(q.push(item));
        pump();
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(size_after_a, c.size_after_a);
        perf_counter_data data;
        q.get_perf_counter(data);
        EXPECT_EQ(data.pending, 0u);
        EXPECT_EQ(data.processed, c.processed);  // dropped and cleared items are not counted
    }
}

TEST_F(CommonsAsyncQueueTest, DelaysFollowEachItemsOwnStampThroughDrops) {
    // Items of one burst carrying different stamps, some dropped on
    // overflow: each item handed over counts its own stamp's delay, none of
    // a dropped item's.
    const uint64_t now = tick_ms();
    perf_counter_data data;
    {
        SCOPED_TRACE("dropped while waiting");
        async_queue<> q(engine.base(), [&](std::string& item) { seen.push_back(item); });
        q.max_size = 2;
        q.push("A", now - 30);
        q.push("B", now - 10);
        q.push("C");
        q.push("D");  // A goes
        pump();
        q.get_perf_counter(data);
        EXPECT_EQ(data.processed, 3u);
        EXPECT_EQ(data.average_delay, 3u);  // 10 + 0 + 0
        // A waited longest but was dropped; a stamp left behind by it would make this 30.
        EXPECT_EQ(data.max_delay, 10u);
    }
    {
        SCOPED_TRACE("dropped from the burst in hand");
        std::vector<std::string> got;
        async_queue<> q(engine.base(), [&](std::string& item) {
            got.push_back(item);
            if (item != "A") return;
            // Taking A leaves B and C. D and E bring the count to four, and F finds more than 3
            // waiting, so B goes.
            for (const char* late : {"D", "E", "F"}) q.push(late);  // F drops B
        });
        q.max_size = 3;
        q.push("A", now - 40);
        q.push("B", now - 30);
        q.push("C", now - 20);
        pump();
        EXPECT_EQ(got, (std::vector<std::string>{"A", "C", "D", "E", "F"}));
        q.get_perf_counter(data);
        EXPECT_EQ(data.pending, 0u);
        EXPECT_EQ(data.processed, 5u);
        // 60 ms over 5 items. Charging C with B's stamp would make it 70 and the average 14.
        EXPECT_EQ(data.average_delay, 12u);  // 40 + 20 + 0 + 0 + 0
        EXPECT_EQ(data.max_delay, 40u);
    }
}

TEST(CommonsPerfCounterTest, StampsTakenOldestFirstFromEitherEnd) {
    // Equal stamps share an entry; one put at the front or dropped must not
    // shift the stamps of its neighbours.
    std::mutex mutex;
    perf_counter perf(&mutex);
    // The calls ending in _locked are made with the constructor's mutex already held by the
    // caller.
    std::lock_guard<std::mutex> lock(mutex);
    perf.stamp_back_locked(10);
    perf.stamp_back_locked(10);
    perf.stamp_back_locked(20);
    // Each front stamp goes ahead of the rest, so the order becomes 5, 5, 10, 10, 20.
    perf.stamp_front_locked(5);
    perf.stamp_front_locked(5);
    perf_counter_data data;
    perf.read_locked(data);
    EXPECT_EQ(data.pending, 5u);
    perf.take_oldest_locked(30);  // 25
    // A discard lowers pending but adds nothing to the processed count or the delays.
    perf.discard_oldest_locked();  // the second 5
    perf.take_oldest_locked(30);  // 20
    perf.take_oldest_locked(31);  // 21
    perf.take_oldest_locked(31);  // 11
    // The processed count stays at 4, but 32 is still recorded as the last pop time.
    perf.take_oldest_locked(32);  // nothing waits
    perf.read_locked(data);
    EXPECT_EQ(data.pending, 0u);
    EXPECT_EQ(data.processed, 4u);
    EXPECT_EQ(data.average_delay, (25u + 20u + 21u + 11u) / 4u);
    EXPECT_EQ(data.max_delay, 25u);
    EXPECT_EQ(perf.last_pop_ms(), 32u);
}

TEST_F(CommonsAsyncQueueTest, EachRoundStampsFromAFreshReading) {
    queue.push("A");
    pump();
    clock.advance(7);
    // If A's clock reading were reused, B would show 7 + 3 = 10 ms instead of 3.
    queue.push("B");  // a new round: not the reading of A's
    clock.advance(3);
    pump();
    perf_counter_data data;
    queue.get_perf_counter(data);
    EXPECT_EQ(data.max_delay, 3u);

    queue.push("cleared");
    queue.clear();
    clock.advance(4);
    // A reading kept from the cleared push would charge C with 4 ms, although the clock has not
    // moved since C was pushed.
    queue.push("C");  // nor the reading of a cleared round
    pump();
    queue.get_perf_counter(data);
    EXPECT_EQ(data.processed, 1u);
    EXPECT_EQ(data.max_delay, 0u);
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(CommonsAsyncQueueTest, ClosedQueueRefusesAndClearDropsWithFigures) {
    queue.push("A", tick_ms() - 40);
    pump();
    queue.push("B");
    queue.push("C");
    // The figures are wiped along with the items: A's 40 ms, already counted, is gone from the
    // read below.
    queue.clear();
    perf_counter_data data;
    queue.perf().get(data);
    EXPECT_EQ(data.pending, 0u);
    EXPECT_EQ(data.processed, 0u);
    EXPECT_EQ(data.max_delay, 0u);

    LogCapture log;
    queue.close();
    EXPECT_FALSE(queue.push("D"));
    EXPECT_TRUE(log.contains(2, " You should not push an element after this queue was closed!"));
    // D was refused and B and C were cleared, so this pass adds nothing to A.
    pump();
    EXPECT_EQ(seen, (std::vector<std::string>{"A"}));
}

TEST_F(CommonsAsyncQueueTest, ProducersNeverBlockWhileTheLoopIsBusy) {
    // Far more items than the socket pair holds bytes: every push succeeds
    // and every item arrives.
    constexpr int kPushes = 5000;
    // The pushes run on the thread that later runs the loop, so a push that blocked on a full
    // socket would hang here with nobody to drain it.
    for (int i = 0; i < kPushes; ++i) ASSERT_TRUE(queue.push(std::to_string(i)));
    // The backlog may need more than one pass. Ten is the limit, so lost items fail the test
    // instead of looping forever.
    for (int i = 0; i < 10 && seen.size() < size_t(kPushes); ++i) pump();
    ASSERT_EQ(seen.size(), size_t(kPushes));
    EXPECT_EQ(seen.back(), std::to_string(kPushes - 1));
}

TEST_F(CommonsAsyncQueueTest, HigherPriorityQueueServedFirst) {
    event_engine prioritised;
    // Four levels are numbered 0 to 3, and libevent serves the lower number first.
    prioritised.set_priorities(4);
    std::vector<std::string> order;
    async_queue<> commands(prioritised.base(), [&](std::string& item) { order.push_back(item); });
    async_queue<> streams(prioritised.base(), [&](std::string& item) { order.push_back(item); });
    EXPECT_TRUE(commands.set_priority(0));
    EXPECT_TRUE(streams.set_priority(3));
    // Pushed before the command, so plain arrival order would give the opposite result.
    streams.push("stream");
    commands.push("command");
    event_base_loop(prioritised.base(), EVLOOP_NONBLOCK);
    EXPECT_EQ(order, (std::vector<std::string>{"command", "stream"}));
}

TEST(CommonsAsyncQueueThreadTest, LoopOnNamedThreadStoppedByQueuedCommand) {
    event_engine engine;
    std::string consumer_thread;
    std::vector<int> received;
    async_queue<> commands(engine.base(), [&](std::string& item) {
        consumer_thread = get_thread_name();
        if (item == "stop") engine.stop();
        else received.push_back(std::stoi(item));
    });
    std::thread loop([&] {
        set_thread_name("RtcEngineThread");
        engine.run();
    });
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) commands.push(std::to_string(p * kPerProducer + i));
        });
    }
    for (auto& t : producers) t.join();
    // Pushed after both producers are joined, so it stands behind their 1000 items and the stop
    // cuts none of them off.
    commands.push("stop");
    loop.join();
    EXPECT_EQ(consumer_thread, "RtcEngineThread");
    ASSERT_EQ(received.size(), size_t(2 * kPerProducer));
    // Each producer's items arrive in its own order.
    int last[2] = {-1, kPerProducer - 1};
    for (int v : received) {
        // The division recovers the producer: 0 to 499 gives 0, 500 to 999 gives 1. last starts
        // one below each producer's first value, so that value passes as well.
        int& previous = last[v / kPerProducer];
        EXPECT_GT(v, previous);
        previous = v;
    }
}

TEST(CommonsAsyncQueueThreadTest, PingPongNeverLosesAWakeUp) {
    // Each push lands just as the loop finishes the previous one, the moment
    // a wake-up can slip between the consumer's last look and its going to
    // sleep. A lost wake-up leaves an item waiting and the wait runs out.
    event_engine engine;
    std::mutex mutex;
    std::condition_variable changed;
    int consumed = 0;
    async_queue<> queue(engine.base(), [&](std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++consumed;
        changed.notify_all();
    });
    std::thread loop([&] { engine.run(); });
    constexpr int kProducers = 2;
    constexpr int kRounds = 2000;
    std::atomic<int> pushed{0};
    std::vector<std::thread> producers;
    std::atomic<bool> stuck{false};
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kRounds && !stuck; ++i) {
                const int target = ++pushed;
                queue.push("x");
                std::unique_lock<std::mutex> lock(mutex);
                // The condition is checked before sleeping, so an item consumed before this thread
                // got the lock is not missed. The 30 seconds only end a failing test, and stuck
                // makes the other producer leave too.
                if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return consumed >= target; })) stuck = true;
            }
        });
    }
    for (auto& t : producers) t.join();
    engine.stop();
    loop.join();
    EXPECT_FALSE(stuck);
    EXPECT_EQ(consumed, kProducers * kRounds);
}

TEST(CommonsAsyncQueueThreadTest, OverflowWhileTheLoopRunsDropsOnlyWhatItMust) {
    // Producers outrun a bounded queue whose loop hands items over as they
    // come: each producer's items arrive in order and none twice, every item
    // is released, and the figures count what arrived.
    event_engine engine;
    std::atomic<int> destroyed{0};
    struct counted {
        explicit counted(std::atomic<int>* c) : count(c) {}
        // Runs once per token, when the last shared_ptr to it goes, whether its job ran or was
        // dropped.
        ~counted() { count->fetch_add(1); }
        std::atomic<int>* count;
    };
    constexpr int kProducers = 2;
    constexpr int kPerProducer = 3000;
    std::vector<int> received;  // loop thread until joined
    job_queue jobs(engine.base(), [](job& j) { j(); });
    // Up to 17 jobs can wait, against 6000 pushed, so how many are dropped depends on the speed of
    // the loop.
    jobs.max_size = 16;
    std::thread loop([&] { engine.run(); });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                auto token = std::make_shared<counted>(&destroyed);
                const int value = p * kPerProducer + i;
                jobs.push([&received, token, value] { received.push_back(value); });
            }
        });
    }
    for (auto& t : producers) t.join();
    // The last push of all, so no later overflow can drop it; without it the loop would run on and
    // the join would not return.
    jobs.push([&] { engine.stop(); });
    loop.join();
    EXPECT_EQ(destroyed.load(), kProducers * kPerProducer);
    EXPECT_EQ(jobs.size(), 0u);
    int last[kProducers] = {-1, kPerProducer - 1};
    for (int v : received) {
        int& previous = last[v / kPerProducer];
        // Strictly greater, not exactly one more: dropped jobs leave gaps, while a repeat or a
        // swap fails.
        EXPECT_GT(v, previous);
        previous = v;
    }
    perf_counter_data data;
    jobs.get_perf_counter(data);
    EXPECT_EQ(data.pending, 0u);
    EXPECT_EQ(data.processed, received.size() + 1);  // and the stop
}

TEST(CommonsAsyncQueueThreadTest, JobsFromAnotherThreadAndStopFromOutside) {
    event_engine engine;
    int counter = 0;  // touched only by jobs, on the loop thread
    std::atomic<bool> done{false};
    job_queue jobs(engine.base(), [](job& j) { j(); });
    // Above the 201 jobs pushed, so none can be dropped.
    jobs.max_size = 1000;
    std::thread loop([&] { engine.run(); });
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i) jobs.push([&counter] { ++counter; });
        // Pushed last, so it runs after the 200 increments, and stopping once done is set loses
        // none of them.
        jobs.push([&] { done = true; });
    });
    producer.join();
    while (!done) std::this_thread::yield();
    engine.stop();  // from this thread: the loop returns
    loop.join();
    EXPECT_EQ(counter, 200);
}

}  // namespace
