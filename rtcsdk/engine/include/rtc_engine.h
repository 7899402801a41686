#pragma once
// The engine as the application sees it: `IRtcEngine` (slots 0-28) and
// `IRtcEngineEx` (a virtual destructor at slot 29, then slots 30-45), the
// library's string object and the records the operations take. The order of
// the virtual operations is the contract with the application; append
// nothing in between.
#include <cstddef>
#include <cstdint>

#include "rtc_engine_context.h"
#include "rtc_event_handler.h"

namespace orvex::commons::cjson {
class JsonWrapper;
}
namespace orvex::commons::network {
struct network_info_t;
}

namespace orvex::rtc {

class IPacketObserver;
class RtcContext;

// A text handed to the application; the receiver owns it and frees it with
// `release`.
class IString {
public:
    virtual bool empty() const = 0;
    virtual const char* c_str() = 0;
    virtual const char* data() = 0;
    virtual size_t length() = 0;
    virtual void release() = 0;

protected:
    ~IString() = default;
};

// Interface ids of `queryInterface`.
enum InterfaceId : int {
    kInterfaceAudioDeviceManager = 1,  // a new IAudioDeviceManager, owned by the caller
    kInterfaceVideoDeviceManager = 2,  // a new IVideoDeviceManager, owned by the caller
    kInterfaceParameter = 3,           // a new IRtcEngineParameter, owned by the caller
    kInterfaceMediaEngine = 4,         // the engine's IMediaEngine, owned by the engine
    kInterfaceEngine = 0xACBD,         // the engine itself
};

// What `getVideoProfile` fills; the first member is left as it was.
struct VideoProfileRecord {
    int32_t reserved = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitrate = 0;  // kbps
    int32_t frameRate = 0;
};

class IRtcEngine {
public:
    virtual void release() = 0;
    virtual void releaseAfterStop() = 0;
    virtual int initialize(const RtcEngineContext& context) = 0;
    virtual int queryInterface(int id, void** out) = 0;
    virtual const char* getVersion(int* build) = 0;
    virtual const char* getErrorDescription(int code) = 0;
    virtual int joinChannel(const char* channelKey, const char* channelName, const char* info, unsigned int uid) = 0;
    virtual int leaveChannel() = 0;
    virtual int renewChannelKey(const char* channelKey) = 0;
    virtual int setChannelProfile(int profile) = 0;
    virtual int startEchoTest() = 0;
    virtual int stopEchoTest() = 0;
    virtual int enableNetworkTest() = 0;
    virtual int disableNetworkTest() = 0;
    virtual int enableVideo() = 0;
    virtual int disableVideo() = 0;
    virtual int startPreview() = 0;
    virtual int stopPreview() = 0;
    virtual int setVideoProfile(int profile, bool swapWidthAndHeight) = 0;
    virtual int setupRemoteVideo(const VideoCanvas& canvas) = 0;
    virtual int setupLocalVideo(const VideoCanvas& canvas) = 0;
    virtual int getCallId(IString** callId) = 0;
    virtual int rate(const char* callId, int rating, const char* description) = 0;
    virtual int complain(const char* callId, const char* description) = 0;
    virtual int registerPacketObserver(IPacketObserver* observer) = 0;
    virtual int setEncryptionMode(const char* mode) = 0;
    virtual int setEncryptionSecret(const char* secret) = 0;
    virtual int createDataStream(int* streamId, bool reliable, bool ordered) = 0;
    virtual int sendStreamMessage(int streamId, const char* data, size_t length) = 0;

protected:
    ~IRtcEngine() = default;
};

class IRtcEngineEx : public IRtcEngine {
public:
    virtual ~IRtcEngineEx() {}
    virtual int initializeEx(const RtcEngineContextEx& context) = 0;
    virtual int setVideoCanvas(const VideoCanvas& canvas) = 0;
    virtual int setParameters(const char* parameters) = 0;
    virtual int getParameters(const char* request, commons::cjson::JsonWrapper& answer) = 0;
    virtual int setProfile(const char* profile, bool merge) = 0;
    virtual int getProfile(commons::cjson::JsonWrapper& answer) = 0;
    virtual int setNetworkInfo(commons::network::network_info_t& info) = 0;
    virtual int sendReportMessage(const char* data, size_t length, int type) = 0;
    virtual int getVideoProfile(int profile, VideoProfileRecord& record) = 0;
    virtual RtcContext* getContext() = 0;
    virtual int enableLogCallback(bool enabled) = 0;
    virtual int makeQualityReportUrl(const char* channelName, unsigned int listenerUid, unsigned int speakerUid,
                                     int format, IString** url) = 0;
    virtual const char* getInfoText() = 0;
    virtual int reportWebAgentVideoStats(const WebAgentVideoStats& stats) = 0;
    virtual int writeLog(int level, const char* text) = 0;
    virtual int setCustomVideoProfile(int width, int height, int frameRate, int bitrate) = 0;
};

}  // namespace orvex::rtc
