#pragma once
// Records the application hands to the engine: the initialisation records,
// the view binding and the web agent's video figures. Plain values.
#include <cstdint>
#include <string>

namespace orvex::rtc {

class IRtcEngineEventHandler;

// The short initialisation record.
struct RtcEngineContext {
    IRtcEngineEventHandler* eventHandler = nullptr;  // not owned; valid until the engine is released
    const char* appId = nullptr;
};

// The full initialisation record. Empty folders are filled with their
// defaults when the engine initialises.
struct RtcEngineContextEx {
    IRtcEngineEventHandler* eventHandler = nullptr;  // not owned; valid until the engine is released
    bool isExHandler = false;                         // eventHandler is an IRtcEngineEventHandlerEx
    const char* appId = nullptr;
    uint32_t context = 0;  // not used by the engine
    std::string deviceInfo;
    std::string configDirectory;  // where the parameter override file is looked for
    std::string dataDirectory;    // the SDK log and the engine's data
    std::string pluginDirectory;  // media-engine plugins
};

// Binds a video view to a user; uid 0 is the local user.
struct VideoCanvas {
    void* view = nullptr;  // window handle
    int renderMode = 0;
    unsigned int uid = 0;
    void* priv = nullptr;  // handed to the media engine with the view
};

// The web agent's video statistics, carried unchanged to the reporter; the
// first number is the remote user's uid.
struct WebAgentVideoStats {
    uint32_t uid = 0;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    uint32_t value3 = 0;
    uint32_t value4 = 0;
};

}  // namespace orvex::rtc
