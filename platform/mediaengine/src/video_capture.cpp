/*
 * Runs a GStreamer pipeline that turns a camera, or a configured source, into I420 frames of one
 * fixed size and rate and hands them to a callback. Starting builds the pipeline, sets it playing
 * and blocks until a first frame, an error or the timeout; only then are frames passed on. Frames
 * and errors arrive on GStreamer's threads, so the flags they share with callers sit under one
 * mutex, while a second one serialises start, stop and the setters. Where both are needed, the
 * operation mutex is taken first.
 */
#include "video_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace media {
namespace {

constexpr int kDefaultStartTimeoutMs = 8000;

void initGstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// What we ask the camera for, best first: its own size in MJPEG (least USB
// bandwidth, so the highest rates), then raw; then any size at the rate;
// then whatever it has. Everything else (H.264, Bayer...) is refused.
std::string cameraCaps(int width, int height, int fps) {
    // The rate is a range open upwards: for 30 fps it reads [30/1,1000/1], so a 60 fps mode
    // qualifies and videorate thins it later. The last two alternatives carry no rate, which lets
    // a slower camera through.
    const std::string size = ",width=" + std::to_string(width) + ",height=" + std::to_string(height);
    const std::string rate = ",framerate=(fraction)[" + std::to_string(fps) + "/1,1000/1]";
    return "image/jpeg" + size + rate + ";video/x-raw" + size + rate + ";image/jpeg" + rate + ";video/x-raw" + rate +
           ";image/jpeg;video/x-raw";
}

// Escaping keeps the path one value for the launch parser: a"b becomes "a\"b", where a bare quote
// would end the string early.
std::string quoteDevice(const std::string& device) {
    std::string out = "\"";
    for (const char c : device) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

struct VideoCapture::Impl {
    FrameSink sink;
    ErrorSink errorSink;
    std::string source;
    int startTimeoutMs = kDefaultStartTimeoutMs;

    std::mutex opMutex;  // start and stop one at a time
    GstElement* pipeline = nullptr;

    mutable std::mutex mutex;  // what the streaming threads report
    std::condition_variable changed;
    bool firstFrame = false;
    bool failed = false;
    bool delivering = false;  // frames go to the sink
    std::string why;
    GstVideoInfo info{};
    // Owned reference to the caps that info was parsed from; null until a first frame and again
    // after teardown, so a new pipeline parses its own.
    GstCaps* infoCaps = nullptr;

    // The first failure wins: later ones return early, so why keeps the earliest cause. The
    // callback is copied under the lock but called after it is released, because why() and
    // running() take the same mutex.
    void fail(const std::string& text) {
        ErrorSink report;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (failed) return;
            failed = true;
            why = text;
            if (delivering) report = errorSink;  // not for a failed start, nor while stopping
        }
        changed.notify_all();
        if (report) report(text);
    }

    // Runs at once in whichever thread posts the message, so no main loop is needed to notice
    // errors.
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(message, &error, &debug);
            std::string text = error != nullptr ? error->message : "capture error";
            if (debug != nullptr) text += std::string(" (") + debug + ")";
            g_clear_error(&error);
            g_free(debug);
            self->fail(text);
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
            self->fail("the camera stopped sending");
        }
        // Dropped messages are the handler's to free: each holds its source.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    static GstFlowReturn onSample(GstAppSink* appsink, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        // A null sample means end of stream or a stopping sink. A sample that deliver cannot use
        // still returns OK below, so one bad frame does not end the stream.
        if (sample == nullptr) return GST_FLOW_EOS;
        self->deliver(sample, appsink);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    void deliver(GstSample* sample, GstAppSink* appsink) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstCaps* caps = gst_sample_get_caps(sample);
        if (buffer == nullptr || caps == nullptr) return;
        // Only the streaming thread touches the cached video info.
        if (infoCaps == nullptr || !gst_caps_is_equal(infoCaps, caps)) {
            if (!gst_video_info_from_caps(&info, caps)) return;
            gst_caps_replace(&infoCaps, caps);
        }
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return;

        // Capture time: now less the buffer's age on the pipeline's clock.
        int64_t captureUs = g_get_monotonic_time();
        // Pipeline times are nanoseconds, the result microseconds: a buffer due at 4,960,000,000
        // seen at 5,000,000,000 moves the capture time back 40,000 us. The comparison matters
        // because the times are unsigned and would wrap. Without a timestamp or clock, arrival
        // time stands.
        if (GST_BUFFER_PTS_IS_VALID(buffer)) {
            GstElement* element = GST_ELEMENT(appsink);
            if (GstClock* clock = gst_element_get_clock(element)) {
                const GstClockTime running = gst_element_get_base_time(element) + GST_BUFFER_PTS(buffer);
                const GstClockTime now = gst_clock_get_time(clock);
                if (now > running) captureUs -= static_cast<int64_t>((now - running) / 1000);
                gst_object_unref(clock);
            }
        }
        I420Frame out{};
        out.width = GST_VIDEO_FRAME_WIDTH(&frame);
        out.height = GST_VIDEO_FRAME_HEIGHT(&frame);
        // The planes point into the mapped buffer and hold only until the unmap below, so a sink
        // that keeps the picture must copy it.
        out.y = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        out.u = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1));
        out.v = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2));
        out.stride_y = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        out.stride_u = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1);
        out.stride_v = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2);
        out.capture_time_us = captureUs;

        bool deliverNow = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // This wakes start. The first frame itself is not passed on, as start sets delivering
            // only afterwards.
            if (!firstFrame) {
                firstFrame = true;
                changed.notify_all();
            }
            deliverNow = delivering && !failed;
        }
        // Frames flow only after start returned 0, so the owner sees none of a failed start.
        if (deliverNow && sink) sink(out);
        gst_video_frame_unmap(&frame);
    }

    // Callers hold opMutex. Calling it again, or before a pipeline exists, does nothing. It must
    // not run on a streaming thread, which would then wait for itself; so the sinks must not call
    // stop.
    void teardown() {
        if (pipeline == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cleared before the state change, so errors raised by shutting down are not reported
            // to the owner.
            delivering = false;
        }
        // Joins the streaming threads: no callback runs after this.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        if (GstBus* bus = gst_element_get_bus(pipeline)) {
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
        }
        gst_object_unref(pipeline);
        pipeline = nullptr;
        if (infoCaps != nullptr) gst_caps_replace(&infoCaps, nullptr);
    }
};

VideoCapture::VideoCapture(FrameSink sink) : impl_(std::make_unique<Impl>()) {
    impl_->sink = std::move(sink);
    initGstreamer();
}

VideoCapture::~VideoCapture() { stop(); }

// Needs both locks: fail reads the error sink from streaming threads under mutex alone.
void VideoCapture::setErrorSink(ErrorSink sink) {
    std::lock_guard<std::mutex> op(impl_->opMutex);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->errorSink = std::move(sink);
}

// Takes effect at the next start. The text goes unquoted into the launch description in place of
// the camera element, so it must be valid launch syntax.
void VideoCapture::setSource(const std::string& description) {
    std::lock_guard<std::mutex> op(impl_->opMutex);
    impl_->source = description;
}

void VideoCapture::setStartTimeoutMs(int ms) {
    std::lock_guard<std::mutex> op(impl_->opMutex);
    impl_->startTimeoutMs = ms;
}

// The text outlives stop and is cleared by the next start.
std::string VideoCapture::why() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->why;
}

// Turns false on a failure even though the pipeline stays allocated until stop or the next start.
bool VideoCapture::running() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->delivering && !impl_->failed;
}

// Holds opMutex throughout, so a concurrent stop waits until the start has succeeded or failed.
int VideoCapture::start(const std::string& device, int width, int height, int fps) {
    std::lock_guard<std::mutex> op(impl_->opMutex);
    Impl& d = *impl_;
    d.teardown();
    {
        // Reset only after teardown, when no thread of the previous pipeline can still set these
        // flags.
        std::lock_guard<std::mutex> lock(d.mutex);
        d.firstFrame = false;
        d.failed = false;
        d.delivering = false;
        d.why.clear();
    }
    if (width < 2 || height < 2 || fps < 1) {
        d.fail("bad capture format " + std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps));
        return kCaptureFailed;
    }

    std::string source = d.source;
    if (source.empty()) {
        // Our own open tells a node we may not use from one that is gone,
        // before the source element folds both into one error.
        const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // Saved first, since building the message may change errno.
            const int error = errno;
            d.fail(device + ": " + std::strerror(error));
            return error == EACCES || error == EPERM ? kCaptureAccessDenied : kCaptureFailed;
        }
        ::close(fd);
        source = "v4l2src device=" + quoteDevice(device);
    }
    // Whatever the camera gives is decoded, scaled and re-timed to the request: 1280x720 at 60 fps
    // leaves as 640x480 at 30 if that was asked. With sync=false the appsink passes frames on
    // without waiting for their presentation time.
    const std::string description =
        source + " ! capsfilter caps=\"" + cameraCaps(width, height, fps) +
        "\" ! decodebin ! videoconvert ! videoscale ! videorate ! video/x-raw,format=I420,width=" +
        std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) +
        "/1,pixel-aspect-ratio=1/1"
        // A slow consumer gets the newest frame, not a growing backlog.
        " ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream"
        " ! appsink name=sink sync=false max-buffers=2 drop=true";

    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // The parser can return a partial pipeline together with an error; that counts as failure too,
    // hence the unref.
    if (error != nullptr || pipeline == nullptr) {
        const std::string text = error != nullptr ? error->message : "cannot build the capture";
        g_clear_error(&error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        d.fail(text);
        return kCaptureFailed;
    }
    d.pipeline = pipeline;
    GstBus* bus = gst_element_get_bus(pipeline);
    // Installed before the pipeline plays, so that errors during startup are caught.
    gst_bus_set_sync_handler(bus, &Impl::onBusMessage, &d, nullptr);
    gst_object_unref(bus);
    // Must match name=sink in the description above.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    if (sink == nullptr) {
        d.teardown();
        d.fail("the capture has no sink");
        return kCaptureFailed;
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Impl::onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &d, nullptr);
    gst_object_unref(sink);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        d.fail("the camera cannot start");  // kept only when the bus said nothing better
        d.teardown();
        return kCaptureFailed;
    }
    // A frame or error may come before this wait; the predicate reads the flags, so an early
    // notification is not lost.
    std::unique_lock<std::mutex> lock(d.mutex);
    const bool answered = d.changed.wait_for(lock, std::chrono::milliseconds(d.startTimeoutMs),
                                             [&] { return d.firstFrame || d.failed; });
    if (!answered || d.failed) {
        if (!answered) {
            // Set directly because fail would lock the mutex already held here.
            d.failed = true;
            d.why = "no frame within " + std::to_string(d.startTimeoutMs) + " ms";
        }
        // Released first: teardown locks it, and streaming threads may need it before they can be
        // joined.
        lock.unlock();
        d.teardown();
        return kCaptureFailed;
    }
    // Still under the lock that saw no failure, so any later error finds delivering set and
    // reaches the error sink.
    d.delivering = true;
    return 0;
}

void VideoCapture::stop() {
    std::lock_guard<std::mutex> op(impl_->opMutex);
    impl_->teardown();
}

}  // namespace media
