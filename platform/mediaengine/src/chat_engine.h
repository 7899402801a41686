#pragma once
// The chat engine: call lifecycle and the parameter store. Audio and video
// engines are not there yet (slots 9 and 10 answer null).
// Any thread may call it; one mutex guards the state.
#include <map>
#include <mutex>
#include <string>

#include "orvex_media_engine.h"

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
    ~ChatEngine() = default;
    int store(const char* key, std::string jsonText);

    std::mutex mutex_;
    media::IChatEngineObserver* observer_ = nullptr;
    bool initialized_ = false;
    bool calling_ = false;
    int channelProfile_ = 0;
    std::map<std::string, std::string> parameters_;  // key -> value as JSON text
};

}  // namespace orvex::engine
