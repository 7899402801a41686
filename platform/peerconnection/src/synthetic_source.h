#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tandema {

// A stand-in camera and microphone at real speed: a moving bar on grey
// (I420, kVideoWidth x kVideoHeight at kVideoFps) and a 440 Hz tone sounding
// 300 ms in every 500 ms, in 10 ms blocks.
class SyntheticSource {
public:
    using AudioSink = std::function<void(const int16_t* samples, size_t count)>;
    using VideoSink = std::function<void(const uint8_t* frame, size_t size)>;

    SyntheticSource(AudioSink audio, VideoSink video);
    ~SyntheticSource();  // no sink runs after it returns
    SyntheticSource(const SyntheticSource&) = delete;
    SyntheticSource& operator=(const SyntheticSource&) = delete;

    // One block and one picture, for the n-th 10 ms block (tests).
    static void audioBlock(uint64_t n, int16_t* out);
    static void videoFrame(uint64_t n, std::vector<uint8_t>& out);

private:
    void run();

    AudioSink audio_;
    VideoSink video_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// I420 (planes packed) to BGRA rows of width * 4 bytes, BT.601 limited range.
void i420ToBgra(const uint8_t* i420, int width, int height, std::vector<uint8_t>& bgra);

// Shows a BGRA picture in a window of the UI layer, fitted to it; false when
// the handle is no such window.
bool showInWindow(void* window, const uint8_t* bgra, int width, int height, int stride);

}  // namespace tandema
