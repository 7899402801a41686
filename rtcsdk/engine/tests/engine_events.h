#pragma once
// An extended event handler for tests of whole engines: each event becomes
// one text line, noted with the name of the thread that delivered it, and a
// test waits until a line it expects has arrived.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_event_handler.h"
#include "system_helpers.h"

class EngineEvents : public orvex::rtc::IRtcEngineEventHandlerEx {
public:
    struct Event {
        std::string line;
        std::string thread;
        long tid = 0;
    };

    void onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override {
        add("join(" + std::string(channel ? channel : "") + "," + std::to_string(uid) + "," +
            std::to_string(elapsed) + ")");
    }
    void onLeaveChannel(const orvex::rtc::RtcStats&) override { add("leave"); }
    void onError(int err, const char*) override { add("error(" + std::to_string(err) + ")"); }
    void onApiCallExecuted(const char* api, int err) override {
        add("api(" + std::string(api ? api : "") + "," + std::to_string(err) + ")");
    }

    // Waits up to 30 s for a line that starts with `prefix`; the event, or a
    // line "<timed out>".
    Event waitFor(const std::string& prefix) {
        std::unique_lock<std::mutex> lock(mutex_);
        Event found{"<timed out>", "", 0};
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& e : events_) {
                if (e.line.compare(0, prefix.size(), prefix) == 0) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({std::move(line), orvex::commons::get_thread_name(), ::syscall(SYS_gettid)});
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};
