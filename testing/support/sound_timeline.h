#pragma once
// A PulseAudio source recorded from construction on, placed on the monotonic
// clock by the capture's own time stamps, so that two recordings (a mouth and
// an ear) compare in time. For tests and benchmarks; header-only, over the
// media engine's capture (`audio_capture`).
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio_capture.h"

namespace testsupport {

class SoundTimeline {
public:
    explicit SoundTimeline(const std::string& source)
        : capture_([this](const int16_t* samples, size_t count, int64_t timeUs) { add(samples, count, timeUs); }) {
        ok_ = capture_.start(source) && capture_.available();
    }
    bool ok() const { return ok_; }
    // Samples from `fromUs` to `toUs`; what was not recorded is 0.
    std::vector<int16_t> between(int64_t fromUs, int64_t toUs) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int16_t> out(static_cast<size_t>(std::max<int64_t>(0, (toUs - fromUs) * kRate / 1000000)));
        const int64_t first = (fromUs - firstUs_) * kRate / 1000000;
        for (size_t i = 0; i < out.size(); ++i) {
            const int64_t at = first + static_cast<int64_t>(i);
            if (firstUs_ >= 0 && at >= 0 && at < static_cast<int64_t>(samples_.size())) out[i] = samples_[at];
        }
        return out;
    }
    // True once samples up to `us` are in.
    bool reached(int64_t us) {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstUs_ >= 0 && firstUs_ + static_cast<int64_t>(samples_.size()) * 1000000 / kRate >= us;
    }

private:
    static constexpr int64_t kRate = media::kCaptureRate;

    void add(const int16_t* samples, size_t count, int64_t timeUs) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (firstUs_ < 0) firstUs_ = timeUs;
        samples_.insert(samples_.end(), samples, samples + count);
    }

    std::mutex mutex_;
    int64_t firstUs_ = -1;
    std::vector<int16_t> samples_;
    bool ok_ = false;
    media::AudioCapture capture_;  // last: its thread ends before the rest goes
};

}  // namespace testsupport
