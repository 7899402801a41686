/*
 * Formats lines that pass the filter mask and hands them to an optional sink and then to the
 * installed service. The mask and the service pointer are atomics, and the sink sits behind a
 * mutex. Calls for starting, stopping, flushing and choosing a file go straight to the service and
 * do nothing without one.
 */
#include "log.h"
#include "log_service.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace orvex::commons {
namespace {

std::atomic<int> g_filter{kDefaultLogFilter};
std::atomic<log_service*> g_service{nullptr};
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
        // The lock covers just the copying of the pointer. The sink runs outside it, so it may log
        // or replace itself without deadlock, and the copy keeps it alive meanwhile.
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink && *sink) (*sink)(level, text);
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // removes the service.
    log_service* service = g_service.load();
    return service != nullptr && service->write(level, text);
}

void install_log_service(log_service* service) { g_service.store(service); }

bool start_log_service(const char* path, int maxFileSize) {
    log_service* service = g_service.load();
    return service != nullptr && service->start(path, maxFileSize);
}

void stop_log_service() {
    if (log_service* service = g_service.load()) service->stop();
}

void flush_log() {
    if (log_service* service = g_service.load()) service->flush();
}

int set_log_file(const char* path, int maxFileSize) {
    log_service* service = g_service.load();
    return service != nullptr ? service->set_file(path, maxFileSize) : 0;
}

void set_log_filter(int mask) {
    g_filter.store(mask, std::memory_order_relaxed);
    if (log_service* service = g_service.load()) service->set_filter(mask);
}

int log_filter() { return g_filter.load(std::memory_order_relaxed); }

// With the mask 0x0F, level 2 passes and level 16 does not; level 0 shares no bit with any mask.
bool log_enabled(int level) { return (level & g_filter.load(std::memory_order_relaxed)) != 0; }

void set_log_sink(log_sink sink) {
    auto next = sink ? std::make_shared<log_sink>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = std::move(next);
}

}  // namespace orvex::commons
