/*
 * Appends timestamped, levelled lines to one process-wide log file and rotates it by size. The
 * static methods and the free Log functions collect their variable arguments and pass them through
 * write to logOut, which filters by level, formats, redacts and prints under mutex_; saveLog then
 * flushes and rotates under that same lock. EnterLog uses the free functions to mark the start and
 * end of a scope.
 */
#include "websocket_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "file.h"
#include "log_redaction.h"
#include "utilities.h"

namespace {
// Indexed by the level's value, so the order must match the level enum.
const char kLevelLetters[] = {'E', 'W', 'I', 'D'};
}

WebSocketLog* WebSocketLog::mpWebSocketLog = nullptr;

WebSocketLog::WebSocketLog() = default;

WebSocketLog::~WebSocketLog() {
    if (FILE* stream = stream_.exchange(nullptr)) std::fclose(stream);
}

WebSocketLog* WebSocketLog::getInstance() {
    // Two threads logging for the first time at once must not make two logs.
    static std::once_flag once;
    std::call_once(once, [] {
        auto* log = new WebSocketLog();
        log->openLogFile();
        // Stored only after the file has been opened, so callers returning from call_once find a
        // log that is ready for use.
        mpWebSocketLog = log;
    });
    return mpWebSocketLog;
}

std::string WebSocketLog::getLogPath() {
    if (path_.empty()) {
        const std::string folder = std::string(File::getCurPath()) + "log";
        File::makeDir(folder);
        path_ = folder + "/websocket.log";
    }
    return path_;
}

// Close-on-exec: programs the client starts must not inherit the log.
void WebSocketLog::openLogFile() { stream_ = std::fopen(getLogPath().c_str(), "ae"); }

void WebSocketLog::setLevel(int level) {
    // A level outside the range falls back to INFO instead of silencing or flooding the log.
    level_ = (level >= WEBSOCKET_LEVEL_ERROR && level <= WEBSOCKET_LEVEL_DEBUG) ? level
                                                                              : WEBSOCKET_LEVEL_INFO;
}

std::string WebSocketLog::getCurrentTimeStr() {
    TimeOfDay now;
    getLocalTimeOfDay(&now);
    // The seconds are already shifted to the local clock: split them as UTC.
    const time_t seconds = now.seconds;
    struct tm parts;
    ::gmtime_r(&seconds, &parts);
    char text[32];
    // tm_mon counts from 0, hence the + 1: 7 March, 14:05:09 and 42 ms gives "03-07 14:05:09.042".
    std::snprintf(text, sizeof(text), "%02d-%02d %02d:%02d:%02d.%03d", parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.milliseconds);
    return text;
}

void WebSocketLog::logOut(_Websocket_Leve level, const char* module, const char* format,
                          va_list arguments) {
    // A cheap test before the lock, so filtered lines cost no formatting. A higher value is less
    // severe: at INFO, DEBUG lines stop here.
    if (stream_ == nullptr || static_cast<int>(level) > level_) return;
    if (level < WEBSOCKET_LEVEL_ERROR || level > WEBSOCKET_LEVEL_DEBUG) return;
    // Held until saveLog returns, so lines do not mix and a rotation cannot close the stream while
    // another thread prints to it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_ == nullptr) return;  // a failed reopen after rotation

    // The caller's text is expanded on its own, so neither the module tag nor a
    // long message can be misread as a format or overflow a fixed buffer.
    va_list measure;
    // Measuring uses up a va_list, so it works on a copy and leaves arguments intact for the real
    // formatting below.
    va_copy(measure, arguments);
    const int needed = std::vsnprintf(nullptr, 0, format ? format : "", measure);
    va_end(measure);
    // The measured length leaves out the terminator: "hello" gives 5 and needs 6 chars. An empty,
    // null or failed format leaves one '\0', and the line is written with an empty message.
    std::vector<char> message(needed > 0 ? static_cast<size_t>(needed) + 1 : 1, '\0');
    if (needed > 0) std::vsnprintf(message.data(), message.size(), format, arguments);

    // Passwords, tokens and credentials in lines, addresses and replies are
    // written as "***".
    const std::string text = lmws::redactSecrets(message.data());
    std::fprintf(stream_.load(), "[%s][%c][%s]: %s\n", getCurrentTimeStr().c_str(), kLevelLetters[level],
                 module ? module : "", text.c_str());
    saveLog();
}

// Runs with mutex_ held by logOut, so it must not log or take that lock itself.
void WebSocketLog::saveLog() {
    FILE* stream = stream_.load();
    std::fflush(stream);
    // The stream is in append mode and has just been written and flushed, so its position is the
    // file's size.
    const long size = std::ftell(stream);
    if (size <= rotateBytes_) return;
    // Cleared before fclose so that the unlocked test in logOut does not see a closed stream as
    // usable.
    stream_.store(nullptr);
    std::fclose(stream);
    const std::string path = getLogPath();
    const std::string older = path + ".1";
    const std::string oldest = path + ".2";
    ::unlink(oldest.c_str());
    // Shifts from the oldest down: .1 becomes .2 before the current file becomes .1. The other
    // order would overwrite .1 and lose it. At most three files remain.
    std::rename(older.c_str(), oldest.c_str());
    std::rename(path.c_str(), older.c_str());
    openLogFile();
}

void WebSocketLog::write(_Websocket_Leve level, const char* module, const char* format,
                         va_list arguments) {
    logOut(level, module, format, arguments);
}

// Arguments given as "..." cannot be passed on as such, so each function builds its own va_list
// here. The body relies on the enclosing function naming its parameters module and format.
#define LMWS_LOG_BODY(levelValue)                                       \
    va_list arguments;                                                   \
    va_start(arguments, format);                                         \
    WebSocketLog::getInstance()->write(levelValue, module, format, arguments); \
    va_end(arguments)

void WebSocketLog::Error(const char* module, const char* format, ...) {
    LMWS_LOG_BODY(WEBSOCKET_LEVEL_ERROR);
}
void WebSocketLog::Warning(const char* module, const char* format, ...) {
    LMWS_LOG_BODY(WEBSOCKET_LEVEL_WARNING);
}
void WebSocketLog::Info(const char* module, const char* format, ...) {
    LMWS_LOG_BODY(WEBSOCKET_LEVEL_INFO);
}
void WebSocketLog::Debug(const char* module, const char* format, ...) {
    LMWS_LOG_BODY(WEBSOCKET_LEVEL_DEBUG);
}

void LogError(const char* module, const char* format, ...) { LMWS_LOG_BODY(WEBSOCKET_LEVEL_ERROR); }
void LogWarning(const char* module, const char* format, ...) {
    LMWS_LOG_BODY(WEBSOCKET_LEVEL_WARNING);
}
void LogInfo(const char* module, const char* format, ...) { LMWS_LOG_BODY(WEBSOCKET_LEVEL_INFO); }
void LogDebug(const char* module, const char* format, ...) { LMWS_LOG_BODY(WEBSOCKET_LEVEL_DEBUG); }

// Goes through getInstance, so the first call also creates the log and opens its file.
void SetLogLevle(int level) { WebSocketLog::getInstance()->setLevel(level); }

namespace {
// The name is passed as an argument to a fixed format, so a percent sign in it is printed as it
// stands.
void enterLeave(_Websocket_Leve level, const std::string& module, const char* word,
                const std::string& name) {
    if (level < WEBSOCKET_LEVEL_ERROR || level > WEBSOCKET_LEVEL_DEBUG) return;
    switch (level) {
        case WEBSOCKET_LEVEL_ERROR: LogError(module.c_str(), "%s %s", word, name.c_str()); break;
        case WEBSOCKET_LEVEL_WARNING: LogWarning(module.c_str(), "%s %s", word, name.c_str()); break;
        case WEBSOCKET_LEVEL_INFO: LogInfo(module.c_str(), "%s %s", word, name.c_str()); break;
        case WEBSOCKET_LEVEL_DEBUG: LogDebug(module.c_str(), "%s %s", word, name.c_str()); break;
    }
}
}  // namespace

// Keeps copies of both texts, with null as "", because the destructor needs them after the
// caller's pointers may have gone.
EnterLog::EnterLog(_Websocket_Leve level, const char* module, const char* name)
    : level_(level), module_(module ? module : ""), name_(name ? name : "") {
    enterLeave(level_, module_, "Enter", name_);
}

// A copy writes no "Enter" line, yet its destructor writes a "Leave": one object copied once gives
// one Enter and two Leaves.
EnterLog::EnterLog(const EnterLog& other) = default;
EnterLog& EnterLog::operator=(const EnterLog& other) = default;

EnterLog::~EnterLog() { enterLeave(level_, module_, "Leave", name_); }
