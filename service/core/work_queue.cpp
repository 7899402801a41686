#include "work_queue.h"

#include <chrono>
#include <iterator>

WorkItem::WorkItem() = default;
WorkItem::~WorkItem() = default;

WorkQueue::WorkQueue() : WorkQueue(nullptr) {}

WorkQueue::WorkQueue(WorkQueueIdleListener* listener) : listener_(listener) {
    thread_ = std::make_shared<std::thread>([this] { workerLoop(); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        stop_ = true;
        for (WorkItem* item : items_) delete item;
        items_.clear();
        itemCount_ = 0;
    }
    wake_.notify_all();
    if (thread_ && thread_->joinable()) thread_->join();
}

int64_t WorkQueue::nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void WorkQueue::enqueue(WorkItem* item, int64_t due) {
    if (item == nullptr) return;
    item->dueTime_ = due;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        if (stop_) {
            delete item;
            return;
        }
        // After the last item due no later, found from the back: due times
        // mostly arrive in order, so a long backlog costs nothing per insert.
        auto position = items_.end();
        while (position != items_.begin() && (*std::prev(position))->dueTime_ > due) --position;
        items_.insert(position, item);
        ++itemCount_;
    }
    wake_.notify_all();
}

void WorkQueue::asyncRun(WorkItem* item) { enqueue(item, nowMs()); }

void WorkQueue::asyncDelayRun(WorkItem* item, int delayMs) { enqueue(item, nowMs() + delayMs); }

void WorkQueue::syncRun(WorkItem* item) {
    if (item == nullptr) return;
    std::lock_guard<std::mutex> lock(runMutex_);
    item->run();
    delete item;
}

void WorkQueue::removeAllItems() {
    std::lock_guard<std::mutex> lock(listMutex_);
    for (WorkItem* item : items_) delete item;
    items_.clear();
    itemCount_ = 0;
}

bool WorkQueue::isWorkItemListEmpty() {
    std::lock_guard<std::mutex> lock(listMutex_);
    return items_.empty();
}

bool WorkQueue::isIdleAndEmpty() {
    // The worker turns busy under the list mutex before it takes an item.
    std::lock_guard<std::mutex> lock(listMutex_);
    return idle_ && items_.empty();
}

void WorkQueue::workerLoop() {
    while (!stop_) {
        idle_ = false;
        std::unique_lock<std::mutex> run(runMutex_);
        WorkItem* item = nullptr;
        {
            std::unique_lock<std::mutex> list(listMutex_);
            if (stop_) break;
            if (items_.empty()) {
                idle_ = true;
                if (listener_) listener_->onQueueIdle();
                // The emptiness test and the wait are atomic under the list
                // mutex; syncRun may proceed while we wait.
                run.unlock();
                wake_.wait(list, [this] { return stop_ || !items_.empty(); });
                idle_ = false;
                if (listener_) listener_->onQueueBusy();
                continue;
            }
            item = items_.front();
            items_.pop_front();
            --itemCount_;
        }
        const int64_t wait = item->dueTime_ - nowMs();
        if (wait > 0) {
            // A queue being destroyed does not sit out a long delay: the
            // taken item is dropped like the ones still queued.
            std::unique_lock<std::mutex> list(listMutex_);
            const bool stopping = wake_.wait_for(list, std::chrono::milliseconds(wait),
                                                 [this] { return stop_.load(); });
            if (stopping) {
                list.unlock();
                delete item;
                break;
            }
        }
        item->run();
        delete item;
        ++runCount_;
    }
}
