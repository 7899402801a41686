/*
 * Runs posted tasks one after another on a single thread that can be stopped and started again.
 * post() queues under mutex_, loop() takes tasks from the front, and the flags guarded by the same
 * mutex tell start() and stop() whether to keep, join or replace the thread.
 */
#include "event_thread.h"

#include <pthread.h>

namespace tandema {

EventThread::~EventThread() {
    stop();
    std::thread old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(thread_);
    }
    if (old.joinable() && old.get_id() != std::this_thread::get_id()) {
        old.join();
    } else if (old.joinable()) {
        old.detach();
    }
}

void EventThread::start() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_.joinable() && !exited_) {
            // Still running (perhaps finishing a task after stop()): keep it.
            stopRequested_ = false;
            return;
        }
        finished = std::move(thread_);
    }
    if (finished.joinable()) finished.join();  // it has left its loop already
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = false;
    exited_ = false;
    thread_ = std::thread([this] { loop(); });
}

void EventThread::stop() {
    std::thread joinable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) return;
        stopRequested_ = true;
        tasks_.clear();
        wake_.notify_all();
        if (inTask_ || thread_.get_id() == std::this_thread::get_id()) return;
        // Moving the handle out lets the join run without mutex_, which loop() needs in order to
        // wake and leave. Meanwhile post() finds no joinable thread and refuses.
        joinable = std::move(thread_);
    }
    joinable.join();
}

bool EventThread::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable() || stopRequested_) return false;
    tasks_.push_back(std::move(task));
    wake_.notify_all();
    return true;
}

void EventThread::loop() {
    pthread_setname_np(pthread_self(), "tandema-events");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopRequested_ || !tasks_.empty(); });
        // Tested before the queue, so a stop wins over waiting tasks. If start() clears the flag
        // while a task is still running, the loop simply carries on.
        if (stopRequested_) {
            exited_ = true;
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // The task runs unlocked so that it can itself call post() or stop().
        inTask_ = true;
        lock.unlock();
        task();
        lock.lock();
        inTask_ = false;
    }
}

}  // namespace tandema
