// The engine's loop machinery beside the same work written with raw libevent
// calls: jobs handed from another thread into the loop through async_queue,
// and timers created, fired and destroyed. Jobs have two raw baselines: one
// wake-up per job, and one wake-up per burst (a wake is sent only when none is
// pending, as a well-built queue does).
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

void BM_AsyncQueueJobs(benchmark::State& state) {
    event_engine engine;
    job_queue queue(engine.base(), [](job& j) { j(); });
    std::thread loop([&] { engine.run(); });
    long ran = 0;  // loop thread only
    std::atomic<int> batches{0};
    int expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kJobsPerBatch - 1; ++i) queue.push([&ran] { ++ran; });
        queue.push([&] { batches.fetch_add(1, std::memory_order_release); });
        wait_for(batches, ++expected);
    }
    engine.stop();
    loop.join();
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}
BENCHMARK(BM_AsyncQueueJobs)->UseRealTime();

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

void RunRawLibeventJobs(benchmark::State& state, bool oncePerBurst) {
    evthread_use_pthreads();
    event_base* base = event_base_new();
    RawJobQueue queue(oncePerBurst);
    evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, queue.pair);
    evutil_make_socket_nonblocking(queue.pair[0]);
    evutil_make_socket_nonblocking(queue.pair[1]);
    queue.wake = event_new(base, queue.pair[1], EV_READ | EV_PERSIST, &RawJobQueue::on_readable, &queue);
    event_add(queue.wake, nullptr);
    std::thread loop([&] { event_base_loop(base, 0); });
    long ran = 0;
    std::atomic<int> batches{0};
    int expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kJobsPerBatch - 1; ++i) queue.push([&ran] { ++ran; });
        queue.push([&] { batches.fetch_add(1, std::memory_order_release); });
        wait_for(batches, ++expected);
    }
    event_base_loopbreak(base);
    loop.join();
    event_free(queue.wake);
    ::close(queue.pair[0]);
    ::close(queue.pair[1]);
    event_base_free(base);
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}

void BM_RawLibeventJobs(benchmark::State& state) { RunRawLibeventJobs(state, false); }
BENCHMARK(BM_RawLibeventJobs)->UseRealTime();

void BM_RawLibeventJobsOneWakePerBurst(benchmark::State& state) { RunRawLibeventJobs(state, true); }
BENCHMARK(BM_RawLibeventJobsOneWakePerBurst)->UseRealTime();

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

BENCHMARK_MAIN();
