/*
 * Checks the timers, priorities and sends of an event_engine that runs on a libevent base. The
 * timer fixture replaces the clock, so a test moves time by exact steps and runs one non-blocking
 * pass of the loop after each. The remaining tests need no such control: one waits on the real
 * clock, and the others look at return values and at libevent's own state without running the
 * loop.
 */
#include "event_engine.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "clock.h"

using namespace orvex::commons;

namespace {

// Time moves only when a test advances it; pump runs what became active.
class CommonsTimerTest : public ::testing::Test {
protected:
    void pump() { event_base_loop(engine.base(), EVLOOP_NONBLOCK); }
    // The whole step is taken before the loop runs, so timers see the final time and none of the
    // moments between.
    void advance(uint64_t ms) {
        clock.advance(ms);
        pump();
    }

    // The order of these members matters: the clock must exist before it is installed, and the
    // engine is made last and destroyed first, so it lives entirely under the manual clock.
    manual_clock clock;
    scoped_clock_source installed{clock};
    event_engine engine;
};

TEST_F(CommonsTimerTest, RepeatingTimerFiresEveryIntervalFromCreation) {
    int fired = 0;
    auto t = engine.create_timer([&] { ++fired; }, 1500, true);
    advance(1499);
    EXPECT_EQ(fired, 0);
    advance(1);
    EXPECT_EQ(fired, 1);
    advance(1499);
    EXPECT_EQ(fired, 1);
    advance(1);
    EXPECT_EQ(fired, 2);
    // A loop that fell behind fires once and counts the next period from now.
    advance(10'000);
    EXPECT_EQ(fired, 3);
    // The clock now stands 13000 ms after creation, so the period counted from there ends at
    // 14500, exactly where this step lands.
    advance(1500);
    EXPECT_EQ(fired, 4);
    t.reset();
    advance(10'000);
    EXPECT_EQ(fired, 4);
}

TEST_F(CommonsTimerTest, OneShotTimerWaitsForSchedule) {
    int fired = 0;
    auto t = engine.create_timer([&] { ++fired; }, 1500, false);
    advance(5000);
    EXPECT_EQ(fired, 0);
    // The delay given here counts, not the 1500 given at creation: the timer is due at 5200 ms, so
    // 199 ms more is still too early.
    t->schedule(200);
    advance(199);
    EXPECT_EQ(fired, 0);
    advance(1);
    EXPECT_EQ(fired, 1);
    advance(5000);
    EXPECT_EQ(fired, 1);
    // Once per schedule; a cancelled schedule never fires.
    t->schedule(100);
    t->cancel();
    advance(1000);
    EXPECT_EQ(fired, 1);
    t->schedule(100);
    advance(100);
    EXPECT_EQ(fired, 2);
}

TEST_F(CommonsTimerTest, TimerDestroyedInItsOwnCallbackIsNeverCalledAgain) {
    int self_fired = 0;
    int other_fired = 0;
    std::unique_ptr<timer> self;
    // The lambda holds the sole reference to guard, so reading 7 after the reset shows that the
    // callback outlives the timer object it belonged to.
    self = engine.create_timer(
        [&, guard = std::make_shared<int>(7)] {
            ++self_fired;
            self.reset();
            // The callback's captures stay valid until it returns.
            EXPECT_EQ(*guard, 7);
            ++self_fired;
        },
        100, true);
    // Due in the same pass as the timer that destroys itself, to show that its neighbour keeps
    // firing, once for each of the three steps.
    auto other = engine.create_timer([&] { ++other_fired; }, 100, true);
    advance(100);
    // Both increments come from a single call, one before and one after the reset.
    EXPECT_EQ(self_fired, 2);
    EXPECT_EQ(self, nullptr);
    advance(100);
    advance(100);
    EXPECT_EQ(self_fired, 2);
    EXPECT_EQ(other_fired, 3);
}

TEST_F(CommonsTimerTest, DueTimersRunInDueOrder) {
    std::string order;
    // The later timer is created first, so running in creation order would give the wrong string.
    // One step of 300 ms makes both due in the same pass.
    auto late = engine.create_timer([&] { order += "late "; }, 300, true);
    auto early = engine.create_timer([&] { order += "early "; }, 200, true);
    advance(300);
    EXPECT_EQ(order, "early late ");
}

TEST(CommonsEventEngineTest, RealClockTimerEndsTheLoop) {
    event_engine engine;
    int fired = 0;
    auto t = engine.create_timer([&] { ++fired; }, 0, false);
    t->schedule(1);
    // The loop returns (1: nothing left to watch) once the timer has fired.
    EXPECT_EQ(engine.run(), 1);
    EXPECT_EQ(fired, 1);
}

TEST(CommonsEventEngineTest, PrioritiesOnlyAboveOne) {
    for (int n : {0, 1}) {
        event_engine engine;
        engine.set_priorities(n);
        EXPECT_EQ(event_base_get_npriorities(engine.base()), 1) << n;
    }
    event_engine engine;
    engine.set_priorities(4);
    EXPECT_EQ(event_base_get_npriorities(engine.base()), 4);
}

TEST(CommonsEventEngineTest, SendsWithoutConnectionFail) {
    event_engine engine;
    packet p(1, 2);
    EXPECT_EQ(engine.send_buffer(nullptr, "x", 1), kSendFailed);
    EXPECT_EQ(engine.send_packet(nullptr, p), kSendFailed);
    engine.close_connection(nullptr);  // ignored
    EXPECT_EQ(engine.connect(ip::sockaddr_t(), nullptr), nullptr);  // no family: nothing to start
}

TEST(CommonsEventEngineTest, RefusedWritesGiveSendFailed) {
    event_engine engine;
    evutil_socket_t pair[2];
    ASSERT_EQ(evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The bufferevent owns pair[0] from here and closes it when freed, which leaves pair[1] for
    // the test to close.
    bufferevent* connection = bufferevent_socket_new(engine.base(), pair[0], BEV_OPT_CLOSE_ON_FREE);
    packet p(1, 2);
    EXPECT_EQ(engine.send_buffer(connection, "abc", 3), 3);
    EXPECT_EQ(engine.send_packet(connection, p), 6);
    // The loop has not run, so nothing has been written to the socket: the 3 raw bytes and the 6
    // of the packet are all still queued.
    EXPECT_EQ(evbuffer_get_length(bufferevent_get_output(connection)), 9u);
    // The 0 freezes the end of the buffer, where data is appended, so adding fails although the
    // socket itself is still sound.
    evbuffer_freeze(bufferevent_get_output(connection), 0);  // the output refuses data
    EXPECT_EQ(engine.send_buffer(connection, "abc", 3), kSendFailed);
    EXPECT_EQ(engine.send_packet(connection, p), kSendFailed);
    engine.close_connection(connection);
    evutil_closesocket(pair[1]);
}

}  // namespace
