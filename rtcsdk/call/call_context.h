#pragma once
// The call session of one engine: identity and state of the current call,
// its parameters and the signal block through which the call's components
// meet. Registered in the engine context as task context 2.
//
// Lives on the engine thread; other threads reach it through the command queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "call_parameters.h"
#include "call_view.h"
#include "media_engine.h"
#include "parameter_registry.h"
#include "task_context.h"

namespace orvex::rtc {

class CallManager;
class LastMileTest;
class MediaEngine;
class PeerManager;
class PolicyService;
class RecordingService;
class CallContext;
class RtcEngineNotification;

// The parameter override file in the configuration folder.
constexpr char kOverrideFileName[] = "orvexsdk.json";
// A larger override file is ignored like an unreadable one.
constexpr size_t kMaxOverrideFileBytes = 1 << 20;
// "rtc.log_file" moves the SDK log to a file of this size limit.
constexpr int kLogFileSizeLimit = 0x40000;

// The media engine's factory: the media-engine bridge (che::ChatEngine)
// unless a test or a benchmark installs a factory of its own.
using MediaEngineFactory = std::function<std::unique_ptr<MediaEngine>(CallContext&)>;
std::unique_ptr<MediaEngine> createMediaEngine(CallContext& context);
// Null restores the default. Any thread, before engines exist.
void setMediaEngineFactory(MediaEngineFactory factory);

// The call context's other owned components, each made on the heap for its
// one owner (allocation failure throws).
std::unique_ptr<CallParameters> createCallParameters(ParameterRegistry& registry);
// The policy and recording services come from factories that tests may
// replace (null restores the default; any thread, before engines exist): the
// default services fetch from the configured servers, or nothing for a call
// context without an engine context.
std::unique_ptr<PolicyService> createPolicyService(CallContext& context, bool localOverride);
std::unique_ptr<RecordingService> createRecordingService(CallContext& context);
using PolicyServiceFactory = std::function<std::unique_ptr<PolicyService>(CallContext&, bool localOverride)>;
using RecordingServiceFactory = std::function<std::unique_ptr<RecordingService>(CallContext&)>;
void setPolicyServiceFactory(PolicyServiceFactory factory);
void setRecordingServiceFactory(RecordingServiceFactory factory);
std::unique_ptr<LastMileTest> createLastMileTest(CallContext& context);
// Made at call begin: the running call's peer table and packet router.
std::unique_ptr<PeerManager> createPeerManager(CallContext& context);
std::unique_ptr<CallManager> createCallManager(CallContext& context);

enum CallState : int {
    kCallIdle = 0,
    kCallInCall = 1,
    kCallEchoTest = 2,
};

class CallContext : public TaskContextBase<2>, public IRtcParameter, public CallView {
public:
    // The engine's start: the cells go into the engine context's registry and
    // the folder's override file is applied (an empty folder names the
    // process's current directory).
    CallContext(RtcContext* context, const std::string& configDirectory);
    // Without an engine context (or beside it): the cells go into `registry`;
    // no override file is read unless a folder is given.
    CallContext(RtcContext* context, ParameterRegistry& registry,
                const std::optional<std::string>& configDirectory = std::nullopt);
    ~CallContext() override;
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

    // Keys without a cell of their own (the registry's fallback): the log
    // file and filter, a video-stream request, the recording requests; any
    // other key is declined (`handled` cleared). Reads answer "rtc.call_id".
    int setValue(const std::string& key, const commons::cjson::JsonWrapper& value, bool& handled) override;
    int getValue(const std::string& key, const char* argument, commons::cjson::JsonWrapper& value) override;

    // The filter of "rtc.encryption.mode": -5 in a call; otherwise empty,
    // "aes-128-xts" or "aes-256-xts" in any letter case (else -2), rewritten
    // to lower case.
    int filterEncryptionMode(std::string& mode);
    // Packets need the extra stage: the application observes them or a
    // master key is set.
    bool isPacketEncryptionEnabled() const;

    // Applies "orvexsdk.json" of the folder quietly through the registry,
    // keeping values for owners to come; false when it is missing, empty,
    // over 1 MiB or not JSON.
    bool applyOverrideFile(const std::string& configDirectory);
    // Asks for another video stream (0 to 3) of a remote user.
    void requestVideoStream(uint32_t uid, int stream);

    // The guarded commands: 0, or a negated error code that was also raised
    // as an error event (nothing changes then). One activity at a time: a
    // call or an echo test.
    int joinChannel(const protocol::CmdJoinChannel& command);
    int leaveChannel(const protocol::CmdLeaveChannel& command);
    int startEchoTest();
    int stopEchoTest();
    // Leaves the call or stops the echo test; -2 while idle.
    int stopActiveCall();
    bool isIdle() const { return callState == kCallIdle; }
    bool isInEchoTest() const { return callState == kCallEchoTest; }
    // Starts an activity (no command for an echo test): fresh call fields, a
    // media-engine reference, then the peer table and the call manager.
    void beginCall(int callType, const protocol::CmdJoinChannel* command);
    // Releases what beginCall made, clears the data streams and the per-call
    // parameters, and resumes a network test that was on.
    void endCall(int callType);
    void resetCallFields();

    // Handlers bound to cells. Each reports its API call (silent while the
    // notification is quiet).
    // "rtc.lastmile_test": the probe on or off, in any state.
    void onNetworkTestChanged(bool on);
    // "rtc.video.enabled": local video follows while a call or the preview runs.
    void onVideoEnabledChanged(bool enabled);
    // "rtc.video.preview": a media-engine reference while previewing; refused
    // (logged only) outside IDLE. A stop without a start releases nothing.
    void onPreviewChanged(bool start);
    // The filter of "rtc.video.profile": -5 in a call, -2 for a profile the
    // table lacks; a running media engine gets the new encoder settings.
    int filterVideoProfile(int& profile, bool& landscape);
    // "rtc.channel_profile": free, broadcaster or audience, quietly.
    void onChannelProfileChanged(int profile);
    // The stored video profile looked up; false when the table lacks it.
    bool getVideoProfile(VideoEncoderConfig& out);
    bool isBroadcastChannelProfile() const;

    // The engine context's network: its type (-1 without a context) and the
    // address family to use (2 or 23; 2 without a context).
    int networkType() const;
    int preferredFamily() const;
    bool isIpv4Network() const { return preferredFamily() == 2; }
    // The engine context's notification; null without a context.
    RtcEngineNotification* notification() const;
    // What the engine's notification and context read of the call.
    Fields viewFields() const override;
    std::vector<int32_t>* reportCounters() override;

    // The media engine lives while references are held: made by the first,
    // destroyed when the count reaches 0.
    void addRefMediaEngine();
    void delRefMediaEngine();
    // The last-mile probe runs while on; stopping it keeps its two results.
    // Always 0.
    int setLastMileTest(bool on);

    ParameterRegistry& parameterRegistry;
    std::unique_ptr<CallParameters> parameters;
    std::unique_ptr<PolicyService> policyService;
    std::unique_ptr<RecordingService> recordingService;
    std::unique_ptr<MediaEngine> mediaEngine;
    std::unique_ptr<LastMileTest> lastMileTest;
    // The running call's packet router and peer table; the router goes first.
    std::unique_ptr<CallManager> callManager;
    std::unique_ptr<PeerManager> peerManager;

    int mediaEngineRefs = 0;
    // References taken by reading "rtc.addref_media_engine" and not yet
    // given back; a give-back without one is refused.
    int parameterMediaEngineRefs = 0;
    // References the preview holds: a stop only gives back what a start took.
    int previewMediaEngineRefs = 0;
    std::string channelName;
    std::string callId;
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint64_t joinStartMs = 0;  // SDK clock when the application called join
    uint64_t serverTs = 0;
    uint64_t serverTsLocalMs = 0;
    uint16_t minRttMs = 0;
    bool linkUp = false;
    bool codecFallback = false;
    int regionFlag = -1;       // 1 when a lookup reply named the region "CN"
    int connectionState = 2;   // 2 joined or reset, 1 lost
    int callState = kCallIdle;
    bool reportingEnabled = true;
    uint32_t lastMileResultA = 0;
    uint32_t lastMileResultB = 0;
    std::string lastUnendedSession;
    std::string lastFailedSession;

private:
    // Raises `code` as an error event; its negation.
    int refuse(int code);
    // The call manager's part of a leave or echo-test stop, when it is still there.
    int leaveThroughManager(int (CallManager::*leave)());
    void reportApiCall(const char* api);
    // Through the engine context, which applies its profile's adjustments;
    // the bare table without one.
    bool lookUpVideoProfile(int profile, bool landscape, VideoEncoderConfig& out);
    void mergeAudioEngineProfile(bool audience);
    void clearAudioEngineProfile();
};

// The commands of the engine's queue that reach the call session. A command
// queued before the service stopped may find no call context: the activity
// commands then answer -7, a stream message 113 (as outside a call).
constexpr int kNoCallContext = -7;
constexpr int kStreamMessageOutsideCall = 113;
int runJoinChannel(CallContext* call, const protocol::CmdJoinChannel& command);
int runLeaveChannel(CallContext* call, const protocol::CmdLeaveChannel& command);
int runEchoTest(CallContext* call, const protocol::CmdEchoTest& command);
// 0 when the running call took the message.
int runStreamMessage(CallContext* call, protocol::CmdStreamMessage& command);

}  // namespace orvex::rtc
