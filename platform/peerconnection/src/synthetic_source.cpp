#include "synthetic_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "media_peer.h"
#include "soui/hostwnd.h"
#include "soui/video.h"

namespace tandema {

SyntheticSource::SyntheticSource(AudioSink audio, VideoSink video)
    : audio_(std::move(audio)), video_(std::move(video)), thread_([this] { run(); }) {}

SyntheticSource::~SyntheticSource() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The join waits for a sink call in progress, so the owner must not hold a lock that a sink
    // takes.
    thread_.join();
}

void SyntheticSource::audioBlock(uint64_t n, int16_t* out) {
    const bool sounding = (n % 50) < 30;
    for (size_t i = 0; i < kAudioBlock; ++i) {
        // Time counts from block 0, so the sine's phase runs on across block edges: block 1 starts
        // at 480 / 48000 s.
        const double t = static_cast<double>(n * kAudioBlock + i) / kAudioRate;
        out[i] = sounding ? static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * t)) : 0;
    }
}

void SyntheticSource::videoFrame(uint64_t n, std::vector<uint8_t>& out) {
    const size_t luma = static_cast<size_t>(kVideoWidth) * kVideoHeight;
    out.assign(luma * 3 / 2, 128);
    const int bar = static_cast<int>((n * 8) % kVideoWidth);
    for (int y = 0; y < kVideoHeight; ++y) {
        // The bar starts at multiples of 8; at 312 it is cut to 8 bytes, so it does not run into
        // the next row.
        std::memset(&out[static_cast<size_t>(y) * kVideoWidth + bar], 235, std::min(32, kVideoWidth - bar));
    }
}

void i420ToBgra(const uint8_t* i420, int width, int height, std::vector<uint8_t>& bgra) {
    bgra.resize(static_cast<size_t>(width) * height * 4);
    const uint8_t* yPlane = i420;
    const uint8_t* uPlane = yPlane + static_cast<size_t>(width) * height;
    const uint8_t* vPlane = uPlane + static_cast<size_t>(width / 2) * (height / 2);
    auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Coefficients are scaled by 256 and 128 rounds the shift: grey luma 235 gives (298 *
            // 219 + 128) >> 8 = 255, luma 16 gives 0.
            const int c = 298 * (yPlane[static_cast<size_t>(y) * width + x] - 16);
            const size_t chroma = static_cast<size_t>(y / 2) * (width / 2) + x / 2;
            const int d = uPlane[chroma] - 128, e = vPlane[chroma] - 128;
            uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = clamp((c + 516 * d + 128) >> 8);
            p[1] = clamp((c - 100 * d - 208 * e + 128) >> 8);
            p[2] = clamp((c + 409 * e + 128) >> 8);
            p[3] = 255;
        }
    }
}

bool showInWindow(void* window, const uint8_t* bgra, int width, int height, int stride) {
    auto* hwnd = static_cast<SOUI::HWND>(window);
    if (hwnd == nullptr || !SOUI::IsWindow(hwnd)) return false;
    SOUI::VideoFrameBgra frame;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    frame.data = bgra;
    return SOUI::PostVideoFrame(hwnd, frame, SOUI::kVideoRenderFit);
}

void SyntheticSource::run() {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::vector<int16_t> block(kAudioBlock);
    std::vector<uint8_t> frame;
    uint64_t frames = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (uint64_t n = 0; !stop_; ++n) {
        lock.unlock();
        audioBlock(n, block.data());
        audio_(block.data(), block.size());
        // A picture whenever its time has come within this block.
        if (frames * 100 <= n * kVideoFps) {
            // At 15 pictures a second, picture 1 is due at block 7 (100 <= 105) and picture 2 at
            // block 14.
            videoFrame(frames++, frame);
            video_(frame.data(), frame.size());
        }
        lock.lock();
        // The deadline counts from the start, not from the last wake, so delays do not add up:
        // late blocks follow each other without a wait until the clock is met.
        wake_.wait_until(lock, start + std::chrono::milliseconds(10 * (n + 1)), [this] { return stop_; });
    }
}

}  // namespace tandema
