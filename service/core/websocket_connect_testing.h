#pragma once
// Tests only (lmws_testing): the signalling channel's limits and periods, and
// its keep-alive thread driven by hand. Not part of the library's exports.
#include <chrono>
#include <cstddef>

#include "websocket_connect.h"

struct WebSocketConnectTesting {
    // Lowers kMaxQueuedFrameBytes.
    static void setReceiveLimit(WebSocketConnect& socket, size_t bytes);
    // Shortens the keep-alive tick; probe and loss periods scale with it, the
    // ping interval does not.
    static void setKeepAliveTick(WebSocketConnect& socket, std::chrono::milliseconds tick);
    // The link check's period and answer deadline.
    static void setLinkCheck(WebSocketConnect& socket, std::chrono::milliseconds period,
                             std::chrono::milliseconds deadline);
    // From this call on the keep-alive thread waits for tickKeepAlive instead
    // of its timer. A tick still stands for the tick length in the ping rule.
    static void setManualKeepAliveTick(WebSocketConnect& socket);
    // Lets the keep-alive thread pass `ticks` ticks and returns once it has
    // acted on the last of them; false when no keep-alive thread runs (or it
    // stopped on its way) or it did not get there within kManualTickLimit.
    static bool tickKeepAlive(WebSocketConnect& socket, unsigned ticks = 1);
    static constexpr std::chrono::seconds kManualTickLimit{60};
    // Forgets which lesson last reported its end (process-wide).
    static void resetLastLessonUid();
};
