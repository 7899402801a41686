#include "thread_messages.h"

#include <atomic>
#include <map>

namespace sonrex {
namespace {

std::mutex g_queuesMutex;
std::map<int, std::shared_ptr<MessageQueue>> g_queues;
std::atomic<int> g_nextId{1000};

}  // namespace

bool MessageQueue::Post(ThreadMessage& message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (messages_.size() >= kMaxQueuedMessages) return false;
        messages_.push_back(std::move(message));
    }
    arrived_.notify_one();
    return true;
}

bool MessageQueue::Get(ThreadMessage* message) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [this] { return !messages_.empty(); });
    *message = std::move(messages_.front());
    messages_.pop_front();
    return message->id != kMsgQuit;
}

int NewThreadId() { return g_nextId++; }

std::shared_ptr<MessageQueue> CreateThreadQueue(int threadId) {
    auto queue = std::make_shared<MessageQueue>();
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    g_queues[threadId] = queue;
    return queue;
}

void DestroyThreadQueue(int threadId) {
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    g_queues.erase(threadId);
}

bool PostThreadMessage(int threadId, ThreadMessage& message) {
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::mutex> lock(g_queuesMutex);
        auto it = g_queues.find(threadId);
        if (it == g_queues.end()) return false;
        queue = it->second;
    }
    return queue->Post(message);
}

}  // namespace sonrex
