#pragma once
// The call session of one engine: identity and state of the current call,
// its parameters and the signal block through which the call's components
// meet. Registered in the engine context as task context 2.
//
// Lives on the engine thread; other threads reach it through the command queue.
#include <cstdint>
#include <memory>
#include <string>

#include "call_context_signals.h"
#include "call_parameters.h"
#include "parameter_registry.h"
#include "task_context.h"

namespace orvex::rtc {

enum CallState : int {
    kCallIdle = 0,
    kCallInCall = 1,
    kCallEchoTest = 2,
};

class CallContext : public TaskContextBase<2>, public IRtcParameter, public CallContextSignals {
public:
    // The registry holds the call's parameter cells while the context lives.
    CallContext(RtcContext* context, ParameterRegistry& registry);
    ~CallContext() override;
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

    // Keys without a cell of their own (the registry's fallback); none is
    // known yet, so every key is declined (`handled` cleared) and none answered.
    int setValue(const std::string& key, const commons::cjson::JsonWrapper& value, bool& handled) override;
    int getValue(const std::string& key, const char* argument, commons::cjson::JsonWrapper& value) override;

    // The filter of "rtc.encryption.mode": -5 in a call; otherwise empty,
    // "aes-128-xts" or "aes-256-xts" in any letter case (else -2), rewritten
    // to lower case.
    int filterEncryptionMode(std::string& mode);
    // Packets need the extra stage: the application observes them or a
    // master key is set.
    bool isPacketEncryptionEnabled() const;

    ParameterRegistry& parameterRegistry;
    std::unique_ptr<CallParameters> parameters;

    int mediaEngineRefs = 0;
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
};

}  // namespace orvex::rtc
