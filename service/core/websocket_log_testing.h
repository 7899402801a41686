#pragma once
// Tests only (lmws_testing): the process-wide log reopened in another program
// folder and rotated at a small size. Not part of the library's exports.
#include "websocket_log.h"

struct WebSocketLogTesting {
    // Closes the log and opens it again under the program folder now in force
    // (FileTesting::setCurPath), with the default level and rotation size.
    static void reopen();
    // Rotates past bytes instead of WebSocketLog::kRotateBytes.
    static void setRotateLimit(long bytes);
};
