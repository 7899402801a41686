#pragma once
// The audio engine: a capture thread that takes 20 ms of the microphone
// (high-pass filtered, echo-cancelled, denoised) as it comes, or of a device
// file's tone on absolute deadlines, codes it with Opus and hands packets to
// the SDK's transport; and
// a playout thread that every 20 ms pulls each remote user's jitter buffer,
// mixes, writes the period to the playout target and reports statistics.
// The SDK calls it from any thread; settings are atomics or under mutex_,
// remote streams under receiveMutex_. Both threads run from start() to stop().
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_capture.h"
#include "audio_codec.h"
#include "orvex_media_engine.h"
#include "playout.h"
#include "receive_stream.h"

namespace orvex::engine {

constexpr int kMaxRemoteUsers = 64;
constexpr int kStatisticsPeriodMs = 1000;
// A user silent this long gives its slot back.
constexpr int64_t kIdleUserMs = 10000;

// What IChatEngine::getPerformanceCounters reports, by word.
enum PerfWord {
    kPerfRecordedFrames = 21,
    kPerfPlayedFrames = 22,
    kPerfSentPackets = 23,
    kPerfRefusedSends = 24,
    kPerfDroppedPackets = 25,
    kPerfDecodedFrames = 26,
    kPerfConcealedFrames = 27,
    kPerfReceivedPackets = 20,
    kPerfEncodeMs = 31,
    kPerfDecodeMs = 32,
};

class AudioEngine final : public media::IAudioEngine {
public:
    AudioEngine() = default;
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    int attachTransport(media::IAudioTransport* transport) override;
    int deliverPacket(unsigned uid, const uint8_t* data, int length, uint8_t kind, uint32_t word,
                      uint16_t sequence) override;
    int attachJitterStatistics(media::IJitterStatistics* statistics) override;
    int setPacketization(int framesPerPacket, int interleavesPerPacket) override;
    int setDtx(int mode) override;
    int setMaxPlayoutDelay(int delayMs) override;
    int setMinPlayoutDelay(int delayMs) override;

    // The playout target is opened by the playout thread: "pulse" (sinkName
    // empty for PULSE_SINK or the default), "file:<path>" or "null".
    void start(const std::string& target, const std::string& sinkName);
    void stop();  // joins both threads
    void setSinkName(const std::string& sinkName);

    void setCalling(bool calling) { calling_ = calling; }
    void setMuted(bool muted) { muted_ = muted; }
    void setToneHz(double hz) { toneMilliHz_ = static_cast<int64_t>(hz * 1000); }
    // What is captured: a PulseAudio source ("" the default), or, for a
    // device of the device file, the tone. Switches a running capture.
    void setMicrophone(const std::string& source, bool synthetic, double toneHz);
    void setInputVolume(int volume) { inputVolume_ = volume; }
    void setOutputVolume(int volume) { outputVolume_ = volume; }
    void setVolumeIndication(int intervalMs) { volumeIndicationMs_ = intervalMs; }
    void setRecordingTest(int intervalMs) { recordingTestMs_ = intervalMs; }
    void startPlaybackTest(std::vector<int16_t> samples);
    void stopPlaybackTest();

    void fillCounters(uint32_t* words) const;
    struct RemoteTotals {
        uint64_t decoded = 0;
        uint64_t played = 0;
    };
    std::map<unsigned, RemoteTotals> remoteTotals();

private:
    struct SourceLevel {
        std::atomic<int> forIndication{0};
        std::atomic<int> forRecordingTest{0};
    };

    void captureLoop();
    // The microphone's next 20 ms, or silence once it is overdue.
    void takeMicrophoneFrame(int16_t* frame, int64_t& deadline);
    // On the microphone's thread: processed as it arrives, so the echo
    // canceller matches it with what was played before it by time.
    void onMicrophoneBlock(const int16_t* samples, size_t count, int64_t captureTimeUs);
    void onMicrophoneState(bool available);
    void playoutLoop(std::string target);
    void sendPacket(const uint8_t* data, int length, uint32_t timestamp);
    void reportStatistics(int64_t nowMs);
    void reportVolumes(int mixedLevel);

    std::atomic<bool> running_{false};
    std::thread captureThread_;
    std::thread playoutThread_;

    std::atomic<bool> calling_{false};
    std::atomic<bool> muted_{false};
    std::atomic<int64_t> toneMilliHz_{static_cast<int64_t>(440 * 1000)};
    std::atomic<bool> synthetic_{true};
    std::atomic<int> inputVolume_{kFullVolume};
    std::atomic<int> outputVolume_{kFullVolume};
    std::atomic<int> framesPerPacket_{1};
    std::atomic<bool> dtx_{false};
    std::atomic<int> minDelayMs_{kDefaultMinPlayoutDelayMs};
    std::atomic<int> speakerDelayMs_{0};  // SpeakerDelay's estimate, from the playout thread
    std::atomic<int> maxDelayMs_{kDefaultMaxPlayoutDelayMs};
    std::atomic<int> volumeIndicationMs_{0};
    std::atomic<int> recordingTestMs_{0};
    SourceLevel localLevel_;

    // Held while a callback runs, so detaching waits for a call in flight.
    std::mutex transportMutex_;
    media::IAudioTransport* transport_ = nullptr;
    uint16_t sendSeq_ = 0;
    std::mutex statisticsMutex_;
    media::IJitterStatistics* statistics_ = nullptr;

    std::mutex mutex_;  // playback test, sink name
    std::vector<int16_t> playbackTest_;
    size_t playbackPos_ = 0;
    std::string sinkName_;
    bool sinkChanged_ = false;
    std::string micSource_;

    // The microphone's blocks, from its capture thread to the capture loop.
    std::mutex micMutex_;
    std::condition_variable micReady_;
    std::deque<int16_t> micSamples_;
    std::atomic<bool> micOpen_{false};
    std::atomic<bool> micAvailable_{false};  // changed under micMutex_, so a wait sees it
    std::atomic<int> micRawLevel_{0};  // peak before processing, for the recording test
    // Echo cancellation needs what was played while the microphone listened.
    ::media::AudioProcessing processing_;

    std::mutex receiveMutex_;
    std::map<unsigned, std::unique_ptr<ReceiveStream>> streams_;

    std::atomic<uint64_t> counters_[media::kPerformanceCounterWords] = {};
};

}  // namespace orvex::engine
