/*
 * Puts the one process-wide log back to its defaults, or changes its rotation limit, while holding
 * its mutex; the logger object itself stays the same throughout.
 */
#include "websocket_log_testing.h"

void WebSocketLogTesting::reopen() {
    WebSocketLog& log = *WebSocketLog::getInstance();
    std::lock_guard<std::mutex> lock(log.mutex_);
    if (FILE* stream = log.stream_.exchange(nullptr)) std::fclose(stream);
    log.path_.clear();
    log.rotateBytes_ = WebSocketLog::kRotateBytes;
    log.level_ = WEBSOCKET_LEVEL_WARNING;
    log.openLogFile();
}

void WebSocketLogTesting::setRotateLimit(long bytes) {
    WebSocketLog& log = *WebSocketLog::getInstance();
    std::lock_guard<std::mutex> lock(log.mutex_);
    log.rotateBytes_ = bytes;
}
