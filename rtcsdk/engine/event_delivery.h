#pragma once
// Delivery of engine events to the application's handler. Every event is
// packed into an event buffer (u16 total length, then its fields) tagged
// with an event id; the dispatcher reads the buffer back and calls the
// matching operation of the application's handler. AsyncRtcEventHandler
// runs the dispatcher on a thread of its own, in posting order.
#include <cstdint>
#include <memory>
#include <string>

#include "async_queue.h"
#include "rtc_event_handler.h"

namespace orvex::commons {
class async_task;
class packer;
}  // namespace orvex::commons

namespace orvex::rtc {

// Ids of the event buffers; (Ex) ones reach only an extended handler.
enum RtcEventId : int {
    kEventIgnored100 = 100,
    kEventError = 101,
    kEventWarning = 102,
    kEventMediaEngineLoadSuccess = 1002,  // (Ex)
    kEventCameraReady = 1005,
    kEventMediaEngineStartCallSuccess = 1006,  // (Ex)
    kEventVideoStopped = 1007,
    kEventTransportQuality = 1101,  // (Ex) audio and video
    kEventAudioQuality = 1102,
    kEventIgnored1104 = 1104,
    kEventMediaEngineMessage = 1105,
    kEventApiCallExecuted = 1106,
    kEventMediaEngineMessage2 = 1107,
    kEventJoinChannel = 13001,  // first join and rejoin
    kEventLeaveChannel = 13006,
    kEventNetworkQuality = 13007,
    kEventUserOffline = 13008,
    kEventRtcStats = 13010,
    kEventUserJoined = 13013,
    kEventUserMuteAudio = 13014,
    kEventUserMuteVideo = 13015,
    kEventUserEnableVideo = 13016,
    kEventLastmileQuality = 13017,
    kEventRawMessage = 14000,  // (Ex)
    kEventAudioVolumeIndication = 14001,
    kEventFirstRemoteVideoFrame = 14002,
    kEventLocalVideoStats = 14003,
    kEventRemoteVideoStats = 14004,
    kEventFirstLocalVideoFrame = 14005,
    kEventFirstRemoteVideoDecoded = 14007,
    kEventConnectionLost = 14008,
    kEventStreamMessage = 14009,
    kEventConnectionInterrupted = 14010,
    kEventRecordingServiceStatus = 14011,
    kEventStreamMessageError = 14012,
};

// Reads one event buffer and calls the application's handler: false without
// a handler, for an unknown id, or for a buffer that is short, whose stored
// length exceeds it, or whose fields run past that length (dropped with a log
// line, no call). An extended handler is offered the event first through its
// onEvent; true there consumes it. Plain handlers never see the (Ex) ids.
bool dispatchRtcEvent(IRtcEngineEventHandler* handler, bool isExHandler, int eventId, const std::string* buffer);

// Packs every event (slots 1 to 35) into its buffer and hands it to onEvent,
// whose own body is the dispatcher. Packing writes only local data: any
// thread. Log events (slot 37) are not carried.
class StreamRtcEventHandler : public IRtcEngineEventHandlerEx {
public:
    StreamRtcEventHandler(IRtcEngineEventHandler* handler, bool isExHandler)
        : handler_(handler), isExHandler_(isExHandler) {}

    IRtcEngineEventHandler* handler() const { return handler_; }
    bool isExHandler() const { return isExHandler_; }

    void onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override;
    void onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override;
    void onWarning(int warn, const char* msg) override;
    void onError(int err, const char* msg) override;
    void onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost) override;
    void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber,
                                 int totalVolume) override;
    void onLeaveChannel(const RtcStats& stats) override;
    void onRtcStats(const RtcStats& stats) override;
    void onMediaEngineMessage(const char* text, int a, int b) override;
    void onMediaEngineMessage2(const char* text, int a, int b) override;
    void onNetworkQuality(unsigned int uid, int txQuality, int rxQuality) override;
    void onLastmileQuality(int quality) override;
    void onFirstLocalVideoFrame(int width, int height, int elapsed) override;
    void onFirstRemoteVideoDecoded(unsigned int uid, int width, int height, int elapsed) override;
    void onFirstRemoteVideoFrame(unsigned int uid, int width, int height, int elapsed) override;
    void onUserJoined(unsigned int uid, int elapsed) override;
    void onUserOffline(unsigned int uid, int reason) override;
    void onUserMuteAudio(unsigned int uid, bool muted) override;
    void onUserMuteVideo(unsigned int uid, bool muted) override;
    void onUserEnableVideo(unsigned int uid, bool enabled) override;
    void onApiCallExecuted(const char* api, int err) override;
    void onLocalVideoStats(const LocalVideoStats& stats) override;
    void onRemoteVideoStats(const RemoteVideoStats& stats) override;
    void onCameraReady() override;
    void onVideoStopped() override;
    void onConnectionLost() override;
    void onConnectionInterrupted() override;
    void onRecordingServiceStatus(int status) override;
    void onStreamMessage(unsigned int uid, unsigned short streamId, const char* data, unsigned int length) override;
    void onStreamMessageError(unsigned int uid, int streamId, int code, int missed, int cached) override;
    void onMediaEngineLoadSuccess() override;
    void onMediaEngineStartCallSuccess() override;
    void onAudioTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) override;
    void onVideoTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) override;
    void onRawMessage(const char* data, int length) override;

    // The dispatcher (dispatchRtcEvent over this object's handler).
    bool onEvent(int eventId, const std::string* payload) override;

private:
    // Writes the length and offers the buffer to onEvent; a buffer that does
    // not fit 65535 bytes is dropped with a log line.
    void raise(int eventId, commons::packer& p);
    void raise(int eventId) { onEvent(eventId, nullptr); }
    void packStats(int eventId, const RtcStats& stats);
    void packTransportQuality(bool audio, unsigned int uid, unsigned short delay, unsigned short lost);

    IRtcEngineEventHandler* handler_;  // not owned; may be null
    bool isExHandler_;
};

// Lives with the engine notification; events may be raised from any thread.
// The application's handler is called on "RtcEngineNotificationThread" only.
// Queued jobs hold a shared core (the handler and its flag), never this
// object, so a callback may stop or destroy it.
class AsyncRtcEventHandler : public StreamRtcEventHandler {
public:
    static constexpr const char* kThreadName = "RtcEngineNotificationThread";
    // More waiting events than this and the oldest is dropped.
    static constexpr uint32_t kMaxPendingEvents = 1000;

    AsyncRtcEventHandler(IRtcEngineEventHandler* handler, bool isExHandler);
    // Drops waiting events and ends the thread: joined from another thread,
    // let go (not self-joined) from inside one of its callbacks.
    ~AsyncRtcEventHandler() override;

    // Copies the buffer into a job for the delivery thread; true once posted.
    bool onEvent(int eventId, const std::string* payload) override;

    // Drops waiting events and ends the thread after the callback in
    // progress. From another thread the thread is joined, whatever `wait`
    // says, so no callback runs after stop returns; from inside a callback it
    // is let go. Events raised later are queued and never run.
    void stop(bool wait);
    bool running() const;

    // The delivery queue's figures; the delay sum, count and maximum restart.
    bool getPerfCounters(commons::perf_counter_data& out);

private:
    struct Core {
        IRtcEngineEventHandler* handler;
        bool isExHandler;
    };

    std::shared_ptr<const Core> core_;
    std::unique_ptr<commons::async_task> task_;
};

}  // namespace orvex::rtc
