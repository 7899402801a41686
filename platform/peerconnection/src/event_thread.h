#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tandema {

// The one thread on which every callback of the library runs, in the order
// the tasks were posted. Callers may hold a lock that a task needs, so
// stop() never waits for a task that is running: that thread then ends
// after the task and is joined at the next start() or at destruction.
class EventThread {
public:
    EventThread() = default;
    ~EventThread();
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    void start();
    // Drops the tasks not yet run; joins the thread unless a task is running
    // or the caller is the thread itself.
    void stop();
    // Queued only while started; false otherwise.
    bool post(std::function<void()> task);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::thread thread_;
    bool stopRequested_ = false;
    bool exited_ = false;
    bool inTask_ = false;
};

}  // namespace tandema
