/*
 * Builds a log entry in stack buffers, then appends it to one file under a mutex. Formatting needs
 * no lock; finding the path, opening, writing and closing share one, which keeps entries of
 * different threads apart. The path is worked out on the first entry and kept in a function-local
 * static that tests can also set.
 */
#include "wrapper_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace lmorvex {
namespace {

constexpr size_t kStampBytes = 256;
constexpr size_t kMessageBytes = 1024;  // 1023 characters and the NUL
constexpr const char* kLogName = "lmovrex.log";

std::string PathBesideExecutable() {
    char exe[4096];
    // readlink writes no NUL, so the length comes from n. On failure the bare name is used,
    // relative to the working directory.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return kLogName;
    const std::string path(exe, static_cast<size_t>(n));
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return kLogName;
    return path.substr(0, slash + 1) + kLogName;
}

}  // namespace

void WrapperLog(const char* format, ...) {
    if (format == nullptr) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[kStampBytes];
    std::snprintf(stamp, sizeof stamp, "%d-%d-%d-%d:%d:%d---", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    // The added newline counts towards the cut, as if it ended the format.
    char message[kMessageBytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) return;
    // n is the uncut length. At 1022 the newline takes index 1022 and the NUL 1023; from 1023 on
    // there is no room for a newline.
    if (static_cast<size_t>(n) < sizeof message - 1) {
        message[n] = '\n';
        message[n + 1] = '\0';
    }

    detail::WrapperLogFile& log = detail::wrapperLogFile();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (!log.known) {
        log.path = PathBesideExecutable();
        log.known = true;
    }
    // Opened anew for each entry, so a file removed meanwhile is made again.
    std::FILE* file = std::fopen(log.path.c_str(), "a+");
    if (file == nullptr) return;
    std::fputs(stamp, file);
    std::fputs(message, file);
    std::fclose(file);
}

detail::WrapperLogFile& detail::wrapperLogFile() {
    static WrapperLogFile file;
    return file;
}

}  // namespace lmorvex
