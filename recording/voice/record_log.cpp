/*
 * Picks the data folder from the environment and appends time-stamped printf-style messages to a
 * log file in it. Every write resolves the folder again and opens and closes the file, so no
 * handle stays open between messages. Formatting happens before the mutex is taken; the lock
 * covers the folder check and the file writes, which keeps messages from different threads apart.
 */
#include "record_log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace sonrex {
namespace {

std::mutex g_logMutex;

std::string DataFolder() {
    const char* appdata = std::getenv("APPDATA");
    // A variable that is set but empty counts as unset.
    if (appdata && *appdata) return appdata;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share";
}

}  // namespace

std::string RecordFolder() {
    std::string folder = DataFolder();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + "TaviraData/";
}

void EnsureRecordFolder() {
    const std::string folder = RecordFolder();
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) ::mkdir(folder.c_str(), 0755);
}

void WriteRecordLog(const char* format, ...) {
    std::string withNewline = std::string(format) + "\n";
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the pass that writes the text needs its own copy.
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, withNewline.c_str(), args);
    va_end(args);
    std::string message;
    if (needed > 0) {
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), withNewline.c_str(), again);
        message.assign(buffer.data(), std::min(static_cast<size_t>(needed), kMaxLogMessageChars));
    }
    va_end(again);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[256];
    // Fields are not zero-padded, and tm_year counts from 1900 and tm_mon from 0: 124 and 2 give
    // "2024-3-".
    std::snprintf(prefix, sizeof(prefix), "%d-%d-%d-%d:%d:%d---", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    std::lock_guard<std::mutex> lock(g_logMutex);
    EnsureRecordFolder();
    if (FILE* file = std::fopen((RecordFolder() + "Record.log").c_str(), "a+")) {
        std::fputs(prefix, file);
        std::fwrite(message.data(), 1, message.size(), file);
        std::fclose(file);
    }
}

}  // namespace sonrex
