#pragma once
// A call context on a real engine context for the policy and recording
// services: the manual clock, a scripted network, a data folder, the
// application's events, and the stand-in servers of testing/rtc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "call_context.h"
#include "clock.h"
#include "engine_commands.h"
#include "engine_test_support.h"
#include "log_capture.h"
#include "recording_handler.h"
#include "rtc_context.h"
#include "rtc_standin.h"
#include "test_support.h"

namespace servicetest {

// Sets an environment variable for the scope's lifetime.
class EnvScope {
public:
    EnvScope(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~EnvScope() { ::unsetenv(name_); }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    const char* name_;
};

class ServiceFixture : public ::testing::Test {
protected:
    ServiceFixture() {
        orvex::rtc::RtcEngineContextEx record;
        record.appId = "app-id";
        record.eventHandler = &handler_;
        record.isExHandler = true;
        engine_ = std::make_unique<orvex::rtc::RtcContext>(nullptr, record, enginetest::silentWatcher());
        orvex::rtc::protocol::CmdStartService command;
        command.dataDirectory = dir_.path();
        engine_->startService(command);
    }
    ~ServiceFixture() override {
        call_.reset();
        engine_.reset();
    }

    orvex::rtc::CallContext& makeCall(const std::string& configDirectory = std::string()) {
        call_ = std::make_unique<orvex::rtc::CallContext>(
            engine_.get(), configDirectory.empty() ? dir_.file("no-config") : configDirectory);
        return *call_;
    }
    orvex::commons::event_engine* loop() { return engine_->eventEngine(); }
    bool pumpUntil(const std::function<bool()>& done) { return enginetest::pumpUntil(*loop(), done); }
    // Runs the loop for a while: for what must not happen.
    void pumpFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        enginetest::pumpUntil(*loop(), [&] { return std::chrono::steady_clock::now() >= end; });
    }
    // Moves time on and runs the timers that became due.
    void advanceMs(uint64_t ms) {
        clock_.advance(ms);
        event_base_loop(loop()->base(), EVLOOP_NONBLOCK);
    }
    size_t logCount(int level, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : log_.lines) n += line.first == level && line.second == text;
        return n;
    }
    bool waitForLog(int level, const std::string& text, size_t count = 1) {
        return pumpUntil([&] { return logCount(level, text) >= count; });
    }
    // The application's events delivered so far.
    std::vector<std::string> events() { return handler_.take(*engine_->notification()); }
    // Collects events until `count` arrived.
    std::vector<std::string> waitForEvents(size_t count) {
        std::vector<std::string> all;
        pumpUntil([&] {
            for (auto& e : events()) all.push_back(e);
            return all.size() >= count;
        });
        return all;
    }
    std::string cachePath() const { return dir_.file("orvexsdk.dat"); }

    orvex::commons::manual_clock clock_;
    orvex::commons::scoped_clock_source installed_{clock_};
    enginetest::NetworkScope network_;
    testsupport::TempDir dir_;
    RecordingHandler handler_;
    LogCapture log_;
    std::unique_ptr<orvex::rtc::RtcContext> engine_;
    std::unique_ptr<orvex::rtc::CallContext> call_;
};

}  // namespace servicetest
