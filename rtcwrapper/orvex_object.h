#pragma once
// The engine holder: one engine, initialised with the wrapper's event
// handler, its parameter interface for one call at a time, the device
// managers, and the channel and mute operations.
//
// Any thread. Mutex() serialises creating and releasing the singleton and the
// engine, and each device call's get, use and release of a holder; the room,
// view and mute calls read the atomics without it.
#include <atomic>
#include <memory>
#include <mutex>

#include "rtc_device_manager.h"
#include "rtc_engine.h"

namespace lmorvex {

// The application id this build of the wrapper is issued.
inline constexpr const char* kAppId = "9d2c7a51e08b4f36a1c5d7e290b3f48c";

// A heap cell owning one device manager, or none; releases it when it goes.
template <class Manager>
struct ManagerHolder {
    Manager* manager = nullptr;
    ManagerHolder() = default;
    ManagerHolder(const ManagerHolder&) = delete;
    ManagerHolder& operator=(const ManagerHolder&) = delete;
    ~ManagerHolder() {
        if (manager != nullptr) manager->release();
    }
    Manager* operator->() const { return manager; }
    explicit operator bool() const { return manager != nullptr; }
};
using AudioHolder = ManagerHolder<orvex::rtc::IAudioDeviceManager>;
using VideoHolder = ManagerHolder<orvex::rtc::IVideoDeviceManager>;

class COrvexObject {
public:
    static std::mutex& Mutex();

    // Under Mutex(): creates the singleton and the engine as needed,
    // initialises the engine (again) and merges the bit-rate profile; null
    // when the singleton cannot be made.
    static COrvexObject* GetOrvexObject();
    // The singleton, or null while not initialised.
    static COrvexObject* Current() { return sInstance.load(); }
    // Under Mutex(): the engine, created (not initialised) when there is none.
    static orvex::rtc::IRtcEngine* GetEngine();
    static orvex::rtc::IRtcEngine* Engine() { return sEngine.load(); }
    // Under Mutex(): the device managers go first, for they point into the
    // engine; then the engine and the singleton.
    static void CloseOrvexObject();

    // Under Mutex(): a fresh holder with a new manager of the existing engine
    // (empty when there is none or it refuses) replaces and releases the last.
    static AudioHolder& GetAudioManger();
    static VideoHolder& GetVdieoManger();
    static void ReleaseAudioManger();
    static void ReleaseVideoManger();

    bool SetVideoMaxBitrate();
    bool SetStandardVP8();
    int JoinChannel(const char* channel, unsigned int uid);
    int LeaveChannel();
    int MuteLocalVideo(bool mute);
    int MuteLocalAudio(bool mute);
    int MuteRemoteVideo(unsigned int uid, bool mute);
    int MuteRemoteAudio(unsigned int uid, bool mute);

private:
    COrvexObject() = default;

    static std::atomic<COrvexObject*> sInstance;
    static std::atomic<orvex::rtc::IRtcEngine*> sEngine;
    static std::unique_ptr<AudioHolder> sAudio;
    static std::unique_ptr<VideoHolder> sVideo;
    // A join the engine took since the last leave: the classroom leaves at the
    // lesson's end and again when it closes, and the engine answers a leave
    // outside a call with error 18.
    static std::atomic<bool> sInChannel;
};

}  // namespace lmorvex
