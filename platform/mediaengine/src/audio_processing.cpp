// Echo cancellation, noise suppression and gain control by
// libwebrtc-audio-processing, fed 10 ms blocks through its int16 frames.
//
// The far end is not handed to the library as it comes: playout and capture
// run on their own clocks and the capture often arrives in bursts (a
// source's latency), and the canceller loses the echo when the two streams
// do not advance together. Far blocks wait in a short queue, and each near
// block takes one first, so the library sees them in step; the delay from
// playout to microphone is then the canceller's own to find.
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include "audio_capture.h"

namespace media {
namespace {

// Playout target plus a capture fragment and a mix period: where the echo
// usually is before the canceller finds it itself.
constexpr int kDefaultStreamDelayMs = 130;
// Far blocks not yet taken by a near block; more means the capture stalled,
// and the oldest go so the reference does not fall behind the echo.
constexpr size_t kMaxQueuedFarBlocks = 10;

using Block = std::array<int16_t, kCaptureBlockSamples>;

}  // namespace

struct AudioProcessing::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    std::atomic<int> delayMs{kDefaultStreamDelayMs};

    std::mutex farMutex;
    std::deque<Block> far;

    std::mutex nearMutex;  // the library's calls, one thread at a time
    webrtc::AudioFrame frame;

    Impl() {
        webrtc::Config config;
        // The speaker-to-microphone delay of a desktop is not known precisely:
        // let the canceller estimate it, over a filter long enough for rooms.
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        // No analog microphone level to steer: the gain is digital.
        config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
        apm.reset(webrtc::AudioProcessing::Create(config));
        if (!apm) return;
        bool ok = apm->high_pass_filter()->Enable(true) == 0;
        ok = ok && apm->echo_cancellation()->enable_drift_compensation(false) == 0;
        ok = ok && apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) == 0;
        ok = ok && apm->echo_cancellation()->Enable(true) == 0;
        ok = ok && apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) == 0;
        ok = ok && apm->noise_suppression()->Enable(true) == 0;
        ok = ok && apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital) == 0;
        ok = ok && apm->gain_control()->Enable(true) == 0;
        if (!ok) apm.reset();
    }

    void load(const int16_t* samples) {
        frame.sample_rate_hz_ = kCaptureRate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = kCaptureBlockSamples;
        frame.interleaved_ = true;
        std::copy(samples, samples + kCaptureBlockSamples, frame.data_);
    }

    bool takeFar(Block& block) {
        std::lock_guard<std::mutex> lock(farMutex);
        if (far.empty()) return false;
        block = far.front();
        far.pop_front();
        return true;
    }
};

AudioProcessing::AudioProcessing() : impl_(std::make_unique<Impl>()) {}
AudioProcessing::~AudioProcessing() = default;

bool AudioProcessing::ok() const { return impl_->apm != nullptr; }

void AudioProcessing::analyzeFarEnd(const int16_t* samples, size_t count) {
    if (!impl_->apm || samples == nullptr) return;
    std::lock_guard<std::mutex> lock(impl_->farMutex);
    for (size_t at = 0; at + kCaptureBlockSamples <= count; at += kCaptureBlockSamples) {
        Block block;
        std::copy(samples + at, samples + at + kCaptureBlockSamples, block.begin());
        impl_->far.push_back(block);
    }
    while (impl_->far.size() > kMaxQueuedFarBlocks) impl_->far.pop_front();
}

void AudioProcessing::processNearEnd(int16_t* samples, size_t count) {
    if (!impl_->apm || samples == nullptr) return;
    std::lock_guard<std::mutex> lock(impl_->nearMutex);
    Block far;
    for (size_t at = 0; at + kCaptureBlockSamples <= count; at += kCaptureBlockSamples) {
        if (impl_->takeFar(far)) {
            impl_->load(far.data());
            impl_->apm->AnalyzeReverseStream(&impl_->frame);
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
