#pragma once
// A named worker thread running posted jobs one at a time, in order. Any
// thread may post, clear, stop or read the figures; jobs run only on the
// task's own thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "async_queue.h"

namespace orvex::commons {

class async_task {
public:
    static constexpr uint32_t kDefaultMaxJobs = 1000;

    // State shared with the thread; a detached thread keeps it alive.
    struct thread_data {
        explicit thread_data(std::string thread_name) : name(std::move(thread_name)), perf(&mutex) {}

        // The oldest job leaves unrun; its wait counts as if it had run.
        job pop_front();
        void push_back(job j);
        void push_front(job j);

        std::mutex mutex;
        std::condition_variable wake;
        std::list<job> jobs;
        bool running = false;
        uint32_t max_jobs = kDefaultMaxJobs;  // 0: unbounded
        std::string name;
        perf_counter perf;
        // Bumped by each start, so that a thread left running by a detaching
        // stop leaves instead of sharing the list with its successor.
        uint64_t generation = 0;
    };

    explicit async_task(std::string name, bool start_now = true);
    ~async_task();
    async_task(const async_task&) = delete;
    async_task& operator=(const async_task&) = delete;

    // Starts the thread when it does not run, dropping jobs left from before;
    // true, also when it already ran.
    bool start();
    // Appends a job; with more than max_jobs waiting, the oldest is dropped
    // first. A job posted while no thread runs waits for the next start,
    // which drops it.
    void post(job j);
    // The same, placing the job at the head of the list.
    void post_front(job j);
    // Drops every waiting job; the delay figures stay.
    void clear();
    // Ends the thread after the job in progress: joined with `join`, else
    // detached. Waiting jobs are never run.
    void stop(bool join);
    // The figures, then the delay sum, count and maximum restart from 0.
    bool get_perf_counter(perf_counter_data& out);

    bool running() const;
    size_t pending() const;
    void set_max_jobs(uint32_t max_jobs);

private:
    static void thread_body(std::shared_ptr<thread_data> data, uint64_t generation);
    void post_at(job j, bool front);

    std::unique_ptr<std::thread> thread_;
    std::shared_ptr<thread_data> data_;
};

}  // namespace orvex::commons
