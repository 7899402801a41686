#pragma once

#include <algorithm>
#include <cstdint>

namespace tandema {

// Time stamps of the sound a connection sends, in nanoseconds of its
// pipeline's running time. They follow the sample count, so blocks a loaded
// machine delivers in bursts still play evenly at the far end, and stay on
// the blocks' capture times: the far jitter buffer takes a stamp later than
// its capture for a slower network and plays everything after it that much
// later. So a stall's backlog keeps the times it was captured at (stamped
// afresh when sent, it put the rest of the call 100 ms and more behind at
// the far ear), and what the far side could only play late is not sent.
class SendStamps {
public:
    // Captured longer ago than this, a block is dropped.
    static constexpr int64_t kStaleNs = 200'000'000;
    // The count goes back to the capture time when they differ by more: the
    // capture's own times follow its device's clock and its lost stretches.
    static constexpr int64_t kCapturedStrayNs = 20'000'000;
    // A block of unknown capture time (one made when pushed) is put at the
    // time it is pushed when the count strays further from that.
    static constexpr int64_t kPushedStrayNs = 200'000'000;

    // The stamp of a block lasting `durationNs`, pushed `nowNs` into the
    // running time and captured `ageNs` before (negative: unknown), or -1
    // when it is not to be sent.
    int64_t next(int64_t nowNs, int64_t durationNs, int64_t ageNs) {
        const bool known = ageNs >= 0;
        const int64_t at = std::max<int64_t>(0, known ? nowNs - ageNs : nowNs);
        const int64_t stray = known ? kCapturedStrayNs : kPushedStrayNs;
        if (next_ < 0 || next_ + stray < at || next_ > at + stray) next_ = at;
        const int64_t stamp = next_;
        next_ += durationNs;  // a dropped block's time passes all the same
        return known && ageNs > kStaleNs ? -1 : stamp;
    }

private:
    int64_t next_ = -1;
};

}  // namespace tandema
