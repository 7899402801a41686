#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vidrex {

// A worker thread that is created "suspended": it waits at its start gate
// until resume() lets it run its body or cancel() sends it away without
// running it. Its end is observable through a bounded wait. Owned and driven
// by the caller's thread.
class GatedThread {
public:
    GatedThread() = default;
    ~GatedThread();
    GatedThread(const GatedThread&) = delete;
    GatedThread& operator=(const GatedThread&) = delete;

    // Starts the thread waiting at its gate; false when no thread could be made.
    bool create(std::function<void()> body);
    bool exists() const { return thread_.joinable(); }
    // Opens the gate; false when there is no thread waiting at it.
    bool resume();
    // True when the body has ended within the time-out, or will never run.
    bool waitDone(std::chrono::milliseconds timeout);
    // Ends a thread that is still at its gate and joins it; joins one whose
    // body has ended. A thread whose body still runs is detached: it holds
    // what it uses itself.
    // Returns false when it had to detach.
    bool finish();

private:
    enum class Gate { kClosed, kRun, kCancel };
    struct Control {
        std::mutex mutex;
        std::condition_variable changed;
        Gate gate = Gate::kClosed;
        bool done = false;
    };
    std::shared_ptr<Control> control_;
    std::thread thread_;
};

}  // namespace vidrex
