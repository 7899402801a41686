// The engine's two thread hand-offs beside plain mutex + condition variable
// versions of the same work:
//  1. synchronous CommandQueue::call round trips to a loop thread that
//     answers at once, against a locked request deque with a worker thread;
//     both carry the same packed command through the same dispatcher and
//     answer with the same JSON;
//  2. event delivery latency, from posting on one thread to the handler's
//     entry on the delivery thread, one event in flight at a time, against a
//     worker thread running jobs from a locked deque.
// Usage: rtcsdk_engine_command_bench [round trips] [events]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_queue.h"
#include "engine_commands.h"
#include "event_delivery.h"
#include "event_engine.h"

namespace {

using namespace orvex::commons;
using namespace orvex::rtc;
using namespace orvex::rtc::protocol;
using Clock = std::chrono::steady_clock;
using orvex::commons::cjson::JsonWrapper;

constexpr int kDefaultRoundTrips = 50000;
constexpr int kDefaultEvents = 100000;
constexpr int kWarmUp = 1000;

JsonWrapper answerFor(const CmdGetParameters& command) {
    JsonWrapper answer;
    answer.setObject();
    answer.setStringValue("request", command.request.c_str());
    return answer;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- 1. synchronous calls ----

double commandQueueCallsPerSecond(int calls) {
    event_engine engine;
    event_dispatcher dispatcher;
    std::unique_ptr<CommandQueue> queue;
    dispatcher.add_packet_handler<CmdGetParameters>([&](CmdGetParameters& c, const ip::sockaddr_t*, bool) {
        JsonWrapper answer = answerFor(c);
        queue->reply(answer);
    });
    dispatcher.add_packet_handler<CmdStopService>([&](CmdStopService&, const ip::sockaddr_t*, bool) { engine.stop(); });
    queue = std::make_unique<CommandQueue>(engine.base(), [&](std::string& bytes) { dispatcher.on_event(bytes); });
    std::thread loop([&] { engine.run(); });
    CommandClient client(queue.get());

    JsonWrapper answer;
    for (int i = 0; i < kWarmUp; ++i) client.getParameters("[\"rtc.call_id\"]", answer, kGetParametersTimeoutMs);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        if (client.getParameters("[\"rtc.call_id\"]", answer, kGetParametersTimeoutMs) != 0) std::abort();
    }
    const double elapsed = seconds(Clock::now() - start);
    client.stopService();
    loop.join();
    return calls / elapsed;
}

// A request deque under a mutex, a worker waiting on a condition variable,
// and one reply slot per caller guarded by a second mutex and condition.
class PlainRequestQueue {
public:
    explicit PlainRequestQueue(std::function<void(std::string&)> consumer)
        : consumer_(std::move(consumer)), worker_([this] { run(); }) {}
    ~PlainRequestQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }

    int call(std::string command, JsonWrapper& answer) {
        std::unique_lock<std::mutex> replyLock(replyMutex_);
        answered_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(command));
        }
        wake_.notify_one();
        replied_.wait(replyLock, [this] { return answered_; });
        answer = std::move(reply_);
        return 0;
    }

    void reply(JsonWrapper& answer) {
        {
            std::lock_guard<std::mutex> lock(replyMutex_);
            reply_ = std::move(answer);
            answered_ = true;
        }
        replied_.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            if (stopping_) return;
            std::string command = std::move(requests_.front());
            requests_.pop_front();
            lock.unlock();
            consumer_(command);
            lock.lock();
        }
    }

    std::function<void(std::string&)> consumer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> requests_;
    bool stopping_ = false;
    std::mutex replyMutex_;
    std::condition_variable replied_;
    JsonWrapper reply_;
    bool answered_ = false;
    std::thread worker_;  // last: starts once the rest is built
};

double plainQueueCallsPerSecond(int calls) {
    event_dispatcher dispatcher;
    PlainRequestQueue* queue = nullptr;
    dispatcher.add_packet_handler<CmdGetParameters>([&](CmdGetParameters& c, const ip::sockaddr_t*, bool) {
        JsonWrapper answer = answerFor(c);
        queue->reply(answer);
    });
    PlainRequestQueue plain([&](std::string& bytes) { dispatcher.on_event(bytes); });
    queue = &plain;

    auto callOnce = [&](JsonWrapper& answer) {
        CmdGetParameters command;
        command.request = "[\"rtc.call_id\"]";
        packer p;
        command.pack(p);
        return plain.call(p.str(), answer);
    };
    JsonWrapper answer;
    for (int i = 0; i < kWarmUp; ++i) callOnce(answer);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) callOnce(answer);
    return calls / seconds(Clock::now() - start);
}

// ---- 2. event delivery latency ----

struct Latencies {
    std::vector<double> us;  // one per event, in microseconds
    double median() { return at(0.5); }
    double p99() { return at(0.99); }
    double at(double q) {
        std::sort(us.begin(), us.end());
        return us[static_cast<size_t>(q * (us.size() - 1))];
    }
};

// Stamps the entry of each event; events carry their index as the uid.
class StampingHandler : public IRtcEngineEventHandler {
public:
    explicit StampingHandler(int events) : posted(events), entered(events) {}
    void onUserOffline(unsigned int uid, int) override {
        entered[uid] = Clock::now();
        delivered.store(uid + 1, std::memory_order_release);
    }
    std::vector<Clock::time_point> posted;
    std::vector<Clock::time_point> entered;
    std::atomic<unsigned int> delivered{0};
};

void waitDelivered(const std::atomic<unsigned int>& delivered, unsigned int count) {
    while (delivered.load(std::memory_order_acquire) != count) std::this_thread::yield();
}

Latencies measure(StampingHandler& handler, int events, const std::function<void(unsigned int)>& post) {
    for (int i = 0; i < events; ++i) {
        handler.posted[i] = Clock::now();
        post(static_cast<unsigned int>(i));
        waitDelivered(handler.delivered, static_cast<unsigned int>(i + 1));
    }
    Latencies result;
    for (int i = kWarmUp; i < events; ++i) {
        result.us.push_back(std::chrono::duration<double, std::micro>(handler.entered[i] - handler.posted[i]).count());
    }
    return result;
}

Latencies deliveryLatency(int events) {
    StampingHandler handler(events);
    AsyncRtcEventHandler delivery(&handler, false);
    return measure(handler, events, [&](unsigned int i) { delivery.onUserOffline(i, 0); });
}

class PlainWorker {
public:
    PlainWorker() : worker_([this] { run(); }) {}
    ~PlainWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

Latencies plainLatency(int events) {
    StampingHandler handler(events);
    PlainWorker worker;
    return measure(handler, events, [&](unsigned int i) { worker.post([&handler, i] { handler.onUserOffline(i, 0); }); });
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRoundTrips;
    const int events = argc > 2 ? std::max(kWarmUp + 1, std::atoi(argv[2])) : kDefaultEvents + kWarmUp;

    const double queued = commandQueueCallsPerSecond(calls);
    const double plain = plainQueueCallsPerSecond(calls);
    std::printf("synchronous calls: CommandQueue %.0f/s, plain mutex+condvar %.0f/s, ratio %.2f (goal >= 0.70)\n",
                queued, plain, queued / plain);

    Latencies ours = deliveryLatency(events);
    Latencies base = plainLatency(events);
    const double oursMedian = ours.median();
    const double baseMedian = base.median();
    std::printf("event delivery over %zu events: median %.1f us, p99 %.1f us; plain worker median %.1f us, p99 %.1f us;"
                " median ratio %.2f (goal <= 1.5), p99 goal < 1000 us\n",
                ours.us.size(), oursMedian, ours.p99(), baseMedian, base.p99(), oursMedian / baseMedian);
    return 0;
}
