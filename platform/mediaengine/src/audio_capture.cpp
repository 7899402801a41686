// The microphone through PulseAudio's threaded main loop: the loop's thread
// reads the record stream and calls the sinks; the caller's thread changes
// the stream under the loop's lock.
#include <pulse/pulseaudio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "audio_capture.h"
#include "capture_timeline.h"
#include "thread_priority.h"

namespace media {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kStatePoll{5};
constexpr size_t kBlockBytes = kCaptureBlockSamples * sizeof(int16_t);

int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

}  // namespace

struct AudioCapture::Impl {
    AudioCapture::BlockSink sink;
    AudioCapture::StateSink state;

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool started = false;
    std::string source;  // under the loop's lock
    bool everReady = false;
    std::atomic<bool> available{false};
    // A partial block carried to the next read, and its first sample's time.
    std::vector<int16_t> partial;
    int64_t partialTimeUs = 0;
    CaptureTimeline timeline{kCaptureRate, kCaptureBlockSamples};

    ~Impl() { close(); }

    bool open(const std::string& name) {
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr) return false;
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "media capture");
        if (context == nullptr) return false;
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(loop) < 0) return false;
        started = true;
        // The loop's thread reads the stream and runs the sinks (the echo
        // canceller among them): late, it takes the recording in bursts.
        // Queuing it touches the loop's event list, which its thread is
        // already walking: only under the lock.
        pa_threaded_mainloop_lock(loop);
        pa_threaded_mainloop_once_unlocked(
            loop, [](pa_threaded_mainloop*, void*) { media::raiseSoundThread(); }, nullptr);
        pa_threaded_mainloop_unlock(loop);
        if (!waitFor([&] { return contextState(); })) return false;
        pa_threaded_mainloop_lock(loop);
        pa_context_set_subscribe_callback(context, &Impl::onSubscription, this);
        pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
        if (op != nullptr) pa_operation_unref(op);
        source = name;
        connectStream();
        pa_threaded_mainloop_unlock(loop);
        // A present source is flowing when start returns; a missing one is waited for.
        waitFor([&] { return streamSettled(); });
        return true;
    }

    void switchTo(const std::string& name) {
        if (!started) return;
        pa_threaded_mainloop_lock(loop);
        source = name;
        dropStream();
        connectStream();
        pa_threaded_mainloop_unlock(loop);
        waitFor([&] { return streamSettled(); });
    }

    void close() {
        if (started) pa_threaded_mainloop_lock(loop);
        dropStream();
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        if (started) {
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_stop(loop);  // joins the loop's thread: no callback after this
            started = false;
        }
        if (loop != nullptr) pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }

    // Under the loop's lock.
    void connectStream() {
        if (context == nullptr || pa_context_get_state(context) != PA_CONTEXT_READY) return;
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_S16LE;
        spec.rate = kCaptureRate;
        spec.channels = 1;
        stream = pa_stream_new(context, "microphone", &spec, nullptr);
        if (stream == nullptr) return setAvailable(false);
        pa_stream_set_state_callback(stream, &Impl::onStreamState, this);
        pa_stream_set_read_callback(stream, &Impl::onRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(kBlockBytes);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // A chosen source is held to: when it goes the stream ends (and is
        // reopened when it returns) instead of quietly moving elsewhere.
        pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY |
            (source.empty() ? 0 : PA_STREAM_DONT_MOVE));
        if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0) {
            dropStream();
            setAvailable(false);
        }
    }

    void dropStream() {
        if (stream == nullptr) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        partial.clear();
        timeline.reset();
    }

    void setAvailable(bool now) {
        const bool was = available.exchange(now);
        // The first ready stream is the expected state, not news.
        if (now && !everReady) {
            everReady = true;
            return;
        }
        everReady = true;
        if (was != now && state) state(now);
    }

    static void onContextState(pa_context* c, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const pa_context_state_t s = pa_context_get_state(c);
        if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) impl->setAvailable(false);
        pa_threaded_mainloop_signal(impl->loop, 0);
    }

    static void onStreamState(pa_stream* s, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY) {
            impl->setAvailable(true);
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            // The source went (or never was); a new source may bring it back.
            impl->dropStream();
            impl->setAvailable(false);
        }
    }

    static void onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const bool isNew = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW;
        if (isNew && impl->stream == nullptr) impl->connectStream();
    }

    static void onRead(pa_stream* s, size_t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            // What is readable was recorded by now: its first sample is as old
            // as it is long (a capture time late by tens of milliseconds costs
            // the echo canceller its echo).
            const size_t readable = pa_stream_readable_size(s);
            const int64_t estimate = monotonicMicros() - static_cast<int64_t>(readable / sizeof(int16_t)) * 1000000 / kCaptureRate;
            const int64_t firstUs = impl->timeline.place(estimate, bytes / sizeof(int16_t), impl->partial.size());
            impl->consume(static_cast<const int16_t*>(data), bytes / sizeof(int16_t), firstUs);
            pa_stream_drop(s);
            if (impl->stream != s) return;  // a callback dropped it
        }
    }

    // data null: a hole in the recording, kept as silence.
    void consume(const int16_t* data, size_t count, int64_t firstUs) {
        size_t used = 0;
        while (used < count) {
            if (partial.empty()) partialTimeUs = firstUs + static_cast<int64_t>(used) * 1000000 / kCaptureRate;
            const size_t take = std::min(count - used, kCaptureBlockSamples - partial.size());
            if (data != nullptr) {
                partial.insert(partial.end(), data + used, data + used + take);
            } else {
                partial.insert(partial.end(), take, 0);
            }
            used += take;
            if (partial.size() == kCaptureBlockSamples) {
                if (sink) sink(partial.data(), partial.size(), partialTimeUs);
                partial.clear();
            }
        }
    }

    int contextState() {
        const pa_context_state_t s = pa_context_get_state(context);
        if (s == PA_CONTEXT_READY) return 1;
        return (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) ? -1 : 0;
    }
    // 1 flowing, -1 no stream (waiting for the source), 0 connecting.
    int streamSettled() {
        if (stream == nullptr) return -1;
        const pa_stream_state_t s = pa_stream_get_state(stream);
        if (s == PA_STREAM_READY) return 1;
        return (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED) ? -1 : 0;
    }

    template <typename State>
    bool waitFor(State check) {
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pa_threaded_mainloop_lock(loop);
            const int result = check();
            pa_threaded_mainloop_unlock(loop);
            if (result != 0) return result > 0;
            std::this_thread::sleep_for(kStatePoll);
        }
        return false;
    }
};

AudioCapture::AudioCapture(BlockSink sink, StateSink state) : impl_(std::make_unique<Impl>()) {
    impl_->sink = std::move(sink);
    impl_->state = std::move(state);
}

AudioCapture::~AudioCapture() { stop(); }

bool AudioCapture::start(const std::string& source) {
    stop();
    if (impl_->open(source)) return true;
    impl_->close();
    return false;
}

void AudioCapture::switchSource(const std::string& source) { impl_->switchTo(source); }

void AudioCapture::stop() {
    impl_->close();
    impl_->available = false;
    impl_->everReady = false;
}

bool AudioCapture::available() const { return impl_->available; }

}  // namespace media
