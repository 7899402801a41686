#pragma once
// The SDK's use of the media engine's trace service, which is where the SDK
// log's lines go. One process-wide slot holds the running service; any thread
// may write while the engine's initialisation and release start and stop it.
#include <cstdint>
#include <mutex>

#include "orvex_media_engine.h"

namespace orvex::rtc {

// The application's side of the log callback: every trace line of the media
// engine, on the thread that wrote it.
class LogEventHandler {
public:
    virtual void onLogEvent(intptr_t level, const char* text, intptr_t length) = 0;

protected:
    ~LogEventHandler() = default;
};

// Hands trace lines to the application's handler (not owned), unchanged.
class LogCallback final : public media::ITraceCallback {
public:
    explicit LogCallback(LogEventHandler* handler) : handler_(handler) {}
    void onTraceMessage(intptr_t level, const char* text, intptr_t length) override {
        handler_->onLogEvent(level, text, length);
    }

private:
    LogEventHandler* handler_;
};

// The engine context object offered to the media engine; it never hands out
// a context, so chat engines are created with a null one.
class MediaEngineContextImpl final : public IMediaEngineContext {
public:
    static constexpr int kNotSupported = -4;
    int acquireContext(void** context) override;
    int releaseContext(void* context) override;

private:
    std::mutex mutex_;
};

IMediaEngineContext* createMediaEngineContext();

namespace che {

// Loads the media engine when needed and starts its trace service with the
// current log filter; true when one runs (also when it already ran).
bool startTraceService(const char* path, int maxFileSize);
void stopTraceService();
// False when no trace service runs.
bool writeTrace(int level, int module, int id, const char* text);
// The service's answer; 0 when none runs.
int setTraceFile(const char* path, int maxFileSize);
void setTraceFilter(int mask);
void flushTraceService();
bool traceServiceRunning();
// Makes the trace service the SDK log's service (commons::log_service).
void installTraceLog();

// Null for a null handler or when no trace service runs (nothing installed);
// otherwise the installed callback, which the caller gives back to
// releaseTraceCallback.
LogCallback* setTraceCallback(LogEventHandler* handler);
void releaseTraceCallback(LogCallback* callback);

}  // namespace che
}  // namespace orvex::rtc
