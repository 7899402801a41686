#pragma once
// The video engine: the chosen camera (::media::VideoCapture) or, for the
// device file's cameras, a thread drawing the test pattern, at the set size
// and rate; each picture is shown in the local view and, while calling, coded
// with VP8 and handed as fragments to the SDK's IVideoListener; the receiving side
// per remote user (reassembly, loss detection with key-frame requests,
// decoding, rendering into the bound view); and the statistics of each tick.
// The SDK calls it from any thread. Settings are atomics or under mutex_,
// receivers under receiveMutex_; listener calls hold listenerMutex_ shared
// (never with another lock held), so attaching waits for calls in flight.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "audio_engine.h"
#include "orvex_media_engine.h"
#include "video_capture.h"
#include "video_codec.h"
#include "video_convert.h"
#include "video_receiver.h"

namespace orvex::engine {

constexpr int kDefaultVideoWidth = 640;
constexpr int kDefaultVideoHeight = 480;
constexpr int kDefaultVideoFps = 15;
constexpr int kDefaultVideoBitrate = 500000;
constexpr int kKeyFrameIntervalSeconds = 5;
constexpr int64_t kVideoInterruptMs = 3000;

// Video words of IChatEngine::getPerformanceCounters (running totals).
enum VideoPerfWord {
    kPerfIgnoredRtcp = 18,
    kPerfDroppedFragments = 19,
    kPerfEncodedFrames = 28,
    kPerfVideoDecodedFrames = 29,
    kPerfRenderedFrames = 30,
};

// What start capture captures.
struct CameraChoice {
    bool pattern = true;     // the drawn test pattern (the device file's cameras)
    std::string device;      // a V4L2 node; empty: there is no camera
    std::string source;      // a GStreamer source standing in for the camera ("" the node)
    bool operator==(const CameraChoice& o) const {
        return pattern == o.pattern && device == o.device && source == o.source;
    }
};

class VideoEngine final : public media::IVideoEngine {
public:
    VideoEngine();
    ~VideoEngine();
    VideoEngine(const VideoEngine&) = delete;
    VideoEngine& operator=(const VideoEngine&) = delete;

    int deliverFrame(unsigned uid, const void* frame) override;
    int deliverRtcp(unsigned uid, const uint8_t* data, int length) override;
    int attachListener(media::IVideoListener* listener) override;
    void tick() override;
    int startCapture(int device) override;
    bool isCapturing() override;
    int startRemoteRender(unsigned uid) override;
    bool isRendering() override;
    int startLocalRender() override;
    int setCodec(int type) override;
    int setSize(uint16_t width, uint16_t height) override;
    int setBitrate(int bitsPerSecond) override;
    int query() override;
    int setFrameRate(int reserved, int fps) override;
    int option28(int value) override;
    int afterAttach(int value) override;
    int switchStream(unsigned uid, uint8_t stream) override;
    int option35(int value1, int value2) override;

    // What the device file forces: start capture's and the renders' results (0: none).
    void setForcedResults(int startCapture, int render);
    // A new choice while a camera captures moves the capture to it.
    void setCamera(const CameraChoice& camera);
    void setCalling(bool calling);
    void setSending(bool sending) { sending_ = sending; }
    void stopCapture();
    void stopLocalRender();
    void stopRemoteRender(unsigned uid);
    void stopAllRemoteRenders();
    void shutdown();  // stops capture, forgets the remote users
    // Whose per-user totals the tick's trace lines carry beside the video's.
    void setAudioEngine(AudioEngine* audio) { audio_ = audio; }

    void fillCounters(uint32_t* words) const;
    struct RemoteTotals {
        uint64_t decoded = 0;
        uint64_t rendered = 0;
    };
    std::map<unsigned, RemoteTotals> remoteTotals();

private:
    struct Remote {
        VideoReceiver receiver;
        BgraConverter converter;
    };
    struct LocalPeriod {
        uint64_t bytesSent = 0;
        uint32_t framesSent = 0;
        uint32_t framesEncoded = 0;
        uint32_t keyFrames = 0;
        uint32_t framesDrawn = 0;
        int64_t encodeMicrosSum = 0;
        int64_t encodeMicrosMax = 0;
        int64_t drawMicrosSum = 0;
        int64_t drawMicrosMax = 0;
        int64_t sendMicrosSum = 0;
        int64_t sendMicrosMax = 0;
    };

    // What the producer of pictures (the pattern thread or the camera's
    // streaming thread, one at a time) keeps from one picture to the next.
    struct SendState {
        VideoEncoder encoder;
        BgraConverter converter;
        std::vector<uint8_t> packed;
        uint32_t word = 0;  // consecutive over the frames sent
        int sinceKey = 0;
        bool wasSending = false;
        bool encoderFailed = false;
        bool first = true;
    };

    void captureLoop();
    // Under cameraMutex_ with nothing producing: the pattern thread or the camera.
    int startProducer(const CameraChoice& camera, int width, int height, int fps);
    void stopProducers();  // under cameraMutex_
    // After a new size, rate or camera: a running camera restarts with them.
    void restartCapture();
    bool onProducerThread();
    // Shows, codes and sends one picture; drawMicros: what making it cost.
    void processPicture(const ::media::I420Frame& frame, int64_t drawMicros);
    bool sendFrame(const EncodedFrame& frame, uint32_t word, LocalPeriod& period);
    media::LocalVideoStat takeLocalStat(int64_t intervalMs);
    // "[engine] uid .. audio decoded .. played .. video decoded .. rendered .." per remote user.
    void writeTraceLines();

    std::mutex mutex_;  // settings, renders, the capture thread's handle
    std::condition_variable wake_;
    int width_ = kDefaultVideoWidth;
    int height_ = kDefaultVideoHeight;
    int fps_ = kDefaultVideoFps;
    int bitrate_ = kDefaultVideoBitrate;
    int forcedCapture_ = 0;
    int forcedRender_ = 0;
    bool localRender_ = false;
    std::set<unsigned> remoteRenders_;
    std::thread captureThread_;
    bool captureStop_ = false;
    CameraChoice camera_;
    SendState send_;  // the producer's own

    // Camera starts and stops, one at a time; never taken inside mutex_.
    std::mutex cameraMutex_;
    std::unique_ptr<::media::VideoCapture> cameraCapture_;
    struct CameraFormat {
        CameraChoice camera;
        int width = 0, height = 0, fps = 0;
    } running_;  // what the producer was started with, under cameraMutex_
    std::atomic<bool> cameraFrames_{false};  // the camera's pictures are used
    int optionValue_ = 0;
    int afterAttachValue_ = 0;
    std::map<unsigned, int> minDelays_;
    LocalPeriod period_;  // under mutex_, added to by the capture thread
    int64_t lastTickMs_ = 0;

    std::atomic<bool> capturing_{false};
    std::atomic<bool> calling_{false};
    std::atomic<bool> sending_{true};
    std::atomic<bool> keyRequested_{false};

    std::shared_mutex listenerMutex_;
    media::IVideoListener* listener_ = nullptr;

    std::mutex receiveMutex_;
    std::map<unsigned, std::unique_ptr<Remote>> remotes_;

    AudioEngine* audio_ = nullptr;
    std::atomic<uint64_t> counters_[media::kPerformanceCounterWords] = {};
};

}  // namespace orvex::engine
