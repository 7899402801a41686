#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "trace_service.h"

namespace orvex::commons {
namespace {

// The trace service files every SDK line under this module and id.
constexpr int kTraceModule = 0x100;
constexpr int kTraceId = -1;

std::atomic<int> g_filter{kDefaultLogFilter};
std::mutex g_sink_mutex;
std::shared_ptr<log_sink> g_sink;

}  // namespace

void log(int level, const char* format, ...) {
    if (!log_enabled(level) || format == nullptr) return;
    char line[kMaxLogLineChars + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    write_log(level, line);
}

bool write_log(int level, const char* text) {
    if (text == nullptr) text = "";
    std::shared_ptr<log_sink> sink;
    {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink && *sink) (*sink)(level, text);
    return rtc::che::writeTrace(level, kTraceModule, kTraceId, text);
}

bool start_log_service(const char* path, int maxFileSize) {
    return rtc::che::startTraceService(path, maxFileSize);
}

void stop_log_service() { rtc::che::stopTraceService(); }

void flush_log() { rtc::che::flushTraceService(); }

int set_log_file(const char* path, int maxFileSize) { return rtc::che::setTraceFile(path, maxFileSize); }

void set_log_filter(int mask) {
    g_filter.store(mask, std::memory_order_relaxed);
    rtc::che::setTraceFilter(mask);
}

int log_filter() { return g_filter.load(std::memory_order_relaxed); }

bool log_enabled(int level) { return (level & g_filter.load(std::memory_order_relaxed)) != 0; }

void set_log_sink(log_sink sink) {
    auto next = sink ? std::make_shared<log_sink>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = std::move(next);
}

}  // namespace orvex::commons
