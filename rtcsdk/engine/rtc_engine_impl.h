#pragma once
// `RtcEngine`, the object behind IRtcEngineEx. Operations run on the caller's
// thread: they check arguments and state, then queue a command (or a
// parameter text) for "RtcEngineThread", which owns everything the engine
// context holds. Initialisation and release run on the application's thread
// and overlap no other call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "network_monitor.h"
#include "rtc_engine.h"
#include "sdk_version.h"

namespace orvex::media {
class MediaEngineImpl;
}

namespace orvex::rtc {

class CommandClient;
class CommandQueue;
class RtcEngineController;


constexpr char kLogFileName[] = "orvexsdk.log";
constexpr int kLogFileMaxBytes = 0x40000;
constexpr size_t kMaxChannelNameBytes = 64;
constexpr size_t kMaxStreamMessageBytes = 1024;
constexpr size_t kMaxReportMessageBytes = 1200;
constexpr size_t kMaxQualityReportUrlChars = 256;
// The quality-report service; the environment variable names another.
constexpr char kQualityReportBaseUrl[] = "http://127.0.0.1";
constexpr char kQualityReportUrlVariable[] = "ORVEXRTC_QUALITY_REPORT_URL";

// Whether a channel name is 1 to 64 bytes of printable ASCII without
// '"', '\'', '*', '/' and '\\'.
bool isValidChannelName(const char* name);
// RFC 3986 percent-encoding: unreserved characters stay, every other byte
// becomes %XX.
std::string percentEncode(const std::string& text);
// `directory` and the log file name, "/" between them unless the directory
// already ends in a separator.
std::string logFilePath(const std::string& directory);

// Home thread: none of its own. Application threads call it; what it owns
// lives on "RtcEngineThread" and is reached through the command queues.
class RtcEngine final : public IRtcEngineEx {
public:
    // The network watcher of the engine context; tests pass one that never
    // fires on its own.
    explicit RtcEngine(
        commons::network::watcher_factory watcher = commons::network::netlink_watcher_factory());
    ~RtcEngine() override;
    RtcEngine(const RtcEngine&) = delete;
    RtcEngine& operator=(const RtcEngine&) = delete;

    void release() override;
    void releaseAfterStop() override;
    int initialize(const RtcEngineContext& context) override;
    int queryInterface(int id, void** out) override;
    const char* getVersion(int* build) override;
    const char* getErrorDescription(int code) override;
    int joinChannel(const char* channelKey, const char* channelName, const char* info, unsigned int uid) override;
    int leaveChannel() override;
    int renewChannelKey(const char* channelKey) override;
    int setChannelProfile(int profile) override;
    int startEchoTest() override;
    int stopEchoTest() override;
    int enableNetworkTest() override;
    int disableNetworkTest() override;
    int enableVideo() override;
    int disableVideo() override;
    int startPreview() override;
    int stopPreview() override;
    int setVideoProfile(int profile, bool swapWidthAndHeight) override;
    int setupRemoteVideo(const VideoCanvas& canvas) override;
    int setupLocalVideo(const VideoCanvas& canvas) override;
    int getCallId(IString** callId) override;
    int rate(const char* callId, int rating, const char* description) override;
    int complain(const char* callId, const char* description) override;
    int registerPacketObserver(IPacketObserver* observer) override;
    int setEncryptionMode(const char* mode) override;
    int setEncryptionSecret(const char* secret) override;
    int createDataStream(int* streamId, bool reliable, bool ordered) override;
    int sendStreamMessage(int streamId, const char* data, size_t length) override;

    int initializeEx(const RtcEngineContextEx& context) override;
    int setVideoCanvas(const VideoCanvas& canvas) override;
    int setParameters(const char* parameters) override;
    int getParameters(const char* request, commons::cjson::JsonWrapper& answer) override;
    int setProfile(const char* profile, bool merge) override;
    int getProfile(commons::cjson::JsonWrapper& answer) override;
    int setNetworkInfo(commons::network::network_info_t& info) override;
    int sendReportMessage(const char* data, size_t length, int type) override;
    int getVideoProfile(int profile, VideoProfileRecord& record) override;
    RtcContext* getContext() override;
    int enableLogCallback(bool enabled) override;
    int makeQualityReportUrl(const char* channelName, unsigned int listenerUid, unsigned int speakerUid, int format,
                             IString** url) override;
    const char* getInfoText() override;
    int reportWebAgentVideoStats(const WebAgentVideoStats& stats) override;
    int writeLog(int level, const char* text) override;
    int setCustomVideoProfile(int width, int height, int frameRate, int bitrate) override;

    // The initialisation body; 0 always.
    int startEngine(const RtcEngineContextEx& context);
    // The stopping body; with `sync` it also waits for the delivery thread.
    int stopEngine(bool sync);

    // For tests: the command queue while the engine runs.
    CommandQueue* commandQueue() const { return commandQueue_.get(); }

private:
    struct LogHolder;

    // The worker thread's body.
    void run();
    bool ready() const { return initialized_.load(std::memory_order_acquire); }
    // The network watcher's thread: the record goes to the worker as a command.
    void onPlatformNetworkInfo(const commons::network::network_info_t& info);
    int writeBool(const char* key, bool value);
    int writeString(const char* key, const char* value);

    std::atomic<bool> initialized_{false};
    std::unique_ptr<std::thread> worker_;
    std::unique_ptr<CommandQueue> commandQueue_;
    std::unique_ptr<CommandClient> commandClient_;
    std::unique_ptr<CommandQueue> streamQueue_;
    std::unique_ptr<CommandClient> streamClient_;
    std::unique_ptr<RtcEngineController> controller_;
    std::unique_ptr<RtcContext> context_;
    LogHolder* logHolder_ = nullptr;
    std::unique_ptr<media::MediaEngineImpl> mediaEngine_;
    commons::network::watcher_factory watcherFactory_;
    // Orders the watcher's commands against the stop: after the flag is
    // cleared under it, no command from that thread reaches the client.
    std::mutex networkHookMutex_;
};

}  // namespace orvex::rtc
