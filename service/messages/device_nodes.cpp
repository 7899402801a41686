/*
 * Builds the outgoing "send device" event text and reads the incoming "update device" one. A
 * report starts with presets and the system's name, collects devices, current choices and ping
 * data through its setters, and is checked and joined in toJsonString. Every text passes through
 * JSON escaping before its length is measured, so the limits apply to what is really sent. The
 * answer is read with the shared permissive JSON helpers, which turn missing members into empty
 * texts. The system name comes from the os-release file or uname, while a separate table maps
 * Windows version numbers to names.
 */
#include "device_nodes.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>

#include "json_reading.h"

namespace js = lmws::json;

namespace {

constexpr const char* kClientAgent = "CPPCLIENT_1.0.1.1";
constexpr const char* kOsReleasePath = "/etc/os-release";
// Sent as "70ms" when setPingTime was not called before the report is written.
constexpr int kDefaultPingTimeMs = 70;
constexpr int kDefaultMin = 300;

// Escaped form of a node text. A null pointer from toString counts as empty text, since
// std::string must not be built from null.
std::string text(const WebSocketString& value) {
    return value.toString() ? js::escape(value.toString()) : std::string();
}

// The device list, or false when an entry exceeds its limit.
bool writeDevices(const std::vector<SendDeviceNode::Device>& devices, std::string& out) {
    // Overwrites whatever out held. After a false return it holds an unfinished list, so the
    // caller has to discard it.
    out = "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::string entry =
            "{\"name\":\"" + text(devices[i].name) + "\",\"id\":\"" + text(devices[i].id) + "\"}";
        // Measured after escaping and with the JSON around it: the fixed part takes 19 bytes,
        // which leaves 1004 for name and id together. One oversized entry refuses the whole list
        // instead of being dropped.
        if (entry.size() > SendDeviceNode::kMaxDeviceEntryLength) return false;
        if (i > 0) out += ',';
        out += entry;
    }
    out += ']';
    return true;
}

// Strips one pair of matching quotes: "Linux" in quotes has 7 characters, and substr(1, 5) keeps
// the inner 5. A lone quote character or unequal quotes stay as they are, and backslash escapes
// inside are not resolved.
std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

// Branches on the major number first, then the minor. A known major with an unlisted minor gives
// "", whereas a major outside 4 to 6 gives the "unknow os" text, so callers can meet both forms.
std::string osNameFromVersion(const OsVersionInfo& info) {
    const bool workstation = info.productType == OsVersionInfo::kProductWorkstation;
    switch (info.major) {
        case 4:
            // Version 4.0 is shared by two systems, so the platform id has to decide between them.
            if (info.minor == 0 && info.platformId == OsVersionInfo::kPlatformNt)
                return "Microsoft Windows NT 4.0";
            if (info.minor == 0 && info.platformId == OsVersionInfo::kPlatformWin9x)
                return "Microsoft Windows 95";
            if (info.minor == 10) return "Microsoft Windows 98";
            if (info.minor == 90) return "Microsoft Windows Me";
            return std::string();
        case 5:
            if (info.minor == 0) return "Microsoft Windows 2000";
            if (info.minor == 1) return "Microsoft Windows XP";
            // Version 5.2 also covers several systems: a workstation on AMD64 is tested first, and
            // everything else is told apart by the server-R2 metric.
            if (info.minor == 2) {
                if (workstation && info.processorArchitecture == OsVersionInfo::kArchitectureAmd64)
                    return "Microsoft Windows XP Professional x64 Edition";
                return info.serverR2 == 0 ? "Microsoft Windows Server 2003"
                                          : "Microsoft Windows Server 2003 R2";
            }
            return std::string();
        case 6:
            if (info.minor == 0)
                return workstation ? "Microsoft Windows Vista" : "Microsoft Windows Server 2008";
            if (info.minor == 1)
                return workstation ? "Microsoft Windows 7" : "Microsoft Windows Server 2008 R2";
            if (info.minor == 2)
                return workstation ? "Microsoft Windows 10" : "Microsoft Windows Server 10";
            return std::string();
        default:
            return "unknow os";
    }
}

std::string osNameFromOsRelease(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // 12 is the length of "PRETTY_NAME=", so substr(12) starts at the value. Shorter lines
        // simply compare unequal. The first matching line wins, and a file that can't be opened
        // ends the loop at once.
        if (line.compare(0, 12, "PRETTY_NAME=") == 0) return unquote(line.substr(12));
    }
    return std::string();
}

std::string getOsName() {
    // An empty PRETTY_NAME is treated like a missing one and falls through to uname.
    std::string name = osNameFromOsRelease(kOsReleasePath);
    if (!name.empty()) return name;
    struct utsname system {};
    if (uname(&system) != 0) return "Linux";
    return std::string("Linux ") + system.release;
}

// --------------------------------------------------------------- SendDeviceNode

SendDeviceNode::SendDeviceNode(const char* name, const char* qq, bool isok)
    : pingTime(kDefaultPingTimeMs),
      name(name),
      qq(qq),
      osName(getOsName()),
      isok(isok),
      min(kDefaultMin),
      voiceVolume(0) {}

// A copy takes over the stored osName; the system is not asked again.
SendDeviceNode::SendDeviceNode(const SendDeviceNode& other) = default;
SendDeviceNode& SendDeviceNode::operator=(const SendDeviceNode& other) = default;
SendDeviceNode::~SendDeviceNode() = default;

// Entries keep the order of the calls and duplicates are not filtered. Lengths are not checked
// here but when the report is written.
void SendDeviceNode::addVoiceDevice(const char* name, const char* id) {
    voiceDevices.push_back(Device{WebSocketString(name), WebSocketString(id)});
}

void SendDeviceNode::addVidoeDevice(const char* name, const char* id) {
    videoDevices.push_back(Device{WebSocketString(name), WebSocketString(id)});
}

// The current device is stored apart from the device list and is not compared with it, so it may
// name a device that was never added.
void SendDeviceNode::setCurVoiceDevice(const char* name, const char* id) {
    curVoiceName = name;
    curVoiceId = id;
}

void SendDeviceNode::setCurVideoDevice(const char* name, const char* id) {
    curVideoName = name;
    curVideoId = id;
}

void SendDeviceNode::setPingTime(int milliseconds) { pingTime = milliseconds; }

void SendDeviceNode::setPingInfo(const char* text) { pingInfo = text; }

void SendDeviceNode::setVoiceVolum(double volume) { voiceVolume = volume; }

// Works on the members without changing them, so it can be called repeatedly between setter calls.
// An empty result means refusal; a valid event is at least an array with its fixed keys.
std::string SendDeviceNode::toJsonString() const {
    std::string voiceList;
    std::string videoList;
    if (!writeDevices(voiceDevices, voiceList) || !writeDevices(videoDevices, videoList))
        return std::string();
    // The info text follows the unit directly: 70 and "x" give "70msx".
    const std::string pingText = std::to_string(pingTime) + "ms" + text(pingInfo);
    // The agent name and the blank take 18 of the 127 bytes, leaving 109 for the escaped system
    // name.
    const std::string userAgent = text(osName) + " " + kClientAgent;
    if (pingText.size() > kMaxPingTextLength || userAgent.size() > kMaxUserAgentLength)
        return std::string();

    // The first snprintf writes nothing and returns the length needed, so a large volume can't be
    // cut off. 0.5 gives "0.500000", hence 8 characters; the second call gets one more for the
    // terminating NUL.
    std::string volume(static_cast<size_t>(std::snprintf(nullptr, 0, "%lf", voiceVolume)), '\0');
    std::snprintf(&volume[0], volume.size() + 1, "%lf", voiceVolume);

    std::string out;
    out += "[\"send device\",{\"voice\":{\"currentid\":\"" + text(curVoiceId);
    out += "\",\"devices\":" + voiceList;
    out += ",\"currentname\":\"" + text(curVoiceName);
    out += "\",\"volume\":";
    out += volume;
    out += "},\"video\":{\"currentid\":\"" + text(curVideoId);
    out += "\",\"devices\":" + videoList;
    out += ",\"currentname\":\"" + text(curVideoName);
    out += "\"},\"pingtime\":\"" + pingText;
    out += "\",\"name\": \"" + text(name);
    out += "\",\"qq\": \"" + text(qq);
    out += "\",\"min\":" + std::to_string(min);
    out += ",\"userAgent\":\"" + userAgent;
    out += "\",\"isok\":";
    out += isok ? "true" : "false";
    out += "}]";
    // Pieces that each passed their own limit can still add up to more than the event may hold, so
    // the sum is checked again.
    if (out.size() > kMaxEventLength) return std::string();
    return out;
}

// ------------------------------------------------------------- UpdateDeviceNode

UpdateDeviceNode::UpdateDeviceNode(const std::string& eventText) { paserJson(eventText); }

UpdateDeviceNode::UpdateDeviceNode(const UpdateDeviceNode& other) = default;
UpdateDeviceNode& UpdateDeviceNode::operator=(const UpdateDeviceNode& other) = default;
UpdateDeviceNode::~UpdateDeviceNode() = default;

// Can be called again on the same node. The payload is element 1 of a two-element array; element 0
// is not looked at.
void UpdateDeviceNode::paserJson(const std::string& eventText) {
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) {
        // Clearing all three keeps a rejected text from leaving the values of an earlier event
        // behind.
        mobile = voiceid = videoid = "";
        return;
    }
    const Json::Value& payload = root[1];
    mobile = js::asWsText(js::member(payload, "mobile"));
    voiceid = js::asWsText(js::member(payload, "voiceid"));
    videoid = js::asWsText(js::member(payload, "videoid"));
}
