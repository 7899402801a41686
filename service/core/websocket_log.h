#pragma once
#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <mutex>
#include <string>

#include "lmws_export.h"

// Fixed underlying type: callers pass plain ints, and out-of-range ones must be
// representable so they can be refused.
enum _Websocket_Leve : int {
    WEBSOCKET_LEVEL_ERROR = 0,
    WEBSOCKET_LEVEL_WARNING = 1,
    WEBSOCKET_LEVEL_INFO = 2,
    WEBSOCKET_LEVEL_DEBUG = 3,
};

LMWS_API void LogError(const char* module, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
LMWS_API void LogWarning(const char* module, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
LMWS_API void LogInfo(const char* module, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
LMWS_API void LogDebug(const char* module, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// 0..3 are taken as given; anything else means info (2).
LMWS_API void SetLogLevle(int level);

// Process-wide log "log/websocket.log" beside the running program: one
// flushed line per call, rotated into ".1" and ".2" past kRotateBytes.
class LMWS_API WebSocketLog {
public:
    static constexpr long kRotateBytes = 0x1FFFFF;

    static WebSocketLog* getInstance();
    static void Error(const char* module, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static void Warning(const char* module, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static void Info(const char* module, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static void Debug(const char* module, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    void setLevel(int level);
    int level() const { return level_.load(); }
    void write(_Websocket_Leve level, const char* module, const char* format, va_list arguments);

    std::string logPath() { return getLogPath(); }

private:
    // Tests reopen the log in another program folder and rotate it at a
    // small size (websocket_log_testing.h).
    friend struct WebSocketLogTesting;
    WebSocketLog();
    ~WebSocketLog();
    WebSocketLog(const WebSocketLog&) = delete;
    WebSocketLog& operator=(const WebSocketLog&) = delete;

    std::string getLogPath();
    void openLogFile();
    void saveLog();
    std::string getCurrentTimeStr();
    void logOut(_Websocket_Leve level, const char* module, const char* format, va_list arguments);

    // Read without the mutex by the early test of every call; rotation swaps it.
    std::atomic<FILE*> stream_{nullptr};
    std::mutex mutex_;
    std::atomic<int> level_{WEBSOCKET_LEVEL_WARNING};
    long rotateBytes_ = kRotateBytes;
    std::string path_;

    static WebSocketLog* mpWebSocketLog;
};

// Writes "Enter <name>" now and "Leave <name>" when it goes out of scope.
class LMWS_API EnterLog {
public:
    EnterLog(_Websocket_Leve level, const char* module, const char* name);
    EnterLog(const EnterLog& other);
    EnterLog& operator=(const EnterLog& other);
    virtual ~EnterLog();

private:
    _Websocket_Leve level_;
    std::string module_;
    std::string name_;
};
