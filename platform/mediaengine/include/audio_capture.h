#pragma once
// The microphone and its processing, shared by the media engine and the
// peer-connection library: a PulseAudio record stream cut into 10 ms blocks,
// and its high-pass filter, echo cancellation and noise suppression by
// libwebrtc-audio-processing (no gain control). Both work on 48 kHz mono PCM16.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace media {

constexpr int kCaptureRate = 48000;
constexpr size_t kCaptureBlockSamples = kCaptureRate / 100;  // 10 ms

// Captures one PulseAudio source as 48 kHz mono PCM16 in 10 ms blocks
// (480 samples). Callbacks run on the capture's own thread; neither may call
// stop() or the destructor.
class AudioCapture {
public:
    // capture_time_us: CLOCK_MONOTONIC estimate of when the block's first
    // sample reached the source.
    using BlockSink = std::function<void(const int16_t* samples, size_t count, int64_t capture_time_us)>;
    // The source went away (false) or came back (true); only changes are told.
    using StateSink = std::function<void(bool available)>;

    explicit AudioCapture(BlockSink sink, StateSink state = {});
    ~AudioCapture();  // stops; no callback runs after it returns
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // "" is the server's default source (followed when the default changes).
    // A named source that is missing is waited for: state false now, true
    // when it appears. False only when no server answers.
    bool start(const std::string& source);
    // In a running capture; the same rules as start.
    void switchSource(const std::string& source);
    void stop();
    // True while blocks flow from a source.
    bool available() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// High-pass filter, echo cancellation and noise suppression, no gain control
// (libwebrtc-audio-processing), 48 kHz mono, in 10 ms blocks: counts that are
// not a multiple of 480 leave their tail untouched. The far end and the near
// end may be fed from different threads; far blocks wait (up to a second)
// until a near block captured after them comes.
class AudioProcessing {
public:
    AudioProcessing();
    ~AudioProcessing();
    AudioProcessing(const AudioProcessing&) = delete;
    AudioProcessing& operator=(const AudioProcessing&) = delete;

    bool ok() const;
    void analyzeFarEnd(const int16_t* samples, size_t count);  // what is being heard, now
    void processNearEnd(int16_t* samples, size_t count);       // the microphone, in place, just captured
    // The same with the times (CLOCK_MONOTONIC) the first sample is heard or
    // was captured: each near block is matched with the far blocks heard
    // before it, however the two threads run.
    void analyzeFarEnd(const int16_t* samples, size_t count, int64_t play_time_us);
    void processNearEnd(int16_t* samples, size_t count, int64_t capture_time_us);
    // How much later than those times the echo reaches the microphone (0 unless set).
    void setStreamDelayMs(int ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace media
