/*
 * Holds a worker thread at a gate until the owner runs or cancels it. The gate, done flag, mutex
 * and condition variable sit in one Control block that object and thread share by shared_ptr, so a
 * detached thread can still lock and signal after the object has let go of it.
 */
#include "thread_gate.h"

#include <system_error>

namespace vidrex {

GatedThread::~GatedThread() { finish(); }

bool GatedThread::create(std::function<void()> body) {
    // Assigning to a std::thread that is still joinable terminates the process, so any earlier
    // thread is joined or detached first.
    finish();
    auto control = std::make_shared<Control>();
    try {
        thread_ = std::thread([control, body = std::move(body)] {
            bool run;
            {
                std::unique_lock<std::mutex> lock(control->mutex);
                control->changed.wait(lock, [&] { return control->gate != Gate::kClosed; });
                run = control->gate == Gate::kRun;
            }
            // Runs with the mutex released, so resume(), waitDone() and finish() are not blocked
            // for as long as the body lasts.
            if (run) body();
            std::lock_guard<std::mutex> lock(control->mutex);
            control->done = true;
            control->changed.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    control_ = std::move(control);
    return true;
}

bool GatedThread::resume() {
    if (!exists()) return false;
    std::lock_guard<std::mutex> lock(control_->mutex);
    if (control_->gate != Gate::kClosed) return false;
    control_->gate = Gate::kRun;
    control_->changed.notify_all();
    return true;
}

bool GatedThread::waitDone(std::chrono::milliseconds timeout) {
    if (!exists()) return true;
    std::unique_lock<std::mutex> lock(control_->mutex);
    if (control_->gate != Gate::kRun) return true;  // its body never runs
    return control_->changed.wait_for(lock, timeout, [&] { return control_->done; });
}

bool GatedThread::finish() {
    if (!exists()) return true;
    bool ended;
    {
        std::lock_guard<std::mutex> lock(control_->mutex);
        if (control_->gate == Gate::kClosed) {
            control_->gate = Gate::kCancel;
            control_->changed.notify_all();
        }
        // A cancelled thread only marks itself done: joining it is immediate.
        ended = control_->done || control_->gate == Gate::kCancel;
    }
    if (ended) {
        // Joined only after the lock is released: a cancelled thread needs the mutex to leave its
        // wait and set done.
        thread_.join();
    } else {
        thread_.detach();
    }
    control_.reset();
    return ended;
}

}  // namespace vidrex
