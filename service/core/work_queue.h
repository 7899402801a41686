#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "lmws_export.h"

// A job for a WorkQueue. Once queued it belongs to the queue, which deletes it
// after running it, or without running it when the queue is cleared.
class LMWS_API WorkItem {
public:
    WorkItem();
    virtual ~WorkItem();
    virtual void run() = 0;

    int64_t dueTime() const { return dueTime_; }

private:
    friend class WorkQueue;
    int64_t dueTime_ = 0;  // ms since 1970-01-01 UTC
};

// One worker thread running its items one at a time in due-time order.
// Any thread may queue; only the worker runs queued items.
class LMWS_API WorkQueue {
public:
    class WorkQueueIdleListener {
    public:
        virtual ~WorkQueueIdleListener() = default;
        virtual void onQueueIdle() = 0;
        virtual void onQueueBusy() = 0;
    };

    WorkQueue();
    explicit WorkQueue(WorkQueueIdleListener* listener);
    virtual ~WorkQueue();

    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void asyncRun(WorkItem* item);
    void asyncDelayRun(WorkItem* item, int delayMs);
    // Runs on the calling thread, never overlapping the worker; deletes the item.
    // Must not be called from this queue's own worker.
    void syncRun(WorkItem* item);
    void removeAllItems();
    bool isWorkItemListEmpty();
    bool isIdle() const { return idle_.load(); }
    // Idle with nothing queued, read as one state: the worker may take a
    // queued item between separate isIdle() and isWorkItemListEmpty() calls.
    bool isIdleAndEmpty();
    int getHasRunItemCount() const { return runCount_.load(); }

    static int64_t nowMs();

private:
    void enqueue(WorkItem* item, int64_t due);
    void workerLoop();

    std::list<WorkItem*> items_;
    size_t itemCount_ = 0;
    std::shared_ptr<std::thread> thread_;
    std::mutex listMutex_;
    std::mutex runMutex_;
    std::condition_variable wake_;
    WorkQueueIdleListener* listener_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> idle_{true};
    std::atomic<int> runCount_{0};
};
