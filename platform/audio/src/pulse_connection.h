#pragma once
// One connection to the PulseAudio server on a threaded main loop, shared by
// the objects made through it. Calls into libpulse hold the loop's lock.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace audio::pulse {

constexpr std::chrono::milliseconds kServerTimeout{5000};

class Connection {
public:
    // kOk, or kNoServer when no server answered within kServerTimeout.
    static int Open(std::shared_ptr<Connection>* out);
    ~Connection();

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool alive();  // with the lock held

    // With the lock held: waits until done() or the server is lost or the
    // time-out passed; true when done() holds.
    bool WaitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout = kServerTimeout);
    // With the lock held: runs an operation to its end; false when it could
    // not be made or did not end in time (then it is cancelled).
    bool RunLocked(pa_operation* op);

    class Lock {
    public:
        explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

private:
    Connection() = default;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Wakes whoever waits on the loop; for callbacks that carry it as userdata.
void Signal(pa_threaded_mainloop* loop);

}  // namespace audio::pulse
