#pragma once
// The engine's events as the host sees them: numeric codes with a record
// made with new, handed to the one stored callback. Runs on the engine's
// notification thread; the callback is stored from any thread.
#include <atomic>

#include "lm_orvex_sdk.h"
#include "rtc_event_handler.h"

namespace lmorvex {

class COXEngineEventHandler final : public orvex::rtc::IRtcEngineEventHandler {
public:
    constexpr COXEngineEventHandler() noexcept : callback_(nullptr) {}

    // The handler registered with every engine; it outlives them all.
    static COXEngineEventHandler& Instance();

    void SetCallback(OrvexEventCallback callback) { callback_.store(callback); }

    void onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override;
    void onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override;
    void onError(int err, const char* msg) override;
    void onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost) override;
    void onAudioVolumeIndication(const orvex::rtc::AudioVolumeInfo* speakers, unsigned int speakerNumber,
                                 int totalVolume) override;
    void onLeaveChannel(const orvex::rtc::RtcStats& stats) override;
    void onFirstLocalVideoFrame(int width, int height, int elapsed) override;
    void onFirstRemoteVideoDecoded(unsigned int uid, int width, int height, int elapsed) override;
    void onFirstRemoteVideoFrame(unsigned int uid, int width, int height, int elapsed) override;
    void onUserJoined(unsigned int uid, int elapsed) override;
    void onUserOffline(unsigned int uid, int reason) override;
    void onUserMuteVideo(unsigned int uid, bool muted) override;
    void onCameraReady() override;
    void onVideoStopped() override;
    void onConnectionLost() override;

private:
    std::atomic<OrvexEventCallback> callback_;
};

}  // namespace lmorvex
