#pragma once
// Camera capture through V4L2 (GStreamer's v4l2src): MJPEG or raw formats,
// decoded, converted to I420 and scaled to the size and rate asked for.
// Shared by the media engine and the peer-connection library.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace media {

// Results of VideoCapture::start besides 0, as the media engine answers start capture.
constexpr int kCaptureFailed = -1;          // busy, gone, not a camera, refuses every format, no frame
constexpr int kCaptureAccessDenied = -1501; // the node's permissions keep us out

struct I420Frame {
    int width, height;
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    int stride_y, stride_u, stride_v;
    int64_t capture_time_us;  // CLOCK_MONOTONIC
};

class VideoCapture {
public:
    // Runs on the capture's streaming thread, one frame at a time; the planes
    // are valid during the call only. It must not call stop().
    using FrameSink = std::function<void(const I420Frame&)>;
    // The camera failed while running (unplugged, stalled): a line saying why.
    // Streaming thread too; frames stop, stop() still has to be called.
    using ErrorSink = std::function<void(const std::string& why)>;

    explicit VideoCapture(FrameSink sink);
    ~VideoCapture();  // stops; no callback after it returns
    VideoCapture(const VideoCapture&) = delete;
    VideoCapture& operator=(const VideoCapture&) = delete;

    // device: a V4L2 node ("/dev/video0"); frames are converted and scaled to
    // width x height at fps. Returns 0 once the first frame came, or
    // kCaptureAccessDenied / kCaptureFailed; why() then says what happened.
    int start(const std::string& device, int width, int height, int fps);
    void stop();
    bool running() const;

    void setErrorSink(ErrorSink sink);
    // A GStreamer description that stands in for the camera's source element
    // (for example "videotestsrc is-live=true"); "" is the V4L2 node. The rest
    // of the chain is the same. Takes effect at the next start.
    void setSource(const std::string& description);
    // How long start waits for the first frame (a camera can take a few seconds to wake).
    void setStartTimeoutMs(int ms);
    std::string why() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace media
