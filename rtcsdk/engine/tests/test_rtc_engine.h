/*
 * Lets parameter, device-manager and camera code run against an engine that does no media work. A
 * text passed to setParameters is recorded and applied to the registry member before the call
 * returns, and getParameters answers from that same registry, so a test can write, read back and
 * then inspect the public vectors. The video switches go through writeBool, which puts an
 * RtcEngineParameterImpl on top of this engine. The flag given at construction decides whether the
 * working operations run or answer -7.
 */
#pragma once
// An engine double whose parameter texts go straight to a real registry
// (with a real call context) on the test's thread.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "call_context.h"
#include "device_managers.h"
#include "engine_parameter.h"
#include "json_wrapper.h"
#include "parameter_registry.h"
#include "rtc_engine.h"

namespace enginetest {

// The one place that builds a call context for these tests.
inline std::unique_ptr<orvex::rtc::CallContext> makeTestCallContext(orvex::rtc::ParameterRegistry& registry) {
    // The first argument is null because the double has no RTC context to offer; getContext
    // answers null as well.
    return std::make_unique<orvex::rtc::CallContext>(nullptr, registry);
}

// An engine before its engine object exists: the parameter texts and the
// interfaces of ids 1 to 3 are real, the video operations the camera test
// uses write their keys as the engine does, the call id is read as the engine
// reads it, the rest answer -1.
class TestRtcEngine final : public orvex::rtc::IRtcEngineEx {
public:
    // Differs from the -7 (not initialized) and -2 (bad argument or unknown id) of the working
    // paths, so a test can tell an operation the double does not model from a refused one.
    static constexpr int kNotInDouble = -1;

    // Without a call context, call stays null and setParameters treats the engine as not in a
    // call.
    explicit TestRtcEngine(bool initialized = true, bool withCallContext = true) : initialized_(initialized) {
        if (withCallContext) call = makeTestCallContext(registry);
    }

    // Declared before call on purpose: members are destroyed in reverse order, so the registry
    // outlives the context that was built with a reference to it.
    orvex::rtc::ParameterRegistry registry{nullptr};
    std::unique_ptr<orvex::rtc::CallContext> call;
    // Accepted texts in call order; null, empty and uninitialized calls leave no entry.
    std::vector<std::string> setTexts;
    std::vector<std::string> readRequests;
    std::vector<orvex::rtc::VideoCanvas> canvases;

    // Counts requests, not occurrences: a request that names the key twice adds one. The
    // surrounding quotes make the whole key match, so "rtc.video" does not count a request for
    // "rtc.video.enabled".
    int readsOf(const std::string& key) const {
        int n = 0;
        for (const auto& request : readRequests) n += request.find('"' + key + '"') != std::string::npos;
        return n;
    }

    // The test owns the double, often on its stack, so releasing it must not delete anything.
    void release() override {}
    void releaseAfterStop() override {}
    int initialize(const orvex::rtc::RtcEngineContext&) override { return kNotInDouble; }
    // On -7 and -2 the out pointer is left untouched, so callers must look at the result before
    // using it.
    int queryInterface(int id, void** out) override {
        if (!initialized_) return -7;
        switch (id) {
            case orvex::rtc::kInterfaceAudioDeviceManager:
                return orvex::rtc::AudioDeviceManager::create(this, out);
            case orvex::rtc::kInterfaceVideoDeviceManager:
                return orvex::rtc::VideoDeviceManager::create(this, out);
            // The cast comes before the store into void** because the caller will read the pointer
            // back as this interface, and a base class may sit at another address than the object.
            // The new object passes to the caller.
            case orvex::rtc::kInterfaceParameter:
                *out = static_cast<orvex::rtc::IRtcEngineParameter*>(new orvex::rtc::RtcEngineParameterImpl(this));
                return 0;
            // Hands out the double itself rather than a new object; since release does nothing, a
            // caller may release it without ending the test's engine.
            case orvex::rtc::kInterfaceEngine:
                *out = static_cast<orvex::rtc::IRtcEngine*>(this);
                return 0;
            default:
                return -2;
        }
    }
    const char* getVersion(int*) override { return ""; }
    const char* getErrorDescription(int) override { return ""; }
    int joinChannel(const char*, const char*, const char*, unsigned int) override { return kNotInDouble; }
    int leaveChannel() override { return kNotInDouble; }
    int renewChannelKey(const char*) override { return kNotInDouble; }
    int setChannelProfile(int) override { return kNotInDouble; }
    int startEchoTest() override { return kNotInDouble; }
    int stopEchoTest() override { return kNotInDouble; }
    int enableNetworkTest() override { return kNotInDouble; }
    int disableNetworkTest() override { return kNotInDouble; }
    int enableVideo() override { return writeBool("rtc.video.enabled", true); }
    int disableVideo() override { return writeBool("rtc.video.enabled", false); }
    int startPreview() override { return writeBool("rtc.video.preview", true); }
    int stopPreview() override { return writeBool("rtc.video.preview", false); }
    int setVideoProfile(int, bool) override { return kNotInDouble; }
    int setupRemoteVideo(const orvex::rtc::VideoCanvas&) override { return kNotInDouble; }
    // The canvas is const, so the uid is cleared on a copy: a canvas with uid 42 is recorded in
    // canvases with uid 0, which marks the local view.
    int setupLocalVideo(const orvex::rtc::VideoCanvas& canvas) override {
        orvex::rtc::VideoCanvas local = canvas;
        local.uid = 0;
        return setVideoCanvas(local);
    }
    int getCallId(orvex::rtc::IString** callId) override {
        if (!initialized_) return -7;
        return orvex::rtc::readCallId(this, callId);
    }
    int rate(const char*, int, const char*) override { return kNotInDouble; }
    int complain(const char*, const char*) override { return kNotInDouble; }
    int registerPacketObserver(orvex::rtc::IPacketObserver*) override { return kNotInDouble; }
    int setEncryptionMode(const char*) override { return kNotInDouble; }
    int setEncryptionSecret(const char*) override { return kNotInDouble; }
    int createDataStream(int*, bool, bool) override { return kNotInDouble; }
    int sendStreamMessage(int, const char*, size_t) override { return kNotInDouble; }

    int initializeEx(const orvex::rtc::RtcEngineContextEx&) override { return kNotInDouble; }
    int setVideoCanvas(const orvex::rtc::VideoCanvas& canvas) override {
        if (!initialized_) return -7;
        canvases.push_back(canvas);
        return 0;
    }
    // Applied at once, as the worker applies a queued text.
    int setParameters(const char* parameters) override {
        if (!initialized_) return -7;
        if (!parameters || !*parameters) return -2;
        // Recorded before the registry sees it, so the text is kept whatever the registry makes of
        // it, and the answer is 0 either way.
        setTexts.emplace_back(parameters);
        // The state is read again for every text, so a test can change call->callState between two
        // writes to try both cases.
        const bool inCall = call && call->callState == orvex::rtc::kCallInCall;
        registry.setParameters(parameters, !inCall, false);
        return 0;
    }
    int getParameters(const char* request, orvex::commons::cjson::JsonWrapper& answer) override {
        if (!initialized_) return -7;
        // A null request is stored as an empty text, because building a std::string from null is
        // undefined.
        readRequests.emplace_back(request ? request : "");
        // Filled separately and then moved over the caller's wrapper, so that nothing the wrapper
        // held before mixes with the new answer.
        orvex::commons::cjson::JsonWrapper fresh;
        registry.getParameters(readRequests.back(), fresh);
        answer = std::move(fresh);
        return 0;
    }
    int setProfile(const char*, bool) override { return kNotInDouble; }
    int getProfile(orvex::commons::cjson::JsonWrapper&) override { return kNotInDouble; }
    int setNetworkInfo(orvex::commons::network::network_info_t&) override { return kNotInDouble; }
    int sendReportMessage(const char*, size_t, int) override { return kNotInDouble; }
    int getVideoProfile(int, orvex::rtc::VideoProfileRecord&) override { return kNotInDouble; }
    orvex::rtc::RtcContext* getContext() override { return nullptr; }
    int enableLogCallback(bool) override { return kNotInDouble; }
    int makeQualityReportUrl(const char*, unsigned int, unsigned int, int, orvex::rtc::IString**) override {
        return kNotInDouble;
    }
    const char* getInfoText() override { return "Unknown"; }
    int reportWebAgentVideoStats(const orvex::rtc::WebAgentVideoStats&) override { return kNotInDouble; }
    int writeLog(int, const char*) override { return 0; }
    int setCustomVideoProfile(int, int, int, int) override { return kNotInDouble; }

private:
    int writeBool(const char* key, bool value) {
        if (!initialized_) return -7;
        // A short-lived wrapper on the stack is enough, as it is needed for this one write.
        orvex::rtc::RtcEngineParameterImpl parameter(this);
        return parameter.setBool(key, value);
    }

    bool initialized_;
};

}  // namespace enginetest
