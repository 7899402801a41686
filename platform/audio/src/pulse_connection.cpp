/*
 * Runs a PulseAudio context on its own mainloop thread and turns the library's callbacks into
 * blocking calls. Open connects and waits until the context is ready; later requests go through
 * RunLocked, which waits in WaitLocked until a callback signals the loop. Waiting is done with the
 * loop's lock held by the caller, and the wait gives it up while sleeping so that callbacks can
 * run.
 */
#include "pulse_connection.h"

#include "audio/endpoint.h"

namespace audio::pulse {
namespace {

void OnContextState(pa_context*, void* loop) { Signal(static_cast<pa_threaded_mainloop*>(loop)); }

struct Timer {
    bool expired = false;
    pa_threaded_mainloop* loop = nullptr;
};

void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* timer = static_cast<Timer*>(data);
    timer->expired = true;
    Signal(timer->loop);
}

}  // namespace

void Signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

int Connection::Open(std::shared_ptr<Connection>* out) {
    std::shared_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return kFail;
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Sonrex");
    if (!c->context_) return kFail;
    pa_context_set_state_callback(c->context_, OnContextState, c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return kNoServer;
    if (pa_threaded_mainloop_start(c->loop_) < 0) return kFail;
    // Declared after c, so on a failed return the lock is let go before the connection is
    // destroyed.
    Lock lock(*c);
    const bool ready = c->WaitLocked([&c] {
        const pa_context_state_t state = pa_context_get_state(c->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(c->context_) != PA_CONTEXT_READY) return kNoServer;
    *out = std::move(c);
    return kOk;
}

Connection::~Connection() {
    // Stopping joins the loop's thread, so the lock must not be held here. Afterwards no callback
    // can run and the context is taken down without locking; the loop goes last because the
    // context uses its API.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
}

bool Connection::alive() { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Connection::WaitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    Timer timer;
    timer.loop = loop_;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(timeout.count()) * 1000);
    pa_time_event* event = api->time_new(api, &when, OnTimer, &timer);
    // A signal may come from any callback on this loop, so each wake-up tests the condition again.
    // A lost context also ends the wait early.
    while (!done() && !timer.expired && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_threaded_mainloop_wait(loop_);
    }
    // The event points at the local timer, so it must be freed before returning.
    api->time_free(event);
    return done();
}

bool Connection::RunLocked(pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(op, [](pa_operation*, void* loop) { Signal(static_cast<pa_threaded_mainloop*>(loop)); },
                                    loop_);
    const bool ended = WaitLocked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Cancelling keeps the callback from running later with a pointer to the caller's locals.
    if (!ended) pa_operation_cancel(op);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

}  // namespace audio::pulse
