#pragma once
// Messages to a thread by its id, in place of thread message queues: a thread
// makes its queue when it starts; a post to an id without a queue, or to a
// full queue, fails and the sender tries again.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace sonrex {

constexpr int kMsgMicrophone = 1524;
constexpr int kMsgSoundCard = 1525;
constexpr int kMsgStartProcessing = 1526;
constexpr int kMsgStop = 1527;
constexpr int kMsgQuit = 0x0012;
// Bounded: a full queue pushes back on the capture threads.
constexpr size_t kMaxQueuedMessages = 2000;

struct ThreadMessage {
    int id = 0;
    std::vector<uint8_t> data;  // passes to the receiver
    int64_t frames = 0;
};

class MessageQueue {
public:
    bool Post(ThreadMessage& message);  // moves the message out only on success
    // Waits for the next message; false for kMsgQuit.
    bool Get(ThreadMessage* message);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<ThreadMessage> messages_;
};

// A new thread id; ids are never reused.
int NewThreadId();
std::shared_ptr<MessageQueue> CreateThreadQueue(int threadId);
void DestroyThreadQueue(int threadId);
bool PostThreadMessage(int threadId, ThreadMessage& message);

}  // namespace sonrex
