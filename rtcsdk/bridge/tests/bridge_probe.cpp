// Runs one loader scenario in a fresh process (the library is loaded at most
// once per process) and prints what happened, one fact a line.
#include <cstdio>
#include <cstring>
#include <string>

#include "log.h"
#include "media_engine_loader.h"
#include "trace_service.h"

namespace {

using namespace orvex;

struct PrintingHandler : rtc::LogEventHandler {
    void onLogEvent(intptr_t level, const char* text, intptr_t) override {
        std::printf("event %ld %s\n", static_cast<long>(level), text);
    }
};

// Sends SDK log lines to stdout, flushed one by one so that they keep their place among the
// scenario's own output.
void printLines() {
    commons::set_log_sink([](int level, const char* text) {
        std::printf("log %d %s\n", level, text);
        std::fflush(stdout);
    });
}

// Loads twice to show that the second call repeats the first one's answer, then goes through the
// forwarders, which have to cope whether or not the library was found.
int load(const char* path) {
    const bool first = rtc::che::loadChatEngine();
    const bool second = rtc::che::loadChatEngine();
    std::printf("load %d %d\n", first, second);
    // Starts at -1 so that a build of 0 written for a missing export can be told from no write at
    // all.
    int build = -1;
    const char* version = rtc::che::getChatEngineVersionEx(&build);
    std::printf("version '%s' %d\n", version, build);
    int observer = 0;
    // These three return nothing; reaching the next print is the evidence that they came back.
    rtc::che::userManagerPendingView(1, 2, 3);
    rtc::che::userManagerBindUserView(3, 2, 1, 0);
    rtc::che::userManagerClearUserViews();
    std::printf("forwarders %d %d %d %s\n", rtc::che::registerAudioFrameObserver(&observer),
                rtc::che::registerVideoFrameObserver(&observer), rtc::che::registerVideoRenderFactory(&observer),
                rtc::che::findChatEngineProfile("device") == nullptr ? "null" : "profile");
    std::printf("trace %d\n", rtc::che::startTraceService(path, 4096));
    std::fflush(stdout);
    rtc::che::stopTraceService();
    return 0;
}

// The second start comes while the first service is still running, with another path and size;
// both answers are printed, and one line is logged before the stop.
int traceTwice(const char* first, const char* second) {
    const bool a = rtc::che::startTraceService(first, 4096);
    const bool b = rtc::che::startTraceService(second, 8192);
    std::printf("starts %d %d\n", a, b);
    std::fflush(stdout);
    commons::log(1, "one line");
    rtc::che::stopTraceService();
    return 0;
}

// Asks for a callback before the trace service exists and again once it runs. The log lines
// before, during and after the second registration show when the handler is reached.
int callbackBeforeStart(const char* path) {
    PrintingHandler handler;
    rtc::LogCallback* early = rtc::che::setTraceCallback(&handler);
    std::printf("early %s\n", early != nullptr ? "set" : "null");
    std::fflush(stdout);
    // Releasing null has to be harmless even before the service starts.
    rtc::che::releaseTraceCallback(nullptr);
    rtc::che::startTraceService(path, 4096);
    commons::log(1, "before callback");
    rtc::LogCallback* late = rtc::che::setTraceCallback(&handler);
    std::printf("late %s\n", late != nullptr ? "set" : "null");
    std::fflush(stdout);
    commons::log(2, "with callback");
    // The handler lives on this stack frame, so it must be released before the function returns.
    rtc::che::releaseTraceCallback(late);
    commons::log(1, "after release");
    rtc::che::stopTraceService();
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The SDK log writes through the trace service, as the engine sets it up.
    rtc::che::installTraceLog();
    // The argument count is checked along with the name, so a known scenario with the wrong number
    // of paths ends at the usage text and exit code 2.
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "load" && argc == 3) {
        printLines();
        return load(argv[2]);
    }
    if (scenario == "trace-twice" && argc == 4) return traceTwice(argv[2], argv[3]);
    if (scenario == "callback-before-start" && argc == 3) return callbackBeforeStart(argv[2]);
    std::fprintf(stderr, "usage: %s load <log> | trace-twice <log> <log> | callback-before-start <log>\n", argv[0]);
    return 2;
}
