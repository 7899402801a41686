#pragma once
// The application's event interfaces. The slot order is the contract with an
// application built apart from the library: new operations only ever go at
// the end. Every operation has an empty default, so an application overrides
// only what it wants.
//
// Slots 1 to 36 are called on the delivery thread "RtcEngineNotificationThread",
// one at a time, in the order the engine raised them; slot 37 on the media
// engine's own thread. Record arguments are valid for the call only.
#include <string>

namespace orvex::rtc {

// Call statistics. Through the event delivery only the first six fields are
// carried; the two CPU fields arrive as 0.
struct RtcStats {
    unsigned int duration = 0;  // s since the call's statistics started
    unsigned int txBytes = 0;
    unsigned int rxBytes = 0;
    unsigned short txKBitRate = 0;
    unsigned short rxKBitRate = 0;
    unsigned int users = 0;  // the local user included
    double cpuAppUsage = 0;
    double cpuTotalUsage = 0;
};

struct LocalVideoStats {
    unsigned int sentBitrate = 0;    // kbit/s
    unsigned int sentFrameRate = 0;  // frames/s
};

struct RemoteVideoStats {
    unsigned int uid = 0;
    unsigned int valueA = 0;
    unsigned int valueD = 0;
    unsigned int valueE = 0;
    unsigned int receivedBitrate = 0;    // kbit/s
    unsigned int receivedFrameRate = 0;  // frames/s
};

// One speaker entry of a volume report, in the media engine's order and
// meaning; the engine passes it on without looking at it.
struct AudioVolumeInfo {
    unsigned int uid = 0;
    unsigned int volume = 0;
};

class IRtcEngineEventHandler {
public:
    virtual ~IRtcEngineEventHandler() {}

    virtual void onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) {
        (void)channel, (void)uid, (void)elapsed;
    }
    virtual void onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) {
        (void)channel, (void)uid, (void)elapsed;
    }
    // msg may be null.
    virtual void onWarning(int warn, const char* msg) { (void)warn, (void)msg; }
    // msg may be null.
    virtual void onError(int err, const char* msg) { (void)err, (void)msg; }
    virtual void onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost) {
        (void)uid, (void)quality, (void)delay, (void)lost;
    }
    // speakers is null when there are none.
    virtual void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber,
                                         int totalVolume) {
        (void)speakers, (void)speakerNumber, (void)totalVolume;
    }
    virtual void onLeaveChannel(const RtcStats& stats) { (void)stats; }
    virtual void onRtcStats(const RtcStats& stats) { (void)stats; }
    virtual void onMediaEngineMessage(const char* text, int a, int b) { (void)text, (void)a, (void)b; }
    virtual void onMediaEngineMessage2(const char* text, int a, int b) { (void)text, (void)a, (void)b; }
    virtual void onNetworkQuality(unsigned int uid, int txQuality, int rxQuality) {
        (void)uid, (void)txQuality, (void)rxQuality;
    }
    virtual void onLastmileQuality(int quality) { (void)quality; }
    virtual void onFirstLocalVideoFrame(int width, int height, int elapsed) {
        (void)width, (void)height, (void)elapsed;
    }
    virtual void onFirstRemoteVideoDecoded(unsigned int uid, int width, int height, int elapsed) {
        (void)uid, (void)width, (void)height, (void)elapsed;
    }
    virtual void onFirstRemoteVideoFrame(unsigned int uid, int width, int height, int elapsed) {
        (void)uid, (void)width, (void)height, (void)elapsed;
    }
    virtual void onUserJoined(unsigned int uid, int elapsed) { (void)uid, (void)elapsed; }
    // reason: 0 quit, 1 dropped.
    virtual void onUserOffline(unsigned int uid, int reason) { (void)uid, (void)reason; }
    virtual void onUserMuteAudio(unsigned int uid, bool muted) { (void)uid, (void)muted; }
    virtual void onUserMuteVideo(unsigned int uid, bool muted) { (void)uid, (void)muted; }
    virtual void onUserEnableVideo(unsigned int uid, bool enabled) { (void)uid, (void)enabled; }
    // err is the absolute value of the call's result.
    virtual void onApiCallExecuted(const char* api, int err) { (void)api, (void)err; }
    virtual void onLocalVideoStats(const LocalVideoStats& stats) { (void)stats; }
    virtual void onRemoteVideoStats(const RemoteVideoStats& stats) { (void)stats; }
    virtual void onCameraReady() {}
    virtual void onVideoStopped() {}
    virtual void onConnectionLost() {}
    virtual void onConnectionInterrupted() {}
    virtual void onRecordingServiceStatus(int status) { (void)status; }
    // data is valid (possibly empty) for length bytes.
    virtual void onStreamMessage(unsigned int uid, unsigned short streamId, const char* data, unsigned int length) {
        (void)uid, (void)streamId, (void)data, (void)length;
    }
    virtual void onStreamMessageError(unsigned int uid, int streamId, int code, int missed, int cached) {
        (void)uid, (void)streamId, (void)code, (void)missed, (void)cached;
    }
};

// Registered with isExHandler true.
class IRtcEngineEventHandlerEx : public IRtcEngineEventHandler {
public:
    virtual void onMediaEngineLoadSuccess() {}
    virtual void onMediaEngineStartCallSuccess() {}
    virtual void onAudioTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) {
        (void)uid, (void)delay, (void)lost;
    }
    virtual void onVideoTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) {
        (void)uid, (void)delay, (void)lost;
    }
    virtual void onRawMessage(const char* data, int length) { (void)data, (void)length; }
    // Offered every event before it is dispatched; true consumes it. payload
    // is the event buffer (u16 total length, then the fields), null when the
    // event has none.
    virtual bool onEvent(int eventId, const std::string* payload) {
        (void)eventId, (void)payload;
        return false;
    }
    // A trace line of the media engine, on the media engine's thread: the
    // line's level, its text and the text's length in bytes.
    virtual void onLogEvent(int level, const char* text, int length) { (void)level, (void)text, (void)length; }
};

}  // namespace orvex::rtc
