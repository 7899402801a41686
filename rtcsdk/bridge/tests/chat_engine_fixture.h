#pragma once
// A call context on a real engine context with a manual clock, whose media
// engine is the bridge as the call context makes it by default; the bridge's
// chat engine is a recording one, none, or the real library's.
#include <event2/event.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "call_context.h"
#include "call_manager.h"
#include "call_reporter.h"
#include "chat_engine.h"
#include "clock.h"
#include "engine_test_support.h"
#include "recording_chat_engine.h"
#include "recording_handler.h"
#include "rtc_context.h"


using ChatEngine = orvex::rtc::che::ChatEngine;
using Calls = std::vector<std::string>;

// Also the media-engine events the plain recorder leaves out.
class BridgeHandler : public RecordingHandler {
public:
    void onMediaEngineStartCallSuccess() override { add2("startCallSuccess"); }
    void onVideoStopped() override { add2("videoStopped"); }
    void onFirstRemoteVideoDecoded(unsigned int uid, int, int, int) override {
        add2("firstRemoteVideoDecoded:" + std::to_string(uid));
    }

private:
    // The base keeps its recorder private; its message hook records the line.
    void add2(const std::string& line) { onMediaEngineMessage(line.c_str(), 0, 0); }
};

// Where the bridge's chat engine comes from.
enum class Source { kRecording, kNone, kLibrary };

class BridgeFixture {
public:
    explicit BridgeFixture(Source source = Source::kRecording)
        : scope(source == Source::kLibrary ? nullptr
                                           : std::make_unique<ChatEngineScope>(
                                                 source == Source::kRecording ? &engine : nullptr)) {
        record_.eventHandler = &handler;
        record_.isExHandler = true;
        record_.appId = "app";
        context = std::make_unique<orvex::rtc::RtcContext>(nullptr, record_, enginetest::silentWatcher());
        call = std::make_unique<orvex::rtc::CallContext>(context.get(), *context->parameterRegistry());
    }
    ~BridgeFixture() {
        call.reset();
        context.reset();
    }

    // The bridge as a beginning call makes it.
    ChatEngine& create() {
        call->addRefMediaEngine();
        return bridge();
    }
    ChatEngine& bridge() { return *dynamic_cast<ChatEngine*>(call->mediaEngine.get()); }
    void destroy() { call->delRefMediaEngine(); }
    // A call manager with its reporter, as a joined call has.
    std::vector<int32_t>& withReporter() {
        call->callManager = orvex::rtc::createCallManager(*call);
        return call->callManager->callReporter->counters();
    }
    void set(const std::string& json, bool keepPending = false) {
        context->parameterRegistry()->setParameters(json, keepPending, true);
    }
    void advance(uint64_t ms) {
        while (ms > 0) {
            const uint64_t step = ms < 100 ? ms : 100;
            clock.advance(step);
            event_base_loop(context->eventEngine()->base(), EVLOOP_NONBLOCK);
            ms -= step;
        }
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (std::string& line : handler.take(*context->notification())) {
            // The two events above come back as messages.
            const std::string prefix = "message(";
            if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size(), line.find(',') - prefix.size());
            out.push_back(line);
        }
        return out;
    }
    static bool has(const Calls& calls, const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    orvex::commons::manual_clock clock;
    orvex::commons::scoped_clock_source installed{clock};
    enginetest::NetworkScope network;
    BridgeHandler handler;
    RecordingChatEngine engine;  // outlives the bridge
    std::unique_ptr<ChatEngineScope> scope;
    std::unique_ptr<orvex::rtc::RtcContext> context;
    std::unique_ptr<orvex::rtc::CallContext> call;

private:
    orvex::rtc::RtcEngineContextEx record_;
};
