#include "frame_watch.h"

#include <gtest/gtest.h>

#include <vector>

using browser_internal::FrameWatch;
using namespace std::chrono_literals;

TEST(FrameWatchTest, RestartsWithBackOffUntilAFrameOfTheExpectedSizeArrives) {
    FrameWatch w;
    const auto t0 = FrameWatch::Clock::time_point{} + 1h;
    EXPECT_EQ(w.Next(), FrameWatch::Clock::time_point::max());
    w.Expect("a", 320, 636, t0);
    EXPECT_TRUE(w.Due(t0 + 399ms).empty());
    EXPECT_EQ(w.Due(t0 + 400ms), std::vector<std::string>{"a"});
    EXPECT_EQ(w.Next(), t0 + 1200ms);  // then 0.8 s
    w.Frame("a", 320, 276, t0 + 500ms);  // a frame of the old size does not count
    EXPECT_EQ(w.Due(t0 + 1200ms), std::vector<std::string>{"a"});
    w.Frame("a", 320, 636, t0 + 1300ms);
    EXPECT_FALSE(w.Waiting("a"));
}

// Frames that stop are followed by one restart, a second after the last;
// the frame that restart brings asks for no other.
TEST(FrameWatchTest, APageThatStopsPaintingIsCapturedOnceMore) {
    FrameWatch w;
    const auto t0 = FrameWatch::Clock::time_point{} + 1h;
    w.Frame("a", 10, 10, t0);
    w.Frame("b", 10, 10, t0 + 100ms);
    w.Frame("a", 10, 10, t0 + 600ms);  // still painting: the restart moves on
    EXPECT_EQ(w.Next(), t0 + 1100ms);
    EXPECT_EQ(w.Due(t0 + 1100ms), std::vector<std::string>{"b"});
    EXPECT_EQ(w.Due(t0 + 1600ms), std::vector<std::string>{"a"});
    w.Frame("a", 10, 10, t0 + 1700ms);
    w.Frame("b", 10, 10, t0 + 1700ms);
    EXPECT_EQ(w.Next(), FrameWatch::Clock::time_point::max());
    w.Frame("a", 10, 10, t0 + 5s);  // the page changed again
    EXPECT_EQ(w.Due(t0 + 6s), std::vector<std::string>{"a"});
    // A page forgotten (hidden, closed) is restarted for nothing.
    w.Frame("b", 10, 10, t0 + 7s);
    w.Forget("b");
    EXPECT_TRUE(w.Due(t0 + 1h).empty());
    // A size wait and a settling restart due together restart the page once.
    w.Frame("c", 10, 10, t0 + 2h);
    w.Expect("c", 20, 20, t0 + 2h + 600ms);
    EXPECT_EQ(w.Due(t0 + 2h + 1s), std::vector<std::string>{"c"});
}

TEST(FrameWatchTest, GivesUpAfterItsRestartsAndANewSizeStartsAgain) {
    FrameWatch w;
    auto t = FrameWatch::Clock::time_point{} + 1h;
    w.Expect("a", 10, 10, t);
    w.Expect("b", 20, 20, t);
    w.Forget("b");
    int restarts = 0;
    std::vector<FrameWatch::Clock::duration> delays;
    while (w.Waiting("a")) {
        const auto last = t;
        t = w.Next();
        delays.push_back(t - last);
        restarts += static_cast<int>(w.Due(t).size());
        ASSERT_LE(restarts, FrameWatch::kMaxRestarts);
    }
    EXPECT_EQ(restarts, FrameWatch::kMaxRestarts);
    EXPECT_EQ(w.Next(), FrameWatch::Clock::time_point::max());
    // A machine that takes seconds to paint gets the seconds: the delays
    // double up to 12.8 s, and the watch ends after about 51 s.
    const std::vector<FrameWatch::Clock::duration> expected{400ms,   800ms,   1600ms,  3200ms,
                                                            6400ms,  12800ms, 12800ms, 12800ms};
    EXPECT_EQ(delays, expected);
    w.Expect("a", 10, 12, t);
    EXPECT_TRUE(w.Waiting("a"));
}
