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
constexpr int kRounds = 10;

JsonWrapper answerFor(const CmdGetParameters& command) {
    JsonWrapper answer;
    answer.setObject();
    answer.setStringValue("request", command.request.c_str());
    return answer;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- 1. synchronous calls ----

// The engine's road: a loop thread consuming a CommandQueue.
class CommandQueueRig {
public:
    CommandQueueRig() {
        dispatcher_.add_packet_handler<CmdGetParameters>([this](CmdGetParameters& c, const ip::sockaddr_t*, bool) {
            JsonWrapper answer = answerFor(c);
            queue_->reply(answer);
        });
        dispatcher_.add_packet_handler<CmdStopService>(
            [this](CmdStopService&, const ip::sockaddr_t*, bool) { engine_.stop(); });
        queue_ = std::make_unique<CommandQueue>(engine_.base(), [this](std::string& b) { dispatcher_.on_event(b); });
        client_ = std::make_unique<CommandClient>(queue_.get());
        loop_ = std::thread([this] { engine_.run(); });
    }
    ~CommandQueueRig() {
        client_->stopService();
        loop_.join();
    }
    void callOnce() {
        JsonWrapper answer;
        if (client_->getParameters("[\"rtc.call_id\"]", answer, kGetParametersTimeoutMs) != 0) std::abort();
    }

private:
    event_engine engine_;
    event_dispatcher dispatcher_;
    std::unique_ptr<CommandQueue> queue_;
    std::unique_ptr<CommandClient> client_;
    std::thread loop_;
};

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

// The same command, packed the same way, through the same dispatcher.
class PlainQueueRig {
public:
    PlainQueueRig() {
        dispatcher_.add_packet_handler<CmdGetParameters>([this](CmdGetParameters& c, const ip::sockaddr_t*, bool) {
            JsonWrapper answer = answerFor(c);
            queue_->reply(answer);
        });
        queue_ = std::make_unique<PlainRequestQueue>([this](std::string& b) { dispatcher_.on_event(b); });
    }
    void callOnce() {
        CmdGetParameters command;
        command.request = "[\"rtc.call_id\"]";
        packer p;
        command.pack(p);
        JsonWrapper answer;
        queue_->call(p.str(), answer);
    }

private:
    event_dispatcher dispatcher_;
    std::unique_ptr<PlainRequestQueue> queue_;
};

template <class Rig>
double callsPerSecond(Rig& rig, int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) rig.callOnce();
    return calls / seconds(Clock::now() - start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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

// Stamps the entry of each event; an event carries its slot as the uid.
class StampingHandler : public IRtcEngineEventHandler {
public:
    void onUserOffline(unsigned int, int) override {
        entered = Clock::now();
        delivered.fetch_add(1, std::memory_order_release);
    }
    Clock::time_point entered;  // written before `delivered` moves, read after
    std::atomic<unsigned int> delivered{0};
};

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

// One event in flight at a time: post, then wait for the handler's entry.
void measure(StampingHandler& handler, int events, const std::function<void()>& post, Latencies* out) {
    for (int i = 0; i < events; ++i) {
        const unsigned int before = handler.delivered.load(std::memory_order_acquire);
        const auto posted = Clock::now();
        post();
        while (handler.delivered.load(std::memory_order_acquire) == before) std::this_thread::yield();
        if (out) out->us.push_back(std::chrono::duration<double, std::micro>(handler.entered - posted).count());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(kRounds, std::atoi(argv[1])) : kDefaultRoundTrips;
    const int events = argc > 2 ? std::max(kRounds, std::atoi(argv[2])) : kDefaultEvents;

    // Alternating rounds, so that the load of a shared machine falls on both.
    CommandQueueRig ours;
    PlainQueueRig plain;
    for (int i = 0; i < kWarmUp; ++i) {
        ours.callOnce();
        plain.callOnce();
    }
    std::vector<double> oursRates, plainRates, ratios;
    for (int round = 0; round < kRounds; ++round) {
        const double a = callsPerSecond(ours, calls / kRounds);
        const double b = callsPerSecond(plain, calls / kRounds);
        oursRates.push_back(a);
        plainRates.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("synchronous calls (median of %d rounds): CommandQueue %.0f/s, plain mutex+condvar %.0f/s,"
                " ratio %.2f (goal >= 0.70)\n",
                kRounds, median(oursRates), median(plainRates), median(ratios));

    StampingHandler oursHandler;
    StampingHandler plainHandler;
    AsyncRtcEventHandler delivery(&oursHandler, false);
    PlainWorker worker;
    const auto postOurs = [&] { delivery.onUserOffline(1, 0); };
    const auto postPlain = [&] { worker.post([&plainHandler] { plainHandler.onUserOffline(1, 0); }); };
    measure(oursHandler, kWarmUp, postOurs, nullptr);
    measure(plainHandler, kWarmUp, postPlain, nullptr);
    Latencies delivered;
    Latencies base;
    for (int round = 0; round < kRounds; ++round) {
        measure(oursHandler, events / kRounds, postOurs, &delivered);
        measure(plainHandler, events / kRounds, postPlain, &base);
    }
    const double oursMedian = delivered.median();
    const double baseMedian = base.median();
    std::printf("event delivery over %zu events: median %.1f us, p99 %.1f us; plain worker median %.1f us,"
                " p99 %.1f us; median ratio %.2f (goal <= 1.5), p99 goal < 1000 us\n",
                delivered.us.size(), oursMedian, delivered.p99(), baseMedian, base.p99(), oursMedian / baseMedian);
    return 0;
}
