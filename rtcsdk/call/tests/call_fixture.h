#pragma once
// A call on a real engine context with a manual clock: the fake media
// engine, the peer table and the call manager as call begin makes them, the
// transport doubles reachable, and the application's events recorded.
#include <event2/event.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "call_context.h"
#include "call_manager.h"
#include "clock.h"
#include "engine_test_support.h"
#include "media_engine.h"
#include "peer_manager.h"
#include "recording_handler.h"
#include "rtc_context.h"
#include "recording_p2p_controller.h"
#include "recording_zeb_controller.h"

// Also keeps the statistics records of the periodic and the leave events.
class StatsHandler : public RecordingHandler {
public:
    void onRtcStats(const orvex::rtc::RtcStats& stats) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ticks.push_back(stats);
    }
    void onLeaveChannel(const orvex::rtc::RtcStats& stats) override {
        RecordingHandler::onLeaveChannel(stats);
        std::lock_guard<std::mutex> lock(mutex_);
        leaves.push_back(stats);
    }
    // Read after take(), which waits for the delivery.
    std::vector<orvex::rtc::RtcStats> ticks;
    std::vector<orvex::rtc::RtcStats> leaves;

private:
    std::mutex mutex_;
};

// One audio setting as the media engine received it ("" for no codec).
struct AudioSetting {
    std::string codec;
    int dtx, frames, interleave, minJitter, maxJitter;
    bool operator==(const AudioSetting& o) const {
        return codec == o.codec && dtx == o.dtx && frames == o.frames && interleave == o.interleave &&
               minJitter == o.minJitter && maxJitter == o.maxJitter;
    }
};

// What the media engine was asked about users' minimum playout delays.
struct MinDelayRecord {
    std::vector<std::pair<uint32_t, int>> video;  // uid, ms of each setVideoMinDelay
    std::vector<int> audioJitter;                 // each audio setting's minimum jitter other than -1
    int videoResult = 0;                          // what setVideoMinDelay answers
    std::vector<AudioSetting> audioSettings;      // every audio setting, whole
};

// The media engine's performance counters as a test scripts them: the words
// getPerfCounters hands out and its answer (-7, no counters, by default).
struct PerfScript {
    uint32_t words[33] = {};
    int result = -7;
    int reads = 0;
};

// A media engine that writes down what the call manager asks of it.
class CallEngine final : public orvex::rtc::MediaEngine {
public:
    CallEngine(std::vector<std::string>& calls, MinDelayRecord& minDelays, PerfScript& perf)
        : calls_(calls), minDelays_(minDelays), perf_(perf) {}
    int onAudioPacket(orvex::rtc::audio_packet_t&) override { return ++audioSeen, 0; }
    int onVideoPacket(orvex::rtc::video_packet_t& p) override {
        lastVideo = p;
        return ++videoSeen, 0;
    }
    int onVideoRtcp(uint32_t uid, const std::string& payload) override {
        return note("rtcp " + std::to_string(uid) + " " + payload);
    }
    int startRender(uint32_t) override { return 0; }
    int setAudioCodecConfig(const orvex::rtc::AudioCodecConfig& c) override {
        if (c.minPlayoutDelay != -1) minDelays_.audioJitter.push_back(c.minPlayoutDelay);
        minDelays_.audioSettings.push_back({c.codecName ? c.codecName : "", c.dtx, c.framesPerPacket,
                                            c.interleavesPerPacket, c.minPlayoutDelay, c.maxPlayoutDelay});
        return note(std::string("audio codec ") + (c.codecName ? c.codecName : "null") + " " + std::to_string(c.dtx) +
                    " " + std::to_string(c.maxPlayoutDelay));
    }
    int setVideoEncoderConfig(const orvex::rtc::VideoEncoderConfig& c) override {
        if (c.codec == -1 && c.width == -1 && c.height == -1 && c.frameRate == -1 && c.fecLevel == -1 &&
            c.autoResize == -1) {
            return note("video bitrate " + std::to_string(c.bitrateKbps));
        }
        return note("video encoder " + std::to_string(c.codec) + " " + std::to_string(c.width) + " " +
                    std::to_string(c.autoResize));
    }
    int setVideoEngineOption(int) override { return 0; }
    int getVideoEngineValue(int& value) override { return value = 0; }
    int switchVideoStream(uint32_t uid, int stream) override {
        switches.emplace_back(uid, stream);
        return 0;
    }
    int setVideoMinDelay(uint32_t uid, int delayMs) override {
        minDelays_.video.emplace_back(uid, delayMs);
        return minDelays_.videoResult;
    }
    int getPerfCounters(uint32_t* counters) override {
        ++perf_.reads;
        if (perf_.result == 0) std::copy(std::begin(perf_.words), std::end(perf_.words), counters);
        return perf_.result;
    }

    int audioSeen = 0;
    int videoSeen = 0;
    orvex::rtc::video_packet_t lastVideo;
    std::vector<std::pair<uint32_t, int>> switches;  // uid, stream type

private:
    int note(std::string call) {
        calls_.push_back(std::move(call));
        return 0;
    }
    std::vector<std::string>& calls_;
    MinDelayRecord& minDelays_;
    PerfScript& perf_;
};

class CallEngineScope {
public:
    CallEngineScope() {
        orvex::rtc::setMediaEngineFactory([this](orvex::rtc::CallContext&) {
            return std::unique_ptr<orvex::rtc::MediaEngine>(new CallEngine(calls, minDelays, perf));
        });
    }
    ~CallEngineScope() { orvex::rtc::setMediaEngineFactory(nullptr); }
    std::vector<std::string> calls;
    MinDelayRecord minDelays;
    PerfScript perf;
};

class CallFixture {
public:
    // A second call of a test shares the first one's clock, which must outlive it.
    explicit CallFixture(orvex::commons::manual_clock* shared = nullptr)
        : clock(shared ? *shared : ownClock_),
          installed_(shared ? nullptr : std::make_unique<orvex::commons::scoped_clock_source>(ownClock_)) {
        const char* appId = "app";
        record_.eventHandler = &handler;
        record_.isExHandler = true;
        record_.appId = appId;
        context = std::make_unique<orvex::rtc::RtcContext>(nullptr, record_, enginetest::silentWatcher());
        call = std::make_unique<orvex::rtc::CallContext>(context.get(), *context->parameterRegistry());
    }
    ~CallFixture() {
        end();
        call.reset();
        context.reset();
    }

    // Parameters as the application sets them, without the API events.
    void set(const std::string& json) { context->parameterRegistry()->setParameters(json, false, true); }

    // What call begin does before and at the call manager. A cid of 0 is
    // the state before the lookup; `reporting` off keeps the reporter quiet.
    orvex::rtc::CallManager& begin(int state = orvex::rtc::kCallInCall, uint32_t uid = 1, uint32_t cid = 77,
                                   bool reporting = true) {
        call->callState = state;
        call->reportingEnabled = reporting && state == orvex::rtc::kCallInCall;
        call->uid = uid;
        call->cid = cid;
        call->addRefMediaEngine();
        call->peerManager = orvex::rtc::createPeerManager(*call);
        call->callManager = orvex::rtc::createCallManager(*call);
        return *call->callManager;
    }
    void end() {
        if (!call->peerManager) return;
        call->callManager.reset();
        call->peerManager.reset();
        call->delRefMediaEngine();
        call->callState = orvex::rtc::kCallIdle;
        call->codecFallback = false;
    }

    orvex::rtc::CallManager& manager() { return *call->callManager; }
    orvex::rtc::RecordingZebController& zeb() {
        return dynamic_cast<orvex::rtc::RecordingZebController&>(*call->callManager->zebController);
    }
    // The recording double of the direct path ("rtc.channel_mode" 3).
    orvex::rtc::RecordingP2PController& p2p() {
        return dynamic_cast<orvex::rtc::RecordingP2PController&>(*call->callManager->p2pController);
    }
    orvex::rtc::PeerManager& peers() { return *call->peerManager; }

    // Makes `n` peers known, uids first..first+n-1, as their first packets would.
    void addPeers(uint32_t n, uint32_t first = 100) {
        for (uint32_t i = 0; i < n; ++i) peers().onlinePeer(first + i);
    }

    // Moves the clock in steps of at most 100 ms and runs what became due.
    void advance(uint64_t ms) {
        while (ms > 0) {
            const uint64_t step = ms < 100 ? ms : 100;
            clock.advance(step);
            event_base_loop(context->eventEngine()->base(), EVLOOP_NONBLOCK);
            ms -= step;
        }
    }

    std::vector<std::string> events() { return handler.take(*context->notification()); }

private:
    orvex::commons::manual_clock ownClock_;

public:
    orvex::commons::manual_clock& clock;

private:
    std::unique_ptr<orvex::commons::scoped_clock_source> installed_;

public:
    enginetest::NetworkScope network;
    StatsHandler handler;
    CallEngineScope engine;
    orvex::rtc::RecordingZebScope zebScope;  // before the calls it makes controllers for
    orvex::rtc::RecordingP2PScope p2pScope;
    std::unique_ptr<orvex::rtc::RtcContext> context;
    std::unique_ptr<orvex::rtc::CallContext> call;

private:
    orvex::rtc::RtcEngineContextEx record_;
};
