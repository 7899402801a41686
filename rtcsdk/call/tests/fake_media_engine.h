/*
 * Replaces the real media engine so that a test can check which control calls were made and in
 * what order, with no audio or video involved. Engines built by the scope's factory all write into
 * the scope's one record, which therefore adds up over several engines and stays readable after
 * they are gone. The scope has to outlive them, since each keeps a reference to that record.
 */
#pragma once
// A media engine that records what the call session asks of it; installed
// as the media-engine factory for a test's lifetime.
#include <string>
#include <vector>

#include "call_context.h"
#include "media_engine.h"

class FakeMediaEngine final : public orvex::rtc::MediaEngine {
public:
    // created minus destroyed gives the engines still alive. A call is kept as text with some of
    // its arguments, such as "switchVideoStream 7 1" for uid 7 and type 1.
    struct Record {
        int created = 0;
        int destroyed = 0;
        std::vector<std::string> calls;
    };
    explicit FakeMediaEngine(Record& record) : record_(record) { ++record_.created; }
    ~FakeMediaEngine() override { ++record_.destroyed; }

    // Media packets are accepted without a note, so they do not crowd the control calls.
    int onAudioPacket(orvex::rtc::audio_packet_t&) override { return 0; }
    int onVideoPacket(orvex::rtc::video_packet_t&) override { return 0; }
    int onVideoRtcp(uint32_t, const std::string&) override { return note("onVideoRtcp"); }
    int startRender(uint32_t uid) override { return note("startRender " + std::to_string(uid)); }
    int setAudioCodecConfig(const orvex::rtc::AudioCodecConfig&) override { return note("setAudioCodecConfig"); }
    int setVideoEncoderConfig(const orvex::rtc::VideoEncoderConfig& config) override {
        return note("setVideoEncoderConfig " + std::to_string(config.width) + "x" + std::to_string(config.height));
    }
    int setVideoEngineOption(int option) override { return note("setVideoEngineOption " + std::to_string(option)); }
    int getVideoEngineValue(int& value) override {
        value = 0;
        return note("getVideoEngineValue");
    }
    int switchVideoStream(uint32_t uid, int type) override {
        return note("switchVideoStream " + std::to_string(uid) + " " + std::to_string(type));
    }
    int setVideoMinDelay(uint32_t, int) override { return note("setVideoMinDelay"); }
    // Fails without writing to the array or leaving a note.
    int getPerfCounters(uint32_t*) override { return -7; }

private:
    int note(const std::string& call) {
        record_.calls.push_back(call);
        return 0;
    }
    Record& record_;
};

class FakeMediaEngineScope {
public:
    FakeMediaEngineScope() {
        orvex::rtc::setMediaEngineFactory([this](orvex::rtc::CallContext&) {
            return std::unique_ptr<orvex::rtc::MediaEngine>(new FakeMediaEngine(record));
        });
    }
    ~FakeMediaEngineScope() { orvex::rtc::setMediaEngineFactory(nullptr); }
    FakeMediaEngine::Record record;
};
