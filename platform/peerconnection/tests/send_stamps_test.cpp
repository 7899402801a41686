#include "send_stamps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kBlock = 10 * kMs;

struct Block {
    int64_t pushed;    // running time when pushed
    int64_t captured;  // its capture time on the same time line; -1: unknown
};

// Blocks of 10 ms captured back to back from `from`, each pushed `delay`
// after its capture.
void Live(std::vector<Block>& out, int64_t from, int count, int64_t delay) {
    for (int i = 0; i < count; ++i) out.push_back({from + i * kBlock + delay, from + i * kBlock});
}

// The stamps are the far side's only word of when the sound was captured:
// the far jitter buffer plays a stamp later than its capture that much later,
// and everything after it too. So whatever the pushing thread's delays, a
// sent block keeps its capture time, and one the far side could only play
// late is not sent.
TEST(SendStamps, SentSoundKeepsItsCaptureTimes) {
    struct Case {
        const char* what;
        std::vector<Block> blocks;
        int dropped;
    };
    std::vector<Case> cases;
    {
        Case c{"pushed 15 ms after capture", {}, 0};
        Live(c.blocks, 1000 * kMs, 100, 15 * kMs);
        cases.push_back(c);
    }
    {
        // The pushing thread held up 300 ms: the backlog comes at once.
        Case c{"a stall's backlog", {}, 0};
        Live(c.blocks, 1000 * kMs, 50, 10 * kMs);
        const int64_t resumed = 1000 * kMs + 80 * kBlock;
        for (int i = 50; i < 80; ++i) c.blocks.push_back({resumed, 1000 * kMs + i * kBlock});
        Live(c.blocks, 1000 * kMs + 80 * kBlock, 50, 10 * kMs);
        c.dropped = 10;  // captured over 200 ms before it could be sent
        cases.push_back(c);
    }
    {
        // The device lost 300 ms: its capture times skip them, the count does not.
        Case c{"a stretch the device lost", {}, 0};
        Live(c.blocks, 1000 * kMs, 50, 10 * kMs);
        Live(c.blocks, 1000 * kMs + 80 * kBlock, 50, 10 * kMs);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        tandema::SendStamps stamps;
        int dropped = 0;
        for (const Block& b : c.blocks) {
            const int64_t stamp = stamps.next(b.pushed, kBlock, b.pushed - b.captured);
            if (stamp < 0) {
                ++dropped;
                continue;
            }
            EXPECT_EQ(b.captured, stamp) << c.what << ": the block captured at " << b.captured / kMs << " ms";
        }
        EXPECT_EQ(c.dropped, dropped) << c.what;
    }
}

// After a stall at the start of a capture stream its backlog comes at once,
// timed as it was read: the first block 24 ms before, the rest ahead of the
// clock. Counted on from the first, the stamps would run the backlog's length
// ahead of the clock and the far side would play the call that much later;
// the backlog is dropped instead, and the live sound after it goes out whole,
// on its capture times give or take the count's allowance.
TEST(SendStamps, ABacklogTimedAsItWasReadIsNotStampedAheadOfTheClock) {
    const int64_t resumed = 2000 * kMs;
    std::vector<Block> backlog, live;
    for (int i = 0; i < 30; ++i) backlog.push_back({resumed, resumed - 24 * kMs + i * 5 * kMs});
    Live(live, resumed, 50, 10 * kMs);
    tandema::SendStamps stamps;
    int sent = 0;
    for (const Block& b : backlog) {
        const int64_t stamp = stamps.next(b.pushed, kBlock, std::max<int64_t>(0, b.pushed - b.captured));
        if (stamp < 0) continue;
        ++sent;
        EXPECT_LE(stamp, b.pushed + tandema::SendStamps::kAheadNs);
    }
    EXPECT_LE(sent, 5) << "of the backlog's 30 blocks";
    for (const Block& b : live) {
        const int64_t stamp = stamps.next(b.pushed, kBlock, b.pushed - b.captured);
        ASSERT_GE(stamp, 0) << "the live block captured at " << b.captured / kMs << " ms";
        EXPECT_LE(stamp - b.captured, 30 * kMs) << "the live block captured at " << b.captured / kMs << " ms";
    }
}

// Sound made as it is pushed has no capture time: the count stamps it, and
// a count that strays over 200 ms from the push times is put back on them.
TEST(SendStamps, SoundOfUnknownCaptureFollowsItsCountThenThePushTimes) {
    tandema::SendStamps stamps;
    std::vector<int64_t> given;
    const int64_t pushed[] = {1000, 1000, 1001, 1030, 1100, 1500, 1600};  // ms
    for (int64_t at : pushed) given.push_back(stamps.next(at * kMs, kBlock, -1) / kMs);
    EXPECT_EQ((std::vector<int64_t>{1000, 1010, 1020, 1030, 1040, 1500, 1510}), given);
}

}  // namespace
