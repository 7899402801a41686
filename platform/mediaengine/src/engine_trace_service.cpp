/*
 * Appends time-stamped lines to a size-limited log file and hands the bare text to an optional
 * callback. Each live object is in a global list, through which engineLine reaches them all.
 * engineLine holds the list's mutex while it calls write, which takes mutex_ for the file and,
 * after releasing it, callbackMutex_ for the callback. The helpers ending in Locked expect mutex_
 * to be held already.
 */
#include "engine_trace_service.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

namespace orvex::engine {
namespace {

std::string formatLine(int level, const char* text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long millis = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char prefix[64];
    // The level's low 16 bits are printed as four hex digits, so level 2 shows as 0002.
    std::snprintf(prefix, sizeof(prefix), "%04d-%02d-%02d %02d:%02d:%02d.%03ld %ld %04x ",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, millis, static_cast<long>(syscall(SYS_gettid)),
                  static_cast<unsigned>(level) & 0xFFFFu);
    std::string line = prefix;
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

std::mutex g_servicesMutex;
std::vector<TraceService*> g_services;

}  // namespace

TraceService::TraceService() {
    std::lock_guard<std::mutex> lock(g_servicesMutex);
    g_services.push_back(this);
}

TraceService::~TraceService() {
    {
        // Leaving the list first waits for an engineLine in progress and keeps later ones from
        // reaching this object while it is torn down.
        std::lock_guard<std::mutex> lock(g_servicesMutex);
        g_services.erase(std::remove(g_services.begin(), g_services.end(), this), g_services.end());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

void TraceService::engineLine(int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_servicesMutex);
    if (g_services.empty()) {
        std::fprintf(stderr, "media engine: %s\n", text.c_str());
        return;
    }
    for (TraceService* service : g_services) service->write(level, 0, 0, text.c_str());
}

// The object must come from new, and the pointer is dead after this call.
void TraceService::release() { delete this; }

bool TraceService::start(const char* path, int maxFileSize, int filterMask) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken even when already running; the path and size of such a repeated start are ignored.
    filter_ = filterMask;
    if (running_) return true;
    if (!openLocked(path != nullptr ? path : "", maxFileSize)) return false;
    running_ = true;
    return true;
}

void TraceService::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    closeLocked();
}

int TraceService::setFile(const char* path, int maxFileSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::FILE* previous = file_;
    const std::string previousPath = path_;
    const long previousMax = maxFileSize_;
    const long previousSize = fileSize_;
    // openLocked closes whatever file_ holds, so the old file is hidden from it and stays open
    // until the new one is known to work. On failure the saved state goes back.
    file_ = nullptr;
    if (!openLocked(path != nullptr ? path : "", maxFileSize)) {
        file_ = previous;
        path_ = previousPath;
        maxFileSize_ = previousMax;
        fileSize_ = previousSize;
        return -1;
    }
    if (previous != nullptr) std::fclose(previous);
    return 0;
}

void TraceService::setCallback(media::ITraceCallback* callback) {
    std::lock_guard<std::recursive_mutex> lock(callbackMutex_);
    callback_ = callback;
}

void TraceService::setFilter(int filterMask) {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = filterMask;
}

void TraceService::write(int level, int /*module*/, int /*id*/, const char* text) {
    if (text == nullptr) text = "";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A level passes when it shares a bit with the filter: filter 1 drops level 2, filter 3
        // lets it through, filter 0 drops everything. Dropped lines skip the callback too.
        if (!running_ || (level & filter_) == 0) return;
        if (file_ != nullptr) {
            const std::string line = formatLine(level, text);
            const long length = static_cast<long>(line.size());
            // With a limit of 1000 and 950 bytes written, an 80-byte line rotates first, while a
            // 50-byte line still fits exactly. An empty file is never rotated, so a line longer
            // than the limit is written whole.
            if (maxFileSize_ > 0 && fileSize_ > 0 && fileSize_ + length > maxFileSize_) rotateLocked();
            // Each line reaches the file at once: people and scripts follow
            // the log while the call runs (a buffer held lines back for as
            // long as a call took to fill it), and a crash loses none.
            if (file_ != nullptr && std::fwrite(line.data(), 1, line.size(), file_) == line.size()) {
                fileSize_ += length;
                std::fflush(file_);
            }
        }
    }
    // mutex_ is free by now, so a callback that writes a line itself does not deadlock on it.
    std::lock_guard<std::recursive_mutex> lock(callbackMutex_);
    if (callback_ != nullptr) {
        callback_->onTraceMessage(level, text, static_cast<intptr_t>(std::strlen(text)));
    }
}

void TraceService::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) std::fflush(file_);
}

bool TraceService::openLocked(const std::string& path, int maxFileSize) {
    if (path.empty()) return false;
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) return false;
    // The old file is closed only after the new one has opened; a failed open changes nothing.
    closeLocked();
    file_ = file;
    path_ = path;
    maxFileSize_ = maxFileSize > 0 ? maxFileSize : 0;
    // Appending keeps what an earlier run left, and seeking to the end makes ftell count those
    // bytes toward the limit.
    std::fseek(file_, 0, SEEK_END);
    fileSize_ = std::ftell(file_);
    if (fileSize_ < 0) fileSize_ = 0;
    return true;
}

void TraceService::closeLocked() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void TraceService::rotateLocked() {
    // The rename replaces an earlier backup, so one is kept. If the reopening fails, file_ is null
    // and write goes on with the callback alone.
    closeLocked();
    std::rename(path_.c_str(), backupPath(path_).c_str());
    file_ = std::fopen(path_.c_str(), "wb");
    fileSize_ = 0;
}

}  // namespace orvex::engine
