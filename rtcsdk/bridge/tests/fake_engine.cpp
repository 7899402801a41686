// A stand-in media engine for loader tests, built in variants that lack one
// export or another. It reports what the SDK asks of it on stdout.
#include <cstdint>
#include <cstdio>

#include "orvex_media_engine.h"

// Exports the plain C functions that a loader looks up by name, and hands out a trace service that
// prints what it is asked to do. Each printed line carries FAKE_TAG, so a test can tell which
// variant was loaded and in what order the calls came. No log file is written.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void say(const char* what, const char* detail = "") {
    std::printf("fake %s: %s%s\n", FAKE_TAG, what, detail);
    // Output to a pipe is fully buffered, so without the flush lines could be lost or mix out of
    // order with stderr.
    std::fflush(stdout);
}

class FakeTrace final : public orvex::media::ITraceService {
public:
    void release() override {
        say("release");
        // Pairs with the new in createTraceService; the pointer is dead after this call.
        delete this;
    }
    bool start(const char* path, int maxFileSize, int filterMask) override {
        std::printf("fake %s: start %s %d %d\n", FAKE_TAG, path, maxFileSize, filterMask);
        std::fflush(stdout);
        return true;
    }
    void stop() override { say("stop"); }
    int setFile(const char*, int) override { return 0; }
    void setCallback(orvex::media::ITraceCallback* callback) override {
        callback_ = callback;
        say("setCallback ", callback != nullptr ? "set" : "null");
    }
    void setFilter(int) override {}
    void write(int level, int, int, const char* text) override {
        say("write ", text);
        // Runs inside write, so the callback's own output follows the write line.
        if (callback_ != nullptr) callback_->onTraceMessage(level, text, 0);
    }
    void flush() override {}

private:
    orvex::media::ITraceCallback* callback_ = nullptr;
};

}  // namespace

#ifndef FAKE_NO_CREATE_CHAT_ENGINE
FAKE_EXPORT orvex::media::IChatEngine* createChatEngine(const char*, void*) { return nullptr; }
#endif

FAKE_EXPORT orvex::media::ITraceService* createTraceService() {
    say("createTraceService");
    return new FakeTrace();
}

#ifndef FAKE_NO_VERSION
FAKE_EXPORT const char* getChatEngineVersionEx(int* build) {
    *build = 7;
    return FAKE_TAG;
}
#endif
