// PulseAudio playout through the threaded main loop: the library's own
// thread serves the connection, the playout thread writes under its lock.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio_codec.h"
#include "engine_trace_service.h"
#include "playout.h"
#include "thread_priority.h"

namespace orvex::engine {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kStatePoll{5};
// What the server holds ahead of the speaker (and, by the default prebuffer,
// what it fills before it plays): 100 ms rides out a writer held up that long.
constexpr int kTargetLatencyMs = 100;
// Timing kept current, so the latency the echo canceller asks for is.
constexpr auto kStreamFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                             PA_STREAM_AUTO_TIMING_UPDATE);

// On a loaded machine a normal-priority writer is held up for longer than
// the server holds: the writer and the connection's thread are raised.
void raiseAndReport() {
    static std::atomic<bool> said{false};
    if (::media::raiseSoundThread() == ::media::SoundThreadPriority::kNormal && !said.exchange(true)) {
        TraceService::engineLine(kTraceWarning,
                                 "playout runs at normal priority (neither real-time nor a raised nice level allowed)");
    }
}

class PulsePlayout final : public PlayoutSink {
public:
    ~PulsePlayout() override { close(); }

    bool open(const std::string& sinkName) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "media engine");
        if (context_ == nullptr) return false;
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(loop_) < 0) return false;
        started_ = true;
        // open runs on the thread that writes: raise it and the loop's thread.
        raiseAndReport();
        // Queued under the lock: the loop's thread is already walking its events.
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_once_unlocked(loop_, [](pa_threaded_mainloop*, void*) { raiseAndReport(); }, nullptr);
        pa_threaded_mainloop_unlock(loop_);
        if (!waitFor([&] { return contextState(); })) return false;

        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_S16LE;
        spec.rate = kSampleRate;
        spec.channels = 1;
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(kTargetLatencyMs * kSampleRate / 1000 * 2);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        pa_threaded_mainloop_lock(loop_);
        stream_ = pa_stream_new(context_, "engine playout", &spec, nullptr);
        const bool connected =
            stream_ != nullptr && pa_stream_connect_playback(stream_, sinkName.empty() ? nullptr : sinkName.c_str(), &attr,
                                                             kStreamFlags, nullptr, nullptr) >= 0;
        pa_threaded_mainloop_unlock(loop_);
        if (!connected) return false;
        return waitFor([&] { return streamState(); });
    }

    void write(const int16_t* samples, int count) override {
        const size_t bytes = static_cast<size_t>(count) * sizeof(int16_t);
        pa_threaded_mainloop_lock(loop_);
        // The server asks for what keeps its fill at the target; a period it
        // did not ask for is dropped (a speaker slower than our clock). Its
        // requests come through its main thread, which a busy machine holds
        // up: while less than half the target is queued, the period is
        // written all the same rather than lost.
        if (pa_stream_get_state(stream_) == PA_STREAM_READY &&
            (pa_stream_writable_size(stream_) >= bytes || queuedUs() < kTargetLatencyMs * 1000 / 2)) {
            pa_stream_write(stream_, samples, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    int64_t latencyUs() override {
        pa_usec_t latency = 0;
        int negative = 0;
        pa_threaded_mainloop_lock(loop_);
        const bool known = pa_stream_get_state(stream_) == PA_STREAM_READY &&
                           pa_stream_get_latency(stream_, &latency, &negative) == 0 && negative == 0;
        pa_threaded_mainloop_unlock(loop_);
        return known ? static_cast<int64_t>(latency) : 0;
    }

private:
    // Written but not yet played, by the stream's interpolated timing; under the loop's lock.
    int64_t queuedUs() {
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &latency, &negative) != 0) return 0;
        return negative != 0 ? 0 : static_cast<int64_t>(latency);
    }

    // 1 ready, -1 failed, 0 not yet.
    int contextState() {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) return 1;
        return (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) ? -1 : 0;
    }
    int streamState() {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) return 1;
        return (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) ? -1 : 0;
    }

    template <typename State>
    bool waitFor(State state) {
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pa_threaded_mainloop_lock(loop_);
            const int result = state();
            pa_threaded_mainloop_unlock(loop_);
            if (result != 0) return result > 0;
            std::this_thread::sleep_for(kStatePoll);
        }
        return false;
    }

    void close() {
        if (started_) pa_threaded_mainloop_lock(loop_);
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (started_) {
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        }
        if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<PlayoutSink> openPulsePlayout(const std::string& sinkName) {
    auto sink = std::make_unique<PulsePlayout>();
    if (!sink->open(sinkName)) return nullptr;
    return sink;
}

}  // namespace orvex::engine
