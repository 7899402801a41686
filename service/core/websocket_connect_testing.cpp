/*
 * Gives tests control of a live WebSocketConnect's receive limit, link check and keep-alive
 * timing, and of the process-wide record of the last ended lesson. Periods go into atomics; the
 * limit, the tick counters and the record change under their own mutexes.
 */
#include "websocket_connect_testing.h"

void WebSocketConnectTesting::setReceiveLimit(WebSocketConnect& socket, size_t bytes) {
    std::lock_guard<std::mutex> lock(socket.mReceiveMutex);
    socket.mReceiveLimit = bytes > 0 ? bytes : 1;
}

void WebSocketConnectTesting::setKeepAliveTick(WebSocketConnect& socket, std::chrono::milliseconds tick) {
    socket.mTickMs.store(tick.count() > 0 ? tick.count() : 1);
}

void WebSocketConnectTesting::setLinkCheck(WebSocketConnect& socket, std::chrono::milliseconds period,
                                           std::chrono::milliseconds deadline) {
    socket.mLinkCheckPeriodMs.store(period.count() > 0 ? period.count() : 1);
    socket.mLinkDeadlineMs.store(deadline.count() > 0 ? deadline.count() : 1);
}

void WebSocketConnectTesting::setManualKeepAliveTick(WebSocketConnect& socket) { socket.mManualTicks.store(true); }

bool WebSocketConnectTesting::tickKeepAlive(WebSocketConnect& socket, unsigned ticks) {
    std::unique_lock<std::mutex> lock(socket.mKeepAliveMutex);
    if (!socket.mbKeepAlive.load() || !socket.mManualTicks.load()) return false;
    socket.mTicksGranted += ticks;
    // The goal is a running total: with 5 ticks granted before, a call for 3 waits until 8 have
    // been acted on.
    const uint64_t target = socket.mTicksGranted;
    socket.mKeepAliveWake.notify_all();
    // The wait releases mKeepAliveMutex, which the keep-alive thread needs to take the ticks; a
    // stopped thread ends it early.
    socket.mTicksActedWake.wait_for(lock, kManualTickLimit,
                                    [&] { return socket.mTicksActed >= target || !socket.mbKeepAlive.load(); });
    return socket.mTicksActed >= target && socket.mbKeepAlive.load();
}

void WebSocketConnectTesting::resetLastLessonUid() {
    WebSocketConnect::LastLesson& last = WebSocketConnect::lastLesson();
    std::lock_guard<std::mutex> lock(last.mutex);
    last.uid.clear();
}
