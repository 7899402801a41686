#pragma once
// The road of commands from application threads to the engine's worker
// thread. CommandQueue is an async_queue of packed commands that adds
// synchronous calls: the caller waits, up to a time-out, for the worker's
// reply. CommandClient builds each command and puts it on its queue.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "async_queue.h"
#include "json_wrapper.h"
#include "packet.h"
#include "rtc_engine_context.h"

namespace orvex::rtc {

// Results of the command road.
constexpr int kCommandQueued = 0;
constexpr int kCommandNotQueued = -1;
constexpr int kCommandInvalid = -2;   // an empty parameter text, or a command past the 16-bit limits
constexpr int kCommandTimedOut = -10; // what callers see of a synchronous call that timed out
constexpr int kQueueCallTimedOut = -138;  // the queue's own time-out result; never leaves the client

// Bounds of the two synchronous queries.
constexpr int kGetParametersTimeoutMs = 10000;
constexpr int kGetProfileTimeoutMs = 3000;

// Home thread: made and destroyed on the worker's loop thread or while the
// loop does not run. Any thread pushes and calls; only the loop thread
// consumes and replies. No caller may be waiting in `call` when it is deleted.
class CommandQueue : public commons::async_queue<std::string> {
public:
    CommandQueue(event_base* base, consumer_type consumer);
    ~CommandQueue() override;

    // Pushes the packed synchronous command and, with a time-out of 1 ms or
    // more, waits for the reply to it: 0 with `answer`, -1 when it was not
    // queued, -138 when the time passed first. A time-out below 1 ms does not
    // wait; the reply to that command is dropped.
    int call(std::string command, commons::cjson::JsonWrapper& answer, int timeoutMs);

    // Loop thread: hands the answer to the oldest synchronous command's
    // caller; dropped when that caller has stopped waiting or none waits.
    void reply(commons::cjson::JsonWrapper& answer);

private:
    struct ReplySlot {
        commons::cjson::JsonWrapper value;
        bool answered = false;
    };

    std::mutex slotMutex_;
    std::condition_variable slotAnswered_;
    // One entry per synchronous command in the queue, in queue order; an
    // entry whose caller gave up is dead and eats its reply.
    std::deque<std::weak_ptr<ReplySlot>> slots_;
};

// Any thread. The queue is not owned and must outlive the client.
class CommandClient {
public:
    explicit CommandClient(CommandQueue* queue) : queue_(queue) {}

    // Packs what was marshalled into `p` and queues it: 0, -1 when the queue
    // refused it, -2 when it does not fit the 16-bit lengths (nothing queued).
    int send(commons::packer& p);
    // Marshalls the command first.
    int send(commons::packet& command);
    // A synchronous command: 0 with the answer, -1, -2 as send, -10 after
    // the time-out.
    int call(commons::packet& command, commons::cjson::JsonWrapper& answer, int timeoutMs);

    int startService(const RtcEngineContextEx& context);
    int stopService();
    // Null texts are sent empty; the command carries the SDK clock of now.
    int joinChannel(const char* channelKey, const char* channelName, const char* info, unsigned int uid);
    int rate(const char* callId, int rating, const char* description);
    int sendStreamMessage(uint16_t streamId, uint32_t seq, const char* data, size_t length);
    // -2 for a null or empty text.
    int setParameters(const char* parameters);
    int setProfile(const char* profile, bool merge);
    // -2 when the view handle does not fit the command's 32 bits.
    int setVideoCanvas(const VideoCanvas& canvas);
    int getParameters(const char* request, commons::cjson::JsonWrapper& answer, int timeoutMs);
    int getProfile(commons::cjson::JsonWrapper& answer, int timeoutMs);

private:
    CommandQueue* queue_;
};

}  // namespace orvex::rtc
