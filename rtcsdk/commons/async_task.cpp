/*
 * Runs posted jobs one after another on a worker thread that shares a mutex-guarded state block
 * with its owner. Posting changes the list under the mutex and wakes the worker, which takes the
 * head, releases the mutex, runs the job and looks again. Each start raises a generation number,
 * by which a worker left over from an earlier start knows to leave.
 */
#include "async_task.h"

#include <utility>

#include "clock.h"
#include "system_helpers.h"

namespace orvex::commons {

// ---- thread_data (the caller holds the mutex) ----

job async_task::thread_data::pop_front() {
    if (jobs.empty()) return job();
    job j = std::move(jobs.front());
    jobs.pop_front();
    // Jobs and stamps are kept in step, so both must change under the same hold of the mutex.
    perf.take_oldest_locked(tick_ms());
    return j;
}

void async_task::thread_data::push_back(job j) {
    jobs.push_back(std::move(j));
    perf.stamp_back_locked(tick_ms());
}

void async_task::thread_data::push_front(job j) {
    jobs.push_front(std::move(j));
    perf.stamp_front_locked(tick_ms());
}

// ---- async_task ----

async_task::async_task(std::string name, bool start_now) : data_(std::make_shared<thread_data>(std::move(name))) {
    if (start_now) start();
}

async_task::~async_task() { stop(true); }

bool async_task::start() {
    std::list<job> dropped;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(data_->mutex);
        if (data_->running) return true;
        // Swapped out and destroyed on return, so job destructors, which may call back into this
        // task, run without the mutex.
        dropped.swap(data_->jobs);
        data_->perf.clear_stamps_locked();
        // Set before the thread exists, since thread_body leaves as soon as it finds running
        // false.
        data_->running = true;
        generation = ++data_->generation;
    }
    thread_ = std::make_unique<std::thread>(&async_task::thread_body, data_, generation);
    return true;
}

void async_task::post(job j) { post_at(std::move(j), false); }

void async_task::post_front(job j) { post_at(std::move(j), true); }

void async_task::post_at(job j, bool front) {
    job dropped;  // destroyed after the lock is released
    {
        std::lock_guard<std::mutex> lock(data_->mutex);
        // Tested before the insert, so the list can stand one over the limit: at 1000, a post
        // finding 1000 jobs makes 1001, and the next drops the head and ends at 1001 again.
        if (data_->max_jobs != 0 && data_->jobs.size() > data_->max_jobs) dropped = data_->pop_front();
        if (front) data_->push_front(std::move(j));
        else data_->push_back(std::move(j));
    }
    data_->wake.notify_one();
}

void async_task::clear() {
    // Declared before the lock and so destroyed after it, with the mutex free.
    std::list<job> dropped;
    std::lock_guard<std::mutex> lock(data_->mutex);
    dropped.swap(data_->jobs);
    data_->perf.clear_stamps_locked();
}

void async_task::stop(bool join) {
    if (!thread_) return;
    {
        std::lock_guard<std::mutex> lock(data_->mutex);
        data_->running = false;
    }
    data_->wake.notify_all();
    if (join) {
        // A thread cannot join itself; detached, it finishes this job and then leaves.
        if (thread_->get_id() == std::this_thread::get_id()) thread_->detach();  // a job stopping its own task
        else thread_->join();
    } else {
        thread_->detach();
    }
    thread_.reset();
}

bool async_task::get_perf_counter(perf_counter_data& out) {
    std::lock_guard<std::mutex> lock(data_->mutex);
    data_->perf.read_locked(out);
    data_->perf.reset_locked();
    return true;
}

bool async_task::running() const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return data_->running;
}

size_t async_task::pending() const {
    std::lock_guard<std::mutex> lock(data_->mutex);
    return data_->jobs.size();
}

void async_task::set_max_jobs(uint32_t max_jobs) {
    std::lock_guard<std::mutex> lock(data_->mutex);
    data_->max_jobs = max_jobs;
}

void async_task::thread_body(std::shared_ptr<thread_data> data, uint64_t generation) {
    if (!data->name.empty()) set_thread_name(data->name);
    std::unique_lock<std::mutex> lock(data->mutex);
    for (;;) {
        if (!data->running || data->generation != generation) break;
        if (data->jobs.empty()) {
            // A spurious wake-up only leads back to the tests above.
            data->wake.wait(lock);
            continue;
        }
        job j = data->pop_front();
        lock.unlock();
        if (j) j();
        j = nullptr;  // the job's captures go before the lock is taken again
        lock.lock();
    }
    // Waiting jobs are never run; a successor's jobs are not ours to drop.
    std::list<job> dropped;
    // After stop(false) and start(), an old worker may hold generation 1 while the data says 2; it
    // then leaves the list alone.
    if (data->generation == generation) {
        dropped.swap(data->jobs);
        data->perf.clear_stamps_locked();
    }
    lock.unlock();
}

}  // namespace orvex::commons
