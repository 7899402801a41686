#pragma once
// The device report sent as "send device" and the peer's answer "update device".
#include <string>
#include <vector>

#include "lmws_export.h"
#include "websocket_string.h"

// Version record of the running system, as the operating-system query gives it.
struct OsVersionInfo {
    static constexpr unsigned kPlatformWin9x = 1;
    static constexpr unsigned kPlatformNt = 2;
    static constexpr int kProductWorkstation = 1;
    static constexpr int kArchitectureAmd64 = 9;

    unsigned major = 0;
    unsigned minor = 0;
    unsigned platformId = 0;
    int productType = 0;
    int processorArchitecture = 0;
    int serverR2 = 0;  // the server-R2 system metric
};

// Name of a Windows system from its version record; "" for combinations the
// table does not know.
std::string osNameFromVersion(const OsVersionInfo& info);
// PRETTY_NAME of an os-release file; "" when the file or the key is missing.
std::string osNameFromOsRelease(const std::string& path);
// The running system: "/etc/os-release"'s PRETTY_NAME, else "Linux" and the
// kernel release.
std::string getOsName();

class LMWS_API SendDeviceNode {
public:
    struct Device {
        WebSocketString name;
        WebSocketString id;
    };

    // Limits of the written texts, in characters; a text beyond one is refused.
    static constexpr size_t kMaxDeviceEntryLength = 1023;
    static constexpr size_t kMaxPingTextLength = 127;
    static constexpr size_t kMaxUserAgentLength = 127;
    static constexpr size_t kMaxEventLength = 4095;

    SendDeviceNode(const char* name, const char* qq, bool isok);
    SendDeviceNode(const SendDeviceNode& other);
    SendDeviceNode& operator=(const SendDeviceNode& other);
    ~SendDeviceNode();

    void addVoiceDevice(const char* name, const char* id);
    void addVidoeDevice(const char* name, const char* id);
    void setCurVoiceDevice(const char* name, const char* id);
    void setCurVideoDevice(const char* name, const char* id);
    void setPingTime(int milliseconds);
    void setPingInfo(const char* text);
    void setVoiceVolum(double volume);

    // The "send device" event array, texts JSON-escaped; empty when a text
    // exceeds its limit.
    std::string toJsonString() const;

private:
    std::vector<Device> voiceDevices;
    std::vector<Device> videoDevices;
    WebSocketString curVoiceName;
    WebSocketString curVoiceId;
    WebSocketString curVideoName;
    WebSocketString curVideoId;
    int pingTime;
    WebSocketString pingInfo;
    WebSocketString name;
    WebSocketString qq;
    WebSocketString osName;
    bool isok;
    int min;
    double voiceVolume;
};

// "update device": the devices the other side wants this client to use.
class LMWS_API UpdateDeviceNode {
public:
    UpdateDeviceNode(const std::string& eventText);
    UpdateDeviceNode(const UpdateDeviceNode& other);
    UpdateDeviceNode& operator=(const UpdateDeviceNode& other);
    ~UpdateDeviceNode();

    void paserJson(const std::string& eventText);

    WebSocketString mobile;
    WebSocketString voiceid;
    WebSocketString videoid;
};
