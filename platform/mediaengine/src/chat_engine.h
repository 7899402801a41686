#pragma once
// The chat engine: call lifecycle, the parameter store with the "che." keys
// it answers itself (devices, volumes, device tests, indications), and the
// audio and video engines.
// Any thread may call it; one mutex guards the state.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio_engine.h"
#include "engine_config.h"
#include "orvex_media_engine.h"
#include "video_engine.h"

namespace orvex::engine {

constexpr const char kEngineVersion[] = "1.0.0";
constexpr int kEngineBuild = 1;

class ChatEngine final : public media::IChatEngine {
public:
    // A profile that is a JSON object is applied like setParameters.
    explicit ChatEngine(const char* profile);

    void release() override;
    int init(media::IChatEngineObserver* observer) override;
    int initVideo() override;
    int terminate() override;
    int startCall() override;
    int stopCall() override;
    bool isCalling() override;
    int setParameters(const char* json) override;
    media::IAudioEngine* getAudioEngine() override;
    media::IVideoEngine* getVideoEngine() override;
    int getPerformanceCounters(void* counters) override;
    int setBoolParameter(const char* key, bool value) override;
    int setIntParameter(const char* key, int value) override;
    int setStringParameter(const char* key, const char* value) override;
    int setObjectParameter(const char* key, const char* json) override;
    int getParameter(const char* key, int argument, media::IParameterValue** value) override;
    int setChannelProfile(int profile) override;

private:
    // A value as it arrived, whichever setter carried it.
    struct KeyValue {
        enum Type { kBool, kInt, kString, kObject } type;
        bool boolean = false;
        int number = 0;
        std::string text;
    };

    ~ChatEngine() = default;
    int store(const char* key, std::string jsonText);
    // The result for a key the engine answers itself; kNotMine for others.
    int applyKey(const std::string& key, const KeyValue& value);
    // JSON text for a key the engine answers itself, or empty.
    std::string answerKey(const std::string& key);
    const EngineDevice* findDevice(const std::vector<EngineDevice>& devices, const std::string& id) const;
    CameraChoice cameraChoice(const std::string& id) const;
    static std::string deviceList(const std::vector<EngineDevice>& devices);

    std::mutex mutex_;
    media::IChatEngineObserver* observer_ = nullptr;
    bool initialized_ = false;
    bool calling_ = false;
    int channelProfile_ = 0;
    std::map<std::string, std::string> parameters_;  // key -> value as JSON text

    const int number_;  // creation order, names the playout file
    const EngineConfig config_;
    std::string recordingDevice_;
    std::string playbackDevice_;
    bool playbackChosen_ = false;  // else PULSE_SINK or the default sink plays
    std::string camera_;
    int inputVolume_ = kFullVolume;
    int outputVolume_ = kFullVolume;
    AudioEngine audio_;
    VideoEngine video_;
    bool videoInitialized_ = false;
};

}  // namespace orvex::engine
