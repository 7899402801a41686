// The engine's loop machinery beside the same work written with raw libevent
// calls: jobs handed from another thread into the loop through async_queue,
// and timers created, fired and destroyed. Jobs have two raw baselines: one
// wake-up per job, and one wake-up per burst (a wake is sent only when none is
// pending, as a well-built queue does); the latter is the queue's peer in the
// side-by-side runs printed first (goal: >= 0.83x its throughput).
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/side_by_side.h"
#include "async_queue.h"
#include "event_engine.h"

namespace {

using namespace orvex::commons;

constexpr int kJobsPerBatch = 10000;
constexpr int kTimersPerBatch = 1000;

// Waits on the producing thread until the loop ran the batch's last job.
void wait_for(const std::atomic<int>& done, int value) {
    while (done.load(std::memory_order_acquire) != value) std::this_thread::yield();
}

// The same mechanism by hand: a locked deque of jobs and wake-up bytes on a
// socket pair watched by a persistent read event. With oncePerBurst, a byte
// goes out only when no wake-up is pending; the loop clears the flag once it
// finds the deque empty, so no job is left without a wake-up.
struct RawJobQueue {
    explicit RawJobQueue(bool oncePerBurst) : once_per_burst(oncePerBurst) {}

    const bool once_per_burst;
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool wake_pending = false;
    evutil_socket_t pair[2] = {-1, -1};
    event* wake = nullptr;

    static void on_readable(evutil_socket_t fd, short, void* arg) {
        char bytes[64];
        (void)::recv(fd, bytes, sizeof(bytes), 0);
        auto* self = static_cast<RawJobQueue*>(arg);
        std::deque<std::function<void()>> ready;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                if (self->jobs.empty()) {
                    self->wake_pending = false;
                    return;
                }
                ready.swap(self->jobs);
            }
            for (auto& j : ready) j();
            ready.clear();
        }
    }
    void push(std::function<void()> j) {
        bool send_wake = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back(std::move(j));
            if (once_per_burst) {
                send_wake = !wake_pending;
                wake_pending = true;
            }
        }
        if (!send_wake) return;
        const char one = 1;
        (void)::send(pair[0], &one, 1, MSG_NOSIGNAL);
    }
};

// A loop thread consuming jobs that this thread pushes, kJobsPerBatch a
// batch; batch() returns once the loop ran the batch's last job.
class JobsRig {
public:
    virtual ~JobsRig() = default;
    void batch() {
        for (int i = 0; i < kJobsPerBatch - 1; ++i) push([this] { ++ran_; });
        push([this] { batches_.fetch_add(1, std::memory_order_release); });
        wait_for(batches_, ++expected_);
    }

protected:
    virtual void push(std::function<void()> job) = 0;

    std::thread loop_;

private:
    long ran_ = 0;  // loop thread only
    std::atomic<int> batches_{0};
    int expected_ = 0;
};

class AsyncQueueRig : public JobsRig {
public:
    AsyncQueueRig() { loop_ = std::thread([this] { engine_.run(); }); }
    ~AsyncQueueRig() override {
        engine_.stop();
        loop_.join();
    }

private:
    void push(std::function<void()> job) override { queue_.push(std::move(job)); }

    event_engine engine_;
    job_queue queue_{engine_.base(), [](job& j) { j(); }};
};

class RawLibeventRig : public JobsRig {
public:
    explicit RawLibeventRig(bool oncePerBurst) : queue_(oncePerBurst) {
        evthread_use_pthreads();
        base_ = event_base_new();
        evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, queue_.pair);
        evutil_make_socket_nonblocking(queue_.pair[0]);
        evutil_make_socket_nonblocking(queue_.pair[1]);
        queue_.wake = event_new(base_, queue_.pair[1], EV_READ | EV_PERSIST, &RawJobQueue::on_readable, &queue_);
        event_add(queue_.wake, nullptr);
        loop_ = std::thread([this] { event_base_loop(base_, 0); });
    }
    ~RawLibeventRig() override {
        event_base_loopbreak(base_);
        loop_.join();
        event_free(queue_.wake);
        ::close(queue_.pair[0]);
        ::close(queue_.pair[1]);
        event_base_free(base_);
    }

private:
    void push(std::function<void()> job) override { queue_.push(std::move(job)); }

    RawJobQueue queue_;
    event_base* base_ = nullptr;
};

void RunJobs(benchmark::State& state, JobsRig& rig) {
    for (auto _ : state) rig.batch();
    state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}

void BM_AsyncQueueJobs(benchmark::State& state) {
    AsyncQueueRig rig;
    RunJobs(state, rig);
}
BENCHMARK(BM_AsyncQueueJobs)->UseRealTime();

void BM_RawLibeventJobs(benchmark::State& state) {
    RawLibeventRig rig(false);
    RunJobs(state, rig);
}
BENCHMARK(BM_RawLibeventJobs)->UseRealTime();

void BM_RawLibeventJobsOneWakePerBurst(benchmark::State& state) {
    RawLibeventRig rig(true);
    RunJobs(state, rig);
}
BENCHMARK(BM_RawLibeventJobsOneWakePerBurst)->UseRealTime();

// Million jobs a second through a fresh rig: a few batches to warm up, then
// `batches` timed.
template <class Rig, class... Args>
double jobs_per_second(int batches, Args... args) {
    Rig rig(args...);
    for (int i = 0; i < 10; ++i) rig.batch();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batches; ++i) rig.batch();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return double(batches) * kJobsPerBatch / took.count() / 1e6;
}

void BM_EngineTimers(benchmark::State& state) {
    event_engine engine;
    std::vector<std::unique_ptr<timer>> timers(kTimersPerBatch);
    long fired = 0;
    for (auto _ : state) {
        for (auto& t : timers) {
            t = engine.create_timer([&fired] { ++fired; }, 0, false);
            t->schedule(0);
        }
        event_base_loop(engine.base(), EVLOOP_NONBLOCK);
        for (auto& t : timers) t.reset();
    }
    if (fired != state.iterations() * kTimersPerBatch) state.SkipWithError("timers missed");
    state.SetItemsProcessed(state.iterations() * kTimersPerBatch);
}
BENCHMARK(BM_EngineTimers);

void on_raw_timer(evutil_socket_t, short, void* arg) { ++*static_cast<long*>(arg); }

void BM_RawLibeventTimers(benchmark::State& state) {
    evthread_use_pthreads();
    event_base* base = event_base_new();
    std::vector<event*> timers(kTimersPerBatch);
    long fired = 0;
    const timeval now{0, 0};
    for (auto _ : state) {
        for (auto& t : timers) {
            t = event_new(base, -1, 0, &on_raw_timer, &fired);
            event_add(t, &now);
        }
        event_base_loop(base, EVLOOP_NONBLOCK);
        for (auto& t : timers) event_free(t);
    }
    event_base_free(base);
    if (fired != state.iterations() * kTimersPerBatch) state.SkipWithError("timers missed");
    state.SetItemsProcessed(state.iterations() * kTimersPerBatch);
}
BENCHMARK(BM_RawLibeventTimers);

}  // namespace

// First our queue beside its peer, raw libevent with one wake-up per burst,
// alternating; then the Google Benchmark cases (--benchmark_filter=^$ skips
// them). Usage: rtcsdk_commons_event_bench [--runs=N] [--batches=N] [benchmark flags]
int main(int argc, char** argv) {
    int runs = 7;
    int batches = 200;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(arg.c_str() + 7));
        else if (arg.rfind("--batches=", 0) == 0) batches = std::max(1, std::atoi(arg.c_str() + 10));
        else rest.push_back(argv[i]);
    }
    sidebyside::compare("jobs pushed from one thread into the event loop, 10000 a batch",
                        {"async_queue (job_queue)", [&] { return jobs_per_second<AsyncQueueRig>(batches); }},
                        {"raw libevent, a locked deque, one wake-up per burst",
                         [&] { return jobs_per_second<RawLibeventRig>(batches, true); }},
                        "Mjobs/s", 0.83, runs);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
