#pragma once

#include <algorithm>
#include <cstdint>

namespace tandema {

// Time stamps of the sound a connection sends, in nanoseconds of its
// pipeline's running time. They follow the sample count, so blocks a loaded
// machine delivers in bursts still play evenly at the far end, and go
// forward to the blocks' capture times when the count falls behind them by
// more than kStrayNs (a long stretch the device lost).
// The far jitter buffer takes a stamp later than its capture for a slower
// network and plays everything after it that much later: so a stall's
// backlog keeps the times it was captured at (put at the time it was sent,
// it set the rest of the call 100 ms and more behind at the far ear), and
// what the far side could only play late is not sent.
class SendStamps {
public:
    // Captured longer ago than this, a block is dropped.
    static constexpr int64_t kStaleNs = 200'000'000;
    static constexpr int64_t kStrayNs = 200'000'000;
    // How far the count may run past the push time: a block's capture time
    // may itself be late by its delivery's delay.
    static constexpr int64_t kAheadNs = 20'000'000;

    // The stamp of a block lasting `durationNs`, pushed `nowNs` into the
    // running time and captured `ageNs` before (negative: unknown, a block
    // made as it is pushed), or -1 when it is not to be sent.
    int64_t next(int64_t nowNs, int64_t durationNs, int64_t ageNs) {
        const bool known = ageNs >= 0;
        const int64_t at = std::max<int64_t>(0, known ? nowNs - ageNs : nowNs);
        if (next_ < 0 || next_ + kStrayNs < at || (!known && next_ > at + kStrayNs)) next_ = at;
        // Captured sound counted past the time it is sent: the blocks before
        // were older than their capture times said (a stall's backlog read at
        // once, timed as it was read while the sound server still held most
        // of it). Sent, it would put the rest of the call that much later at
        // the far ear; it is dropped, its time with it, until the count is
        // back with the clock.
        if (known && next_ > nowNs + kAheadNs) return -1;
        const int64_t stamp = next_;
        next_ += durationNs;  // a stale block's time passes all the same
        return known && ageNs > kStaleNs ? -1 : stamp;
    }

private:
    int64_t next_ = -1;
};

}  // namespace tandema
