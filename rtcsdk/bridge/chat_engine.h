#pragma once
// The bridge between the call session and the media engine's chat engine: the
// call context's MediaEngine, the engine's transport, listener and observer,
// and the owner of the "che." parameters.
//
// Lives on the engine thread: created, signalled, configured and deleted
// there. The media engine calls its callback interfaces on its own threads;
// those only touch the atomic timing members and the queues, which lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "async_queue.h"
#include "async_task.h"
#include "bridge_packets.h"
#include "call_stat.h"
#include "media_engine.h"
#include "orvex_media_engine.h"
#include "parameter_registry.h"
#include "sigslot.h"

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {

class CallContext;
class IPacketObserverFilter;
struct simple_receive_stat_data;

namespace che {

// The call context's default maker of its media engine; null when the
// allocation fails.
std::unique_ptr<MediaEngine> createMediaEngine(CallContext& context);

// The video statistics as posted to the engine thread: the record the call
// session reads, and the engine's timings for the call statistics.
struct MyVideoStats : PVideoStats {
    VideoEncoderPerf encoderTimes;
    VideoDecoderPerf decoderTimes;
};

// A copy of the engine's jitter record, read by offset.
struct JitterBytes {
    uint8_t bytes[protocol::kJitterRecordSize] = {};
};

class ChatEngine final : public media::IAudioTransport,
                         public media::IVideoListener,
                         public media::IJitterStatistics,
                         public media::IChatEngineObserver,
                         public MediaEngine,
                         public IRtcParameter,
                         public sigslot::has_slots<> {
public:
    static constexpr const char* kParameterPrefix = "che.";
    // No video codec chosen.
    static constexpr int32_t kNoVideoCodec = 99;
    static constexpr uint32_t kWatchdogPeriodMs = 2000;
    // Audio silent for longer than this while connected counts as a gap.
    static constexpr uint64_t kAudioSilenceMs = 2000;
    // Jobs waiting in a queue or a worker thread; one more push drops the oldest.
    static constexpr uint32_t kMaxPendingJobs = 1000;
    static constexpr int kEventQueuePriority = 1;
    static constexpr int kVideoQueuePriority = 2;
    // Call reporter counter slots the bridge writes.
    static constexpr size_t kAudioGapCounterSlot = 2;
    static constexpr size_t kFramesPerPacketSlot = 20;
    static constexpr size_t kInterleavesPerPacketSlot = 21;
    static constexpr size_t kMaxAudioGapSlot = 22;
    static constexpr size_t kMaxVideoGapSlot = 23;

    // Codes and texts the application sees.
    static constexpr int kErrorLoadChatEngine = 1001;
    static constexpr int kEventLoadChatEngine = 1002;
    static constexpr int kErrorStartCall = 1002;
    static constexpr int kErrorStartCamera = 1003;
    static constexpr int kEventStartCamera = 1005;
    static constexpr int kEventStartCall = 1006;
    static constexpr int kEventVideoDisabled = 1007;
    static constexpr int kErrorInvalidLocalView = 8;
    static constexpr int kErrorVideoInit = 16;
    static constexpr int kErrorCameraAccess = 1501;
    static constexpr int kCaptureAccessRefused = -1501;

    // Registers "che.", follows the call context's signals, creates and
    // initialises the chat engine and tells the application how that went.
    explicit ChatEngine(CallContext& context);
    // Ends the engine's call, releases the chat engine, then ends the worker
    // threads and drops the queues before anything they use goes.
    ~ChatEngine() override;
    ChatEngine(const ChatEngine&) = delete;
    ChatEngine& operator=(const ChatEngine&) = delete;

    // 0; -7 without a loadable chat engine; -1 when it refuses its init.
    int init();
    // "rtc.channel_profile" 0, 1 or 2 to the chat engine; others skipped.
    void applyChannelProfile();
    // -1 when the chat engine has no audio engine.
    int attachAudioEngine();

    // "che." keys, typed by their JSON value: -7 without chat engine, -1 for
    // null, arrays or unreadable values, else the engine's result, where a
    // success on a key of keySet answers 1.
    int setParameter(const std::string& key, const commons::cjson::JsonWrapper& value);
    // 0 with `out` parsed from the engine's text; -1 when it does not parse;
    // the engine's non-zero result; -7 without chat engine.
    int getParameter(const std::string& key, int argument, commons::cjson::JsonWrapper& out);
    int setValue(const std::string& key, const commons::cjson::JsonWrapper& value, bool& handled) override;
    int getValue(const std::string& key, const char* argument, commons::cjson::JsonWrapper& value) override;

    // The first failing step's result; -7 without audio engine.
    int setAudioCodecConfig(const AudioCodecConfig& config) override;
    // -2 for an empty name, -7 without chat engine.
    int setAudioCodecName(const char* name);
    // The six "rtc.audio." call parameters through setAudioCodecConfig.
    int applyAudioParameters();

    // Call lifecycle (chat_engine_calls.cpp).
    void onJoined(int ignored);
    int onLeaveChannel();
    int startCall();
    int stopCall();
    void startAudioThread();
    void startVideoThread();
    void onWatchdogTimer();
    void onQueuePerf(commons::perf_counter_data& record);
    void onThreadPerf(commons::perf_counter_data& record);
    // kPerformanceCounterWords words from the chat engine; -7 without one.
    int getPerfCounters(uint32_t* counters) override;
    // The jitter the SDK measures for a peer, to the chat engine.
    void onPeerReceiveStat(uint32_t uid, const simple_receive_stat_data& stats);

    // Video control (chat_engine_video.cpp).
    int initVideoEngine();
    int applyVideoProfile();
    int startVideo();
    int startCaptureAndRender();
    int setVideoCodec(const char* name);
    int disableVideo();
    int onVideoEnable(bool on);
    void onPeerOffline(uint32_t uid, int reason);
    int startRender(uint32_t uid) override;
    int setVideoEncoderConfig(const VideoEncoderConfig& config) override;
    int switchVideoStream(uint32_t uid, int streamType) override;
    int setVideoMinDelay(uint32_t uid, int delayMs) override;
    int setVideoEngineOption(int option) override;
    int getVideoEngineValue(int& value) override;

    // The media path (chat_engine_media.cpp, bridge_reports.cpp). Received
    // packets always pass on: the engine is the end of the chain.
    int onAudioPacket(audio_packet_t& packet) override;
    int onVideoPacket(video_packet_t& packet) override;
    int onVideoRtcp(uint32_t uid, const std::string& payload) override;
    int sendAudioFrame(const uint8_t* data, uint16_t length, uint8_t kind, uint8_t source, uint32_t word,
                       uint16_t seq) override;
    int sendVideoFrame(const media::VideoFrameDesc& frame) override;
    int sendVideoRtcp(unsigned targetUid, const uint8_t* data, int length) override;
    void onFirstRemoteFrame(intptr_t ignored, unsigned uid, int width, int height) override;
    void onFirstLocalFrame(int width, int height) override;
    void onFirstRemoteFrameDecoded(unsigned uid, int width, int height) override;
    void onRemoteVideoInterrupted(unsigned uid) override;
    void onVideoStat(const media::LocalVideoStat& local, const media::RemoteVideoStat* remotes, int count) override;
    void onStreamSwitchRequest(unsigned uid, int streamType) override;
    void onViewSizeChanged(unsigned uid, int width, int height) override;
    int onJitterStatistics(unsigned uid, const media::JitterRecord& record) override;
    int checkVolumeArgs(int flag, int count) override;
    int onVolumeIndication(const media::SpeakerVolume* speakers, int count, int total) override;
    void onEngineNotice(intptr_t value) override;
    void onEngineError(int code) override;
    void onEngineWarning(int code) override;
    void onEngineEvent(int eventId) override;
    void onTextNotice1(const char* text, intptr_t word1, intptr_t word2) override;
    void onTextNotice2(const char* text, intptr_t word1, intptr_t word2) override;

    // The engine thread's halves of the above.
    void deliverAudioPacket(IPacketObserverFilter* filter, audio_packet_t& packet);
    void deliverVideoPacket(IPacketObserverFilter* filter, video_packet_t& packet);
    static media::VideoFrameDesc toFrameDesc(const video_packet_t& packet);
    void publishVideoStats(MyVideoStats& stats);
    void publishAudioReport(uint32_t uid, uint64_t wallMs, const JitterBytes& record);
    // An error, or a warning, to the application: queued while the event
    // queue exists, at once otherwise.
    void reportEngineProblem(int code, bool error);

    // State, read by the owner's tests.
    media::IChatEngine* chatEngine() const { return chatEngine_; }
    media::IAudioEngine* audioEngine() const { return audioEngine_; }
    media::IVideoEngine* videoEngine() const { return videoEngine_; }
    commons::job_queue* eventQueue() const { return eventQueue_.get(); }
    commons::job_queue* videoQueue() const { return videoQueue_.get(); }
    commons::async_task* audioThread() const { return audioThread_.get(); }
    commons::async_task* videoThread() const { return videoThread_.get(); }
    bool watchdogRunning() const { return watchdogTimer_ != nullptr; }
    int32_t videoCodecType() const { return videoCodecType_; }
    uint64_t captureStartMs() const { return captureStartMs_; }
    // Where the media path records the engine's frames (timing statistics).
    void noteAudioFrame(uint64_t nowMs);
    void noteVideoFrame(uint64_t nowMs);
    uint64_t lastAudioFrameMs() const { return lastAudioFrameMs_.load(std::memory_order_relaxed); }

private:
    void releaseChatEngine();
    void createEventQueue();
    void createVideoQueue();
    void clearVideoQueue();
    // Stops and deletes a worker thread, waiting for it to end.
    static void endThread(std::unique_ptr<commons::async_task>& thread);
    void reportError(int code, const char* text);
    void reportEvent(int code, const char* text);
    // The running call's reporter counters; null without a call reporter.
    std::vector<int32_t>* reporterCounters() const;
    void resetTimings();
    // Onto the event queue; false without one.
    bool post(commons::job job);
    // The call manager's observer filter or packet encryption; null for none.
    IPacketObserverFilter* protectionFilter() const;
    int deliverAudio(const audio_packet_t& packet);

    CallContext* context_;
    std::unique_ptr<commons::job_queue> eventQueue_;
    std::unique_ptr<commons::job_queue> videoQueue_;
    std::unique_ptr<commons::timer> watchdogTimer_;
    std::unique_ptr<commons::async_task> audioThread_;
    std::unique_ptr<commons::async_task> videoThread_;
    media::IChatEngine* chatEngine_ = nullptr;  // ended through its release
    media::IAudioEngine* audioEngine_ = nullptr;
    media::IVideoEngine* videoEngine_ = nullptr;
    // Written on the media engine's threads, read and reset on the engine thread.
    std::atomic<uint64_t> lastAudioFrameMs_{0};
    std::atomic<int32_t> maxAudioGapMs_{0};
    std::atomic<uint64_t> lastVideoFrameMs_{0};
    std::atomic<int32_t> maxVideoGapMs_{0};
    std::atomic<uint16_t> videoFrameCount_{0};
    uint64_t captureStartMs_ = 0;
    int32_t videoCodecType_ = kNoVideoCodec;
    // Keys whose accepted values answer 1 rather than 0.
    std::set<std::string> keySet_;
};

}  // namespace che
}  // namespace orvex::rtc
