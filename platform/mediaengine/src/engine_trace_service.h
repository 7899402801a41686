#pragma once
// The media engine's trace service: one log file with a size limit and one
// backup, a level filter, and an optional callback that sees every line.
// Any thread may write; the SDK writes from all of its threads.
#include <cstdio>
#include <mutex>
#include <string>

#include "orvex_media_engine.h"

namespace orvex::engine {

constexpr int kTraceInfo = 1;
constexpr int kTraceWarning = 2;

class TraceService final : public media::ITraceService {
public:
    TraceService();
    ~TraceService();
    TraceService(const TraceService&) = delete;
    TraceService& operator=(const TraceService&) = delete;

    void release() override;
    bool start(const char* path, int maxFileSize, int filterMask) override;
    void stop() override;
    // 0 when the new file is open, -1 when it cannot be opened (the old one stays).
    int setFile(const char* path, int maxFileSize) override;
    void setCallback(media::ITraceCallback* callback) override;
    void setFilter(int filterMask) override;
    void write(int level, int module, int id, const char* text) override;
    void flush() override;

    // The engine's own lines (no SDK thread at hand): written to every live
    // service, or to stderr when there is none.
    static void engineLine(int level, const std::string& text);

    // Where a full file goes before a new one starts.
    static std::string backupPath(const std::string& path) { return path + ".1"; }

private:
    bool openLocked(const std::string& path, int maxFileSize);
    void closeLocked();
    void rotateLocked();

    std::mutex mutex_;  // file, path, sizes, filter, running
    std::FILE* file_ = nullptr;
    std::string path_;
    long maxFileSize_ = 0;  // 0: no limit
    long fileSize_ = 0;
    int filter_ = 0;
    bool running_ = false;

    // Held while the callback runs, so clearing it waits for a call in flight;
    // recursive because a callback may write a trace line itself.
    std::recursive_mutex callbackMutex_;
    media::ITraceCallback* callback_ = nullptr;
};

}  // namespace orvex::engine
