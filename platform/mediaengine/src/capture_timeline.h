// Capture times of a record stream's reads, in microseconds on the monotonic
// clock. Each read comes with an estimate of its first sample's time: now
// minus what is readable, late by the delivery's delay, never early. The
// stream's own sample count carries the time from read to read; an earlier
// estimate draws it back, a later one moves it only past a lost stretch.
// A stretch the stream lost shows in every read after it, while a delivery
// held up on a busy machine shows only in the reads of its burst: the time
// moves on once a gap has held for kConfirmUs, and only by the least of it,
// so a held-up burst never stamps later blocks ahead of the clock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace media {

class CaptureTimeline {
public:
    // Beyond this the count is no longer trusted for time (a lost stretch).
    static constexpr int64_t kRetimeUs = 40000;
    // Blocks stay at least this far apart while the time is drawn back, so
    // they keep their order; a time late by hundreds of milliseconds (a slow
    // first delivery) is undone within a few dozen blocks instead of
    // running ahead of the clock for seconds.
    static constexpr int64_t kMinStepUs = 5000;
    // How long a gap past kRetimeUs must hold before the time moves on.
    static constexpr int64_t kConfirmUs = 80000;

    CaptureTimeline(int rate, size_t blockSamples) : rate_(rate), block_(blockSamples) {}

    // The time of the first of `samples` samples just read, `pending` samples
    // of an unfinished block before them.
    int64_t place(int64_t estimate, size_t samples, size_t pending) {
        // Where in this read the first block it begins starts.
        const size_t offset = pending == 0 ? 0 : block_ - std::min(pending, block_);
        int64_t first = next_;
        if (!known_) {
            first = estimate;
        } else if (estimate - next_ > kRetimeUs) {
            const int64_t gap = estimate - next_;
            if (!gapSeen_) {
                gapSeen_ = true;
                gapSinceUs_ = estimate;
                leastGapUs_ = gap;
            }
            leastGapUs_ = std::min(leastGapUs_, gap);
            if (estimate - gapSinceUs_ >= kConfirmUs) {
                first = next_ + leastGapUs_;
                gapSeen_ = false;
            }
        } else {
            gapSeen_ = false;
            if (estimate < next_) {
                // That block stays kMinStepUs after the one before it.
                const int64_t floor = lastBlockUs_ + kMinStepUs - toUs(offset);
                first = std::max(estimate, std::min(floor, next_));
            }
        }
        if (offset < samples) {
            lastBlockUs_ = first + toUs(offset + (samples - 1 - offset) / block_ * block_);
        } else if (!known_) {
            lastBlockUs_ = first;
        }
        known_ = true;
        next_ = first + toUs(samples);
        return first;
    }

    // A new stream: its first read sets the time afresh.
    void reset() {
        known_ = false;
        gapSeen_ = false;
    }

private:
    int64_t toUs(size_t samples) const { return static_cast<int64_t>(samples) * 1000000 / rate_; }

    int rate_;
    size_t block_;
    bool known_ = false;
    int64_t next_ = 0;         // the time of the next sample to be read
    int64_t lastBlockUs_ = 0;  // the start of the last block begun
    bool gapSeen_ = false;     // reads have come later than the count by over kRetimeUs
    int64_t gapSinceUs_ = 0;   // the estimate of the first of them
    int64_t leastGapUs_ = 0;   // the least they were later by
};

}  // namespace media
