#pragma once
// One output second from one second of each device: both resampled to the
// output format and mixed as (card + microphone) / 2.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "output_format.h"

struct SwrContext;

namespace sonrex {

class SecondMixer {
public:
    SecondMixer() = default;
    ~SecondMixer();
    SecondMixer(const SecondMixer&) = delete;
    SecondMixer& operator=(const SecondMixer&) = delete;

    // 0, or the processing thread's exit code: 255 microphone allocation,
    // 254 microphone set-up, 253 sound-card allocation, 252 sound-card set-up.
    int Init(const DeviceFormat& microphone, const DeviceFormat& soundCard, const OutputFormat& out);

    // Resamples one second of each device (rate frames of each) into the
    // output buffers; a failed conversion leaves that buffer silent.
    void Convert(const uint8_t* microphone, const uint8_t* soundCard, bool* microphoneOk, bool* soundCardOk);
    // Mixes into the sound-card buffer; stops at the first block of 1024
    // samples at which *stop is set (when given) and says so.
    bool Mix(const std::atomic<bool>* stop);
    // The mixed second: n bytes of interleaved 16-bit samples.
    const int16_t* mixed() const { return card_.data(); }
    size_t samples() const { return card_.size(); }
    void Clear();

private:
    DeviceFormat microphone_, soundCard_;
    OutputFormat out_;
    SwrContext* microphoneSwr_ = nullptr;
    SwrContext* soundCardSwr_ = nullptr;
    std::vector<int16_t> mic_, card_;
};

}  // namespace sonrex
