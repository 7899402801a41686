// The call context's activities: the guarded join, leave and echo-test
// commands, and what beginning and ending a call makes and releases.
#include "call_context.h"
#include "call_manager.h"
#include "engine_notification.h"
#include "last_mile_test.h"
#include "log.h"
#include "peer_manager.h"
#include "rtc_context.h"
#include "system_helpers.h"

namespace orvex::rtc {

namespace {

constexpr int kErrorInvalidChannelKey = 101;
constexpr int kErrorInvalidChannelName = 102;
constexpr int kErrorNotIdleForJoin = 17;
constexpr int kErrorWrongState = 5;
constexpr int kErrorNotInCall = 18;
constexpr int kIdleNothingToStop = -2;
// An application id longer than this shows only its first and last two characters.
constexpr size_t kShownAppIdEnds = 2;

std::string maskedAppId(const std::string& id) {
    if (id.size() <= 2 * kShownAppIdEnds) return id;
    std::string masked = id;
    for (size_t i = kShownAppIdEnds; i + kShownAppIdEnds < masked.size(); ++i) masked[i] = '*';
    return masked;
}

}  // namespace

int CallContext::refuse(int code) {
    if (RtcEngineNotification* n = notification()) n->onError(code, nullptr);
    return -code;
}

int CallContext::joinChannel(const protocol::CmdJoinChannel& command) {
    if (command.channelKey.empty()) return refuse(kErrorInvalidChannelKey);
    if (command.channelName.empty()) return refuse(kErrorInvalidChannelName);
    if (callState != kCallIdle) {
        commons::log(4, "failed to join channel due to NOT in IDLE");
        return refuse(kErrorNotIdleForJoin);
    }
    beginCall(kCallInCall, &command);
    return callManager->joinChannel(command);
}

int CallContext::startEchoTest() {
    if (callState != kCallIdle) {
        commons::log(4, "failed to start echo test due to NOT in IDLE");
        return refuse(kErrorWrongState);
    }
    commons::log(1, "***ECHO TEST BEGIN");
    beginCall(kCallEchoTest, nullptr);
    return callManager->startEchoTest();
}

int CallContext::leaveChannel(const protocol::CmdLeaveChannel&) {
    if (callState != kCallInCall) {
        commons::log(4, "failed to leave channel due to NOT in CALL");
        return refuse(kErrorNotInCall);
    }
    if (!linkUp) commons::log(2, "leaving channel that was not joined yet");
    const int result = leaveThroughManager(&CallManager::leaveChannel);
    endCall(kCallInCall);
    return result;
}

int CallContext::stopEchoTest() {
    if (callState != kCallEchoTest) {
        commons::log(4, "failed to stop echo test due to NOT in ECHO TEST");
        return refuse(kErrorWrongState);
    }
    const int result = leaveThroughManager(&CallManager::stopEchoTest);
    endCall(kCallEchoTest);
    return result;
}

int CallContext::leaveThroughManager(int (CallManager::*leave)()) {
    // An owner that dropped the manager while the call ran (a teardown in the
    // wrong order) took the transports with it: nothing is left to send the
    // leave through, and the call still ends.
    if (!callManager) {
        commons::log(2, "ending a call whose call manager is already gone");
        return 0;
    }
    return (callManager.get()->*leave)();
}

int CallContext::stopActiveCall() {
    if (callState == kCallInCall) return leaveChannel(protocol::CmdLeaveChannel());
    if (callState == kCallEchoTest) return stopEchoTest();
    return kIdleNothingToStop;
}

void CallContext::resetCallFields() {
    channelName.clear();
    callId.clear();
    cid = 0;
    uid = 0;
    joinStartMs = 0;
    minRttMs = 0;
    linkUp = false;
    codecFallback = false;
    regionFlag = -1;
    connectionState = 2;
    lastUnendedSession.clear();
    lastFailedSession.clear();
}

void CallContext::beginCall(int callType, const protocol::CmdJoinChannel* command) {
    resetCallFields();
    // A running network test gives way to the call; its results are kept.
    setLastMileTest(false);
    CallParameters& p = *parameters;
    if (callType == kCallInCall) {
        if (p.channelProfile.value() == 2) {
            p.audioMuteMe.store(true);
            p.videoMuteMe.store(true);
        }
        if (RtcEngineNotification* n = notification()) n->attach(this);
    }
    callState = callType;
    if (command) {
        uid = command->uid;
        joinStartMs = command->startTimeMs;
        channelName = command->channelName;
        callId = commons::generate_uuid();
        cid = 0;
        commons::log(1, "***CALL BEGIN: appid:'%s' cname:'%s' info:'%s' sid:'%s'",
                     maskedAppId(context ? context->appId() : std::string()).c_str(), channelName.c_str(),
                     command->info.c_str(), callId.c_str());
        reportingEnabled = true;
    } else {
        reportingEnabled = false;
    }
    addRefMediaEngine();
    // The manager goes before the peer table it uses; begin follows an end,
    // so both are normally absent.
    callManager.reset();
    peerManager = createPeerManager(*this);
    // Made last: it finds the state, the media engine and the peer table in place.
    callManager = createCallManager(*this);
}

void CallContext::endCall(int callType) {
    callManager.reset();
    peerManager.reset();
    delRefMediaEngine();
    if (context) context->dataStreams().clear();
    resetCallFields();
    callState = kCallIdle;
    if (callType == kCallInCall) {
        if (RtcEngineNotification* n = notification()) n->detach(this);
        commons::log(1, "***CALL END");
    } else {
        if (RtcEngineNotification* n = notification()) n->resetConnectionState();
        commons::log(1, "***ECHO TEST END");
    }
    CallParameters& p = *parameters;
    p.audioMuteMe.store(false);
    p.audioMutePeers.store(false);
    p.videoMuteMe.store(false);
    p.videoMutePeers.store(false);
    p.encryptionMasterKey.store(std::string());
    setLastMileTest(p.lastmileTest.value());
}

int runJoinChannel(CallContext* call, const protocol::CmdJoinChannel& command) {
    return call ? call->joinChannel(command) : kNoCallContext;
}

int runLeaveChannel(CallContext* call, const protocol::CmdLeaveChannel& command) {
    return call ? call->leaveChannel(command) : kNoCallContext;
}

int runEchoTest(CallContext* call, const protocol::CmdEchoTest& command) {
    if (!call) return kNoCallContext;
    return command.start ? call->startEchoTest() : call->stopEchoTest();
}

int runStreamMessage(CallContext* call, protocol::CmdStreamMessage& command) {
    if (!call || call->callState != kCallInCall || !call->callManager) return kStreamMessageOutsideCall;
    return call->callManager->sendStreamMessage(command.streamId, command.seq, command.data);
}

}  // namespace orvex::rtc
