// Echo cancellation and noise suppression by libwebrtc-audio-processing, fed
// 10 ms blocks through its int16 frames.
//
// Playout and capture run on their own threads and the capture often arrives
// in bursts, so the far end is not handed to the library as it comes. Each far
// block waits in a queue with the time it will be heard (the playout's own
// latency added), each near block carries the time it was captured, and a
// near block first lets the library analyse every far block heard by then. The
// echo the library must then find lags its reference only by what no device
// reports (the room, the converters): the canceller's filter covers tens of
// milliseconds of that, not the hundreds a playout buffer adds.
//
// Where the echo lags its reference by more than the filter covers (a
// device's unreported latency), the lag the envelopes show is reported to the
// library as the stream delay, which lines the far end up again. Where the
// microphone does not hear the far end at all (a headset), the canceller is
// given silence for it, so it cannot cut the near voice for looking like it.
//
// No gain control: the library's adaptive gain lifts what the canceller
// leaves of the echo (the far side heard itself back about 10 dB louder with
// it), and a voice too quiet is better than an echo.
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>

#include <time.h>

#include "audio_capture.h"
#include "echo_delay.h"

namespace media {
namespace {

// The echo's lag beyond the devices' own latencies, which both sides' times
// already hold.
constexpr int kDefaultStreamDelayMs = 0;
constexpr int64_t kBlockUs = 10000;
// Far blocks are analysed this much before they are heard: a capture time a
// little early must not leave the echo ahead of its reference.
constexpr int64_t kFarLeadUs = 10000;
// A far block this much older than the near block is past any echo.
constexpr int64_t kMaxFarLagUs = 300000;
// What is kept while nobody captures.
constexpr size_t kMaxQueuedFarBlocks = 100;
// Near blocks between estimates.
constexpr int kEstimateEveryBlocks = 50;

struct FarBlock {
    int64_t timeUs;
    std::array<int16_t, kCaptureBlockSamples> samples;
};

int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

double rms(const int16_t* samples) {
    double sum = 0;
    for (size_t i = 0; i < kCaptureBlockSamples; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / kCaptureBlockSamples);
}

}  // namespace

struct AudioProcessing::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    std::atomic<int> delayMs{kDefaultStreamDelayMs};

    std::mutex farMutex;
    std::deque<FarBlock> far;
    EchoDelayEstimator lag;  // under farMutex

    // Under nearMutex.
    int blocksToEstimate = kEstimateEveryBlocks;
    EchoDelayFollower follower;
    EchoCoupling coupling;

    std::mutex nearMutex;  // the library's calls, one thread at a time
    webrtc::AudioFrame frame;

    Impl() {
        webrtc::Config config;
        // A filter long enough for rooms. The pairing by time lines the far
        // end up with its echo already; the delay-agnostic estimator's own
        // realignments cost the canceller its echo on a loaded machine.
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        apm.reset(webrtc::AudioProcessing::Create(config));
        if (!apm) return;
        bool ok = apm->high_pass_filter()->Enable(true) == 0;
        ok = ok && apm->echo_cancellation()->enable_drift_compensation(false) == 0;
        ok = ok && apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) == 0;
        ok = ok && apm->echo_cancellation()->Enable(true) == 0;
        ok = ok && apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) == 0;
        ok = ok && apm->noise_suppression()->Enable(true) == 0;
        if (!ok) apm.reset();
    }

    // Moves the reported delay where the echo's lag has left what the
    // canceller covers. Under nearMutex.
    void followLag() {
        int estimate;
        EchoDelayEstimator::Levels levels;
        {
            std::lock_guard<std::mutex> lock(farMutex);
            estimate = lag.estimate();
            levels = lag.levels();
        }
        delayMs = follower.follow(estimate, delayMs.load());
        coupling.update(estimate, levels);
    }

    void load(const int16_t* samples) {
        frame.sample_rate_hz_ = kCaptureRate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = kCaptureBlockSamples;
        frame.interleaved_ = true;
        std::copy(samples, samples + kCaptureBlockSamples, frame.data_);
    }

    // The next far block heard by the time a near block was captured at
    // `timeUs`, if any.
    bool takeFar(int64_t timeUs, FarBlock& block) {
        std::lock_guard<std::mutex> lock(farMutex);
        while (!far.empty() && far.front().timeUs < timeUs - kMaxFarLagUs) far.pop_front();
        if (far.empty() || far.front().timeUs > timeUs + kFarLeadUs) return false;
        block = far.front();
        far.pop_front();
        return true;
    }
};

AudioProcessing::AudioProcessing() : impl_(std::make_unique<Impl>()) {}
AudioProcessing::~AudioProcessing() = default;

bool AudioProcessing::ok() const { return impl_->apm != nullptr; }

void AudioProcessing::analyzeFarEnd(const int16_t* samples, size_t count) {
    analyzeFarEnd(samples, count, monotonicMicros());
}

void AudioProcessing::analyzeFarEnd(const int16_t* samples, size_t count, int64_t playTimeUs) {
    if (!impl_->apm || samples == nullptr) return;
    std::lock_guard<std::mutex> lock(impl_->farMutex);
    for (size_t at = 0; at + kCaptureBlockSamples <= count; at += kCaptureBlockSamples) {
        FarBlock block;
        block.timeUs = playTimeUs + static_cast<int64_t>(at / kCaptureBlockSamples) * kBlockUs;
        std::copy(samples + at, samples + at + kCaptureBlockSamples, block.samples.begin());
        impl_->lag.addFar(block.timeUs, rms(samples + at));
        impl_->far.push_back(block);
    }
    while (impl_->far.size() > kMaxQueuedFarBlocks) impl_->far.pop_front();
}

void AudioProcessing::processNearEnd(int16_t* samples, size_t count) {
    processNearEnd(samples, count, monotonicMicros() - static_cast<int64_t>(count) * 1000000 / kCaptureRate);
}

void AudioProcessing::processNearEnd(int16_t* samples, size_t count, int64_t captureTimeUs) {
    if (!impl_->apm || samples == nullptr) return;
    std::lock_guard<std::mutex> lock(impl_->nearMutex);
    FarBlock far;
    for (size_t at = 0; at + kCaptureBlockSamples <= count; at += kCaptureBlockSamples) {
        const int64_t blockUs = captureTimeUs + static_cast<int64_t>(at / kCaptureBlockSamples) * kBlockUs;
        while (impl_->takeFar(blockUs, far)) {
            // A microphone that does not hear the far end has no echo to cancel.
            if (!impl_->coupling.heard()) far.samples.fill(0);
            impl_->load(far.samples.data());
            impl_->apm->AnalyzeReverseStream(&impl_->frame);
        }
        {
            std::lock_guard<std::mutex> lock(impl_->farMutex);
            impl_->lag.addNear(blockUs, rms(samples + at));
        }
        if (--impl_->blocksToEstimate <= 0) {
            impl_->blocksToEstimate = kEstimateEveryBlocks;
            impl_->followLag();
        }
        impl_->load(samples + at);
        impl_->apm->set_stream_delay_ms(impl_->delayMs);
        if (impl_->apm->ProcessStream(&impl_->frame) == webrtc::AudioProcessing::kNoError) {
            std::copy(impl_->frame.data_, impl_->frame.data_ + kCaptureBlockSamples, samples + at);
        }
    }
}

void AudioProcessing::setStreamDelayMs(int ms) { impl_->delayMs = std::clamp(ms, 0, 500); }

}  // namespace media
