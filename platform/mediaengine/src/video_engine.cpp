/*
 * Runs the video side of a call: pictures from a camera or a drawn pattern are shown locally,
 * encoded and sent as fragments, while fragments from remote users are put together, decoded and
 * shown. Both producers feed processPicture, whose send state has no lock, so one must end before
 * the other starts. mutex_ guards the settings and period totals, receiveMutex_ the remote
 * receivers, and cameraMutex_ puts starts and restarts in sequence. Where they nest, mutex_ is
 * taken last. tick turns the totals into reports for the listener.
 */
#include "video_engine.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine_trace_service.h"
#include "video_pattern.h"
#include "video_views.h"

namespace orvex::engine {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = -1;
constexpr int kBadValue = -2;
constexpr int kMaxFps = 60;
constexpr int kMinBitrate = 10000;
constexpr int kMaxBitrate = 10000000;
// Bounds remotes_, which otherwise gains an entry for each new uid that deliverFrame sees.
constexpr int kMaxRemoteVideoUsers = 64;
// The codec types the SDK may set: 0 and 6 name VP8; 1 and 7 name H.264,
// which the engine does not carry.
constexpr int kCodecTypeVp8 = 0;
constexpr int kCodecTypeDefault = 6;
constexpr uint8_t kKindKey = 0;
constexpr uint8_t kKindDelta = 2;

// The monotonic clock does not jump when the wall clock is set, so differences between two calls
// are true intervals. 5 s and 250000000 ns give 5250.
int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int64_t microsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// Set while the camera's streaming thread is inside our callbacks: stopping
// the camera from there would wait for that thread itself.
thread_local bool t_onCameraThread = false;
// Scoped, so the mark is cleared on every way out of a callback, early returns included.
struct CameraThreadMark {
    CameraThreadMark() { t_onCameraThread = true; }
    ~CameraThreadMark() { t_onCameraThread = false; }
};

// Clamps where a plain 16-bit cast would wrap: 70000 gives 65535, not 4464, and a negative value
// gives 0.
uint32_t u16(int64_t value) { return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, 0xFFFF)); }

// d_w and d_h are the visible size, while the strides are the decoder's own and may be wider, so
// both have to be passed on.
bool bgraFromImage(BgraConverter& converter, const vpx_image_t& image) {
    const uint8_t* const planes[3] = {image.planes[VPX_PLANE_Y], image.planes[VPX_PLANE_U], image.planes[VPX_PLANE_V]};
    const int strides[3] = {image.stride[VPX_PLANE_Y], image.stride[VPX_PLANE_U], image.stride[VPX_PLANE_V]};
    return converter.convert(planes, strides, static_cast<int>(image.d_w), static_cast<int>(image.d_h));
}

}  // namespace

// Gives the first tick a start to measure its interval from.
VideoEngine::VideoEngine() { lastTickMs_ = monotonicMs(); }

VideoEngine::~VideoEngine() { shutdown(); }

int VideoEngine::attachListener(media::IVideoListener* listener) {
    // The exclusive lock waits for running callbacks, which hold the shared one, so the old
    // listener gets no call after this returns. For the same reason a callback must not attach a
    // listener: it would wait for itself.
    std::unique_lock<std::shared_mutex> lock(listenerMutex_);
    listener_ = listener;
    return kOk;
}

void VideoEngine::setForcedResults(int startCapture, int render) {
    std::lock_guard<std::mutex> lock(mutex_);
    forcedCapture_ = startCapture;
    forcedRender_ = render;
}

void VideoEngine::setCalling(bool calling) {
    // processPicture reads the flag for each picture, so sending starts or ends with the next one;
    // capture itself goes on.
    calling_ = calling;
    if (calling) return;
    // A new call starts its remote users afresh.
    std::lock_guard<std::mutex> lock(receiveMutex_);
    // Under receiveMutex_, so that no deliverFrame is still using a Remote when it is destroyed.
    remotes_.clear();
}

int VideoEngine::startCapture(int /*device*/) {
    CameraChoice camera;
    int width = 0, height = 0, fps = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A forced result other than 0 is returned in place of a start, and no producer is
        // touched.
        if (forcedCapture_ != 0) return forcedCapture_;
        if (capturing_) return kOk;
    }
    // From a producer's own thread the old producer could not be stopped: it would wait for itself.
    if (onProducerThread()) return kFailed;
    std::lock_guard<std::mutex> cameraLock(cameraMutex_);
    // Asked again because another thread may have finished a start while this one waited for
    // cameraMutex_.
    if (capturing_) return kOk;
    {
        // The settings are copied and mutex_ let go before the next step, since stopProducers and
        // startProducer lock it themselves and it is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        camera = camera_;
        width = width_;
        height = height_;
        fps = fps_;
    }
    stopProducers();  // what stopped itself from its own thread ends here
    return startProducer(camera, width, height, fps);
}

// The caller holds cameraMutex_ and has run stopProducers. That matters twice: send_ is reset here
// without a lock, and assigning to a captureThread_ that is still joinable would end the process.
int VideoEngine::startProducer(const CameraChoice& camera, int width, int height, int fps) {
    // No producer runs now: the send state starts afresh with a key frame.
    send_.word = 0;
    send_.sinceKey = 0;
    send_.wasSending = false;
    send_.encoderFailed = false;
    send_.first = true;
    // Kept for restartCapture, which compares it with the wanted format to see whether anything
    // has to be reopened.
    running_ = CameraFormat{camera, width, height, fps};
    if (camera.pattern) {
        // Held until captureThread_ is assigned. The new loop locks the same mutex first, so it
        // cannot reach a listener that asks for the thread's id before that id is stored.
        std::lock_guard<std::mutex> lock(mutex_);
        captureStop_ = false;
        capturing_ = true;
        captureThread_ = std::thread([this] { captureLoop(); });
        return kOk;
    }
    if (camera.device.empty() && camera.source.empty()) {
        TraceService::engineLine(kTraceWarning, "no camera to capture");
        return ::media::kCaptureFailed;
    }
    // Made once and reused by later starts; the callbacks hold this, so the capture must not
    // outlive the engine.
    if (cameraCapture_ == nullptr) {
        cameraCapture_ = std::make_unique<::media::VideoCapture>([this](const ::media::I420Frame& frame) {
            CameraThreadMark mark;
            // The flag drops pictures that still arrive after a stop. The draw time is 0, as a
            // camera picture is not drawn here.
            if (cameraFrames_) processPicture(frame, 0);
        });
        cameraCapture_->setErrorSink([this](const std::string& why) {
            CameraThreadMark mark;
            // The call goes on without video; a new start capture tries again.
            cameraFrames_ = false;
            capturing_ = false;
            TraceService::engineLine(kTraceWarning, "camera stopped: " + why);
        });
    }
    cameraCapture_->setSource(camera.source);
    // Raised before the start, so that a picture delivered while start is still running is not
    // lost; a failed start lowers it again.
    cameraFrames_ = true;
    const int result = cameraCapture_->start(camera.device, width, height, fps);
    if (result != kOk) {
        cameraFrames_ = false;
        TraceService::engineLine(kTraceWarning, "camera " + (camera.source.empty() ? camera.device : camera.source) +
                                                    " cannot capture: " + cameraCapture_->why());
        return result;
    }
    capturing_ = true;
    return kOk;
}

// Ends both kinds of producer and waits for them. Callers have ruled out a producer's own thread
// with onProducerThread.
void VideoEngine::stopProducers() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        captureStop_ = true;
        if (captureThread_.get_id() != std::this_thread::get_id()) thread = std::move(captureThread_);
    }
    wake_.notify_all();
    // Joined after mutex_ is released, because captureLoop needs that mutex to see captureStop_
    // and leave.
    if (thread.joinable()) thread.join();
    cameraFrames_ = false;
    if (cameraCapture_ != nullptr) cameraCapture_->stop();
}

bool VideoEngine::isCapturing() { return capturing_; }

// Unlike stopProducers this may run on a producer's own thread, for instance from a listener's
// callback, and then it does not wait for that thread.
void VideoEngine::stopCapture() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        captureStop_ = true;
        capturing_ = false;
        // A listener that stops capture from the capture thread leaves the join to the next start.
        if (captureThread_.get_id() != std::this_thread::get_id()) thread = std::move(captureThread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
    cameraFrames_ = false;
    // From the camera's own thread the frames stop now and the camera at the next start.
    if (t_onCameraThread) return;
    // Keeps this stop from running beside a start or restart that is using cameraCapture_.
    std::lock_guard<std::mutex> cameraLock(cameraMutex_);
    if (cameraCapture_ != nullptr) cameraCapture_->stop();
}

void VideoEngine::setCamera(const CameraChoice& camera) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        camera_ = camera;
    }
    // Does nothing while capture is off; the stored choice is then read by the next startCapture.
    restartCapture();
}

// The camera's thread is known by its thread-local mark, the pattern's by its id. The id is read
// under mutex_ because the stop methods move captureThread_ away under that lock.
bool VideoEngine::onProducerThread() {
    if (t_onCameraThread) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    return captureThread_.joinable() && captureThread_.get_id() == std::this_thread::get_id();
}

void VideoEngine::restartCapture() {
    // A change made on a producer's own thread is only stored. The pattern loop reads size and
    // rate for each picture, but another camera or camera format waits for a later start or
    // restart.
    if (onProducerThread()) return;
    std::lock_guard<std::mutex> cameraLock(cameraMutex_);
    if (!capturing_) return;
    CameraFormat wanted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted = CameraFormat{camera_, width_, height_, fps_};
    }
    // The pattern follows size and rate by itself; a camera is opened for them.
    if (wanted.camera == running_.camera &&
        (wanted.camera.pattern || (wanted.width == running_.width && wanted.height == running_.height &&
                                   wanted.fps == running_.fps))) {
        // A running pattern changed from 640x480 to 320x240 returns here and draws the new size by
        // itself; a camera with the same change goes on and is reopened.
        return;
    }
    stopProducers();
    // Cleared first, so that a failed start leaves capture off; a successful one sets it again.
    capturing_ = false;
    if (startProducer(wanted.camera, wanted.width, wanted.height, wanted.fps) != kOk) {
        TraceService::engineLine(kTraceWarning, "capture stopped: the new camera or format cannot start");
    }
}

void VideoEngine::shutdown() {
    // Comes first: the capture thread and the camera's callbacks use this object's members, and
    // the destructor relies on both having ended.
    stopCapture();
    calling_ = false;
    std::lock_guard<std::mutex> lock(receiveMutex_);
    remotes_.clear();
}

int VideoEngine::startLocalRender() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forcedRender_ != 0) return forcedRender_;
    ViewBinding binding;
    // User 0 is the local picture. Only a bound view that is not a window fails; with no view
    // bound the render is still accepted, and processPicture looks for one at each picture.
    if (findUserView(0, binding) && !isViewWindow(binding.view)) return kFailed;
    localRender_ = true;
    return kOk;
}

int VideoEngine::startRemoteRender(unsigned uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forcedRender_ != 0) return forcedRender_;
    // Without a view yet the render waits for one: the view usually comes
    // with the join event, after the call started.
    ViewBinding binding;
    if (findUserView(uid, binding) && !isViewWindow(binding.view)) return kFailed;
    remoteRenders_.insert(uid);
    return kOk;
}

bool VideoEngine::isRendering() {
    std::lock_guard<std::mutex> lock(mutex_);
    return localRender_ || !remoteRenders_.empty();
}

void VideoEngine::stopLocalRender() {
    std::lock_guard<std::mutex> lock(mutex_);
    localRender_ = false;
}

// The receivers' lock first: a picture the receiving thread chose to show
// is handed over before the stop returns, never after.
void VideoEngine::stopRemoteRender(unsigned uid) {
    std::lock_guard<std::mutex> receiving(receiveMutex_);
    // Same order as in deliverFrame, receiveMutex_ and then mutex_; the reverse could leave the
    // two threads waiting for each other.
    std::lock_guard<std::mutex> lock(mutex_);
    remoteRenders_.erase(uid);
}

void VideoEngine::stopAllRemoteRenders() {
    std::lock_guard<std::mutex> receiving(receiveMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    remoteRenders_.clear();
}

// The type is checked but not stored: 6 gives kOk and 1 gives kBadValue, and the encoder is VP8 in
// either case.
int VideoEngine::setCodec(int type) { return type == kCodecTypeVp8 || type == kCodecTypeDefault ? kOk : kBadValue; }

int VideoEngine::setSize(uint16_t width, uint16_t height) {
    // Sides must be even because the U and V planes have half the width and half the height.
    if (width < kMinVideoSide || height < kMinVideoSide || width > kMaxVideoWidth || height > kMaxVideoHeight ||
        width % 2 != 0 || height % 2 != 0) {
        return kBadValue;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        width_ = width;
        height_ = height;
    }
    restartCapture();
    return kOk;
}

int VideoEngine::setBitrate(int bitsPerSecond) {
    if (bitsPerSecond < kMinBitrate || bitsPerSecond > kMaxBitrate) return kBadValue;
    std::lock_guard<std::mutex> lock(mutex_);
    // No restart is needed: processPicture reads the rate for each picture and the encoder takes
    // it over in place.
    bitrate_ = bitsPerSecond;
    return kOk;
}

int VideoEngine::setFrameRate(int /*reserved*/, int fps) {
    // The lower bound also protects captureLoop, which divides a second by the rate.
    if (fps < 1 || fps > kMaxFps) return kBadValue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fps_ = fps;
    }
    wake_.notify_all();
    restartCapture();
    return kOk;
}

int VideoEngine::query() {
    std::lock_guard<std::mutex> lock(mutex_);
    return optionValue_;
}

int VideoEngine::option28(int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    optionValue_ = value;
    return kOk;
}

int VideoEngine::afterAttach(int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    afterAttachValue_ = value;
    return kOk;
}

// One stream is sent: there is nothing to switch to.
int VideoEngine::switchStream(unsigned /*uid*/, uint8_t stream) { return stream <= 2 ? kOk : kBadValue; }

int VideoEngine::option35(int value1, int value2) {
    std::lock_guard<std::mutex> lock(mutex_);
    minDelays_[static_cast<unsigned>(value1)] = value2;
    return kOk;
}

int VideoEngine::deliverRtcp(unsigned /*uid*/, const uint8_t* data, int length) {
    // The length is compared before the bytes, so memcmp reads no further than the data given.
    if (data != nullptr && length == static_cast<int>(kKeyFrameRequest.size()) &&
        std::memcmp(data, kKeyFrameRequest.data(), kKeyFrameRequest.size()) == 0) {
        // Only raises a flag; the sending thread takes it at a following picture, so requests that
        // arrive close together are met by one key frame.
        keyRequested_ = true;
        return kOk;
    }
    // Other data is counted and still reported as kOk, so the caller sees no error.
    ++counters_[kPerfIgnoredRtcp];
    return kOk;
}

int VideoEngine::deliverFrame(unsigned uid, const void* frame) {
    const auto* desc = static_cast<const media::VideoFrameDesc*>(frame);
    if (desc == nullptr) return kFailed;
    // The length is in the low 16 bits: 0x00010400 gives 0x0400, which is 1024 bytes.
    const size_t length = desc->length & 0xFFFF;
    const int64_t now = monotonicMs();
    VideoReceiver::Result result;
    int width = 0;
    int height = 0;
    {
        // Held until the picture has been converted and posted, so no other delivery can push into
        // this receiver while result.decoded is in use. Only the result and the sizes are used
        // after it.
        std::lock_guard<std::mutex> lock(receiveMutex_);
        auto it = remotes_.find(uid);
        if (it == remotes_.end()) {
            // Only a new uid is turned away at the limit; the 64 already known go on receiving.
            if (static_cast<int>(remotes_.size()) >= kMaxRemoteVideoUsers) {
                ++counters_[kPerfDroppedFragments];
                return kBadValue;
            }
            it = remotes_.emplace(uid, std::make_unique<Remote>()).first;
        }
        Remote& remote = *it->second;
        result = remote.receiver.push(desc->frameWord, desc->data, length, now);
        if (!result.accepted) {
            ++counters_[kPerfDroppedFragments];
            return kBadValue;
        }
        if (result.decoded != nullptr) {
            ++counters_[kPerfVideoDecodedFrames];
            width = static_cast<int>(result.decoded->d_w);
            height = static_cast<int>(result.decoded->d_h);
            bool render = false;
            {
                std::lock_guard<std::mutex> settings(mutex_);
                render = remoteRenders_.count(uid) != 0;
            }
            ViewBinding binding;
            // Each step runs only if the one before succeeded, so a picture counts as rendered
            // only once it was posted to the view. Without a render or a view it is still decoded
            // and counted as such.
            if (render && findUserView(uid, binding) && bgraFromImage(remote.converter, *result.decoded) &&
                postViewFrame(binding, remote.converter.data(), width, height, remote.converter.stride())) {
                remote.receiver.countRendered();
                ++counters_[kPerfRenderedFrames];
            }
        }
    }
    // The callbacks run after receiveMutex_ is released, so a listener may call stopRemoteRender
    // from here, which takes that mutex, without waiting for itself.
    if (result.firstComplete || result.firstDecoded || result.requestKey) {
        std::shared_lock<std::shared_mutex> lock(listenerMutex_);
        if (listener_ != nullptr) {
            if (result.firstComplete) listener_->onFirstRemoteFrame(0, uid, result.keyWidth, result.keyHeight);
            if (result.firstDecoded) listener_->onFirstRemoteFrameDecoded(uid, width, height);
            if (result.requestKey) {
                // These are the same bytes that deliverRtcp looks for on the sending side.
                listener_->sendVideoRtcp(uid, kKeyFrameRequest.data(), static_cast<int>(kKeyFrameRequest.size()));
            }
        }
    }
    return kOk;
}

// True only when all fragments were handed to the listener; processPicture moves the frame word on
// only then.
bool VideoEngine::sendFrame(const EncodedFrame& frame, uint32_t word, LocalPeriod& period) {
    std::vector<std::vector<uint8_t>> fragments;
    if (!fragmentFrame(frame.data.data(), frame.data.size(), frame.key, fragments)) {
        TraceService::engineLine(kTraceWarning, "video frame of " + std::to_string(frame.data.size()) +
                                                    " bytes needs more than 64 fragments; not sent");
        // The encoder already counts this frame as a reference, so later delta frames would build
        // on a picture the receivers never got. A key frame makes the stream usable again.
        keyRequested_ = true;
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    {
        // One lock for the whole frame, so the listener cannot be replaced between two fragments.
        std::shared_lock<std::shared_mutex> lock(listenerMutex_);
        if (listener_ == nullptr) return false;
        for (const std::vector<uint8_t>& fragment : fragments) {
            media::VideoFrameDesc desc;
            desc.data = fragment.data();
            desc.length = static_cast<uint32_t>(fragment.size());
            // All fragments of a frame carry the same word, which marks them as belonging
            // together.
            desc.frameWord = word & kFrameWordMask;
            // Repeats bytes 1 and 2 of the fragment in the description, so each fragment must have
            // at least three bytes.
            desc.byteA = fragment[1];
            desc.byteB = fragment[2];
            desc.valueC = 1;
            desc.valueD = frame.key ? kKindKey : kKindDelta;
            listener_->sendVideoFrame(desc);
            period.bytesSent += fragment.size();
        }
    }
    ++period.framesSent;
    const int64_t micros = microsSince(start);
    period.sendMicrosSum += micros;
    period.sendMicrosMax = std::max(period.sendMicrosMax, micros);
    return true;
}

void VideoEngine::captureLoop() {
    std::vector<uint8_t> picture;
    uint32_t captured = 0;
    auto deadline = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!captureStop_) {
        const int fps = fps_;
        // Adds a fixed step to the last deadline and not to the present time, so drawing and
        // encoding time does not pile up as drift. At 15 fps the step is 66666666 ns.
        deadline += std::chrono::nanoseconds(1000000000LL / fps);
        // Far behind (a stopped process), take the present as the new start.
        if (std::chrono::steady_clock::now() - deadline > std::chrono::seconds(1)) deadline = std::chrono::steady_clock::now();
        // Releases mutex_ while waiting. Only captureStop_ ends the wait early; if the deadline
        // has passed already it returns at once.
        wake_.wait_until(lock, deadline, [this] { return captureStop_; });
        if (captureStop_) break;
        const int w = width_;
        const int h = height_;
        // processPicture locks mutex_ itself, and the setters must not be held up while a picture
        // is drawn and encoded.
        lock.unlock();

        const auto start = std::chrono::steady_clock::now();
        drawPattern(captured++, w, h, picture);
        const int64_t drawMicros = microsSince(start);
        ::media::I420Frame frame{};
        frame.width = w;
        frame.height = h;
        frame.y = picture.data();
        // The planes lie back to back: at 640x480 U starts at 307200 and V at 384000.
        frame.u = picture.data() + w * h;
        frame.v = picture.data() + w * h + w * h / 4;
        frame.stride_y = w;
        frame.stride_u = frame.stride_v = w / 2;
        frame.capture_time_us = monotonicMs() * 1000;
        processPicture(frame, drawMicros);
        lock.lock();
    }
    // Runs before the thread can be joined, so it cannot overwrite the true that a later start
    // sets.
    capturing_ = false;
}

// Runs on the producer's thread for each picture and shows it before encoding. Figures are
// gathered in a local period without a lock and added to the shared one at the end.
void VideoEngine::processPicture(const ::media::I420Frame& frame, int64_t drawMicros) {
    SendState& s = send_;
    VideoEncoderSettings settings;
    bool localRender = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings.fps = fps_;
        settings.bitsPerSecond = bitrate_;
        localRender = localRender_;
    }
    // The size comes from the picture, not from width_ and height_, since those may change while
    // this picture is on its way.
    const int w = frame.width;
    const int h = frame.height;
    settings.width = w;
    settings.height = h;

    LocalPeriod period;
    period.drawMicrosSum = period.drawMicrosMax = drawMicros;
    period.framesDrawn = 1;
    if (s.first) {
        // startProducer raises the flag, so the event comes once for each producer started, a
        // restart for a new camera included.
        s.first = false;
        std::shared_lock<std::shared_mutex> listenerLock(listenerMutex_);
        if (listener_ != nullptr) listener_->onFirstLocalFrame(w, h);
    }
    ViewBinding binding;
    if (localRender && findUserView(0, binding)) {
        const uint8_t* const planes[3] = {frame.y, frame.u, frame.v};
        const int strides[3] = {frame.stride_y, frame.stride_u, frame.stride_v};
        if (s.converter.convert(planes, strides, w, h) &&
            postViewFrame(binding, s.converter.data(), w, h, s.converter.stride())) {
            ++counters_[kPerfRenderedFrames];
        }
    }

    const bool sending = calling_ && sending_;
    if (sending) {
        // The encoder takes one packed I420 buffer; a camera's planes are copied into one.
        const uint8_t* i420 = frame.y;
        // Packed means no padding in any row and the planes in Y, U, V order without gaps. Pattern
        // pictures meet this and go to the encoder without a copy.
        const bool packed = frame.stride_y == w && frame.stride_u == w / 2 && frame.stride_v == w / 2 &&
                            frame.u == frame.y + w * h && frame.v == frame.u + w * h / 4;
        if (!packed) {
            // One and a half bytes a pixel: 640x480 takes 460800. The buffer is kept in the send
            // state, so pictures of one size reuse it.
            s.packed.resize(static_cast<size_t>(w) * h * 3 / 2);
            uint8_t* out = s.packed.data();
            const auto copy = [&out](const uint8_t* plane, int stride, int width, int rows) {
                // Goes row by row, reading at the source stride and writing at the plain width,
                // which leaves the padding out.
                for (int row = 0; row < rows; ++row, out += width) std::memcpy(out, plane + row * stride, width);
            };
            copy(frame.y, frame.stride_y, w, h);
            copy(frame.u, frame.stride_u, w / 2, h / 2);
            copy(frame.v, frame.stride_v, w / 2, h / 2);
            i420 = s.packed.data();
        }
        // A new size or rate makes a new encoder, whose first frame is a key frame.
        const bool configured = s.encoder.configure(settings);
        // Warns at the first failure only; the flag falls when configure succeeds, so a new
        // failure is written again.
        if (!configured && !s.encoderFailed) {
            TraceService::engineLine(kTraceWarning, "VP8 encoder cannot be made; no video is sent");
        }
        s.encoderFailed = !configured;
        // A key frame is due when sending begins again, when one was requested, or when enough
        // pictures have passed since the last. exchange reads and clears the request in one step,
        // so one made at that moment is not lost.
        const bool key = !s.wasSending || keyRequested_.exchange(false) ||
                         s.sinceKey >= kKeyFrameIntervalSeconds * settings.fps;
        std::vector<EncodedFrame> encoded;
        const auto start = std::chrono::steady_clock::now();
        // Asks ok() and not configured: if only a new bit rate was refused, the encoder is still
        // open and can go on.
        if (s.encoder.ok() && s.encoder.encode(i420, key, encoded)) {
            const int64_t micros = microsSince(start);
            period.encodeMicrosSum = period.encodeMicrosMax = micros;
            for (const EncodedFrame& coded : encoded) {
                ++period.framesEncoded;
                ++counters_[kPerfEncodedFrames];
                if (coded.key) {
                    ++period.keyFrames;
                    s.sinceKey = 0;
                }
                // A frame that was not sent leaves the word as it is, so the numbering has no gap;
                // the mask makes it wrap to 0.
                if (sendFrame(coded, s.word, period)) s.word = (s.word + 1) & kFrameWordMask;
            }
        }
        // Counts the key frame's own picture too: the next one sees 1, so regular key frames are
        // exactly the interval times the rate apart.
        ++s.sinceKey;
    }
    // False after a pause or an encoder that could not be made, which makes the next encoded
    // picture a key frame.
    s.wasSending = sending && s.encoder.ok();

    // Sums are added and maxima compared, so the shared period keeps the worst single picture
    // since the last report.
    std::lock_guard<std::mutex> lock(mutex_);
    period_.bytesSent += period.bytesSent;
    period_.framesSent += period.framesSent;
    period_.framesEncoded += period.framesEncoded;
    period_.keyFrames += period.keyFrames;
    period_.framesDrawn += period.framesDrawn;
    period_.encodeMicrosSum += period.encodeMicrosSum;
    period_.encodeMicrosMax = std::max(period_.encodeMicrosMax, period.encodeMicrosMax);
    period_.drawMicrosSum += period.drawMicrosSum;
    period_.drawMicrosMax = std::max(period_.drawMicrosMax, period.drawMicrosMax);
    period_.sendMicrosSum += period.sendMicrosSum;
    period_.sendMicrosMax = std::max(period_.sendMicrosMax, period.sendMicrosMax);
}

media::LocalVideoStat VideoEngine::takeLocalStat(int64_t intervalMs) {
    LocalPeriod p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied and cleared under one lock, so each picture counts in exactly one report.
        p = period_;
        period_ = {};
    }
    media::LocalVideoStat stat;
    // An interval without frames gives 0 instead of a division by zero; 9000 microseconds over 3
    // frames give 3000.
    const auto mean = [](int64_t sum, uint32_t n) { return n == 0 ? 0 : sum / n; };
    stat.words[3] = static_cast<uint32_t>(p.bytesSent);
    stat.words[4] = p.framesSent;
    stat.words[17] = u16(p.framesEncoded);
    stat.words[18] = u16(mean(p.encodeMicrosSum, p.framesEncoded));
    stat.words[19] = u16(p.encodeMicrosMax);
    stat.words[20] = u16(mean(p.sendMicrosSum, p.framesSent));
    stat.words[21] = u16(p.sendMicrosMax);
    stat.words[22] = u16(mean(p.drawMicrosSum, p.framesDrawn));
    stat.words[23] = u16(p.drawMicrosMax);
    stat.words[24] = u16(p.keyFrames);
    stat.words[25] = static_cast<uint32_t>(intervalMs);
    return stat;
}

void VideoEngine::tick() {
    const int64_t now = monotonicMs();
    int64_t interval = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The time that really passed since the last tick, so the figures stay right when ticks
        // come late.
        interval = now - lastTickMs_;
        lastTickMs_ = now;
    }
    const media::LocalVideoStat local = takeLocalStat(interval);
    std::vector<media::RemoteVideoStat> remotes;
    std::vector<unsigned> interrupted;
    {
        std::lock_guard<std::mutex> lock(receiveMutex_);
        for (auto& [uid, remote] : remotes_) {
            VideoReceiver& receiver = remote->receiver;
            const VideoReceiver::Period p = receiver.takePeriod();
            media::RemoteVideoStat stat;
            stat.words[0] = uid;
            stat.words[2] = p.framesReceived;
            stat.words[3] = p.bytesReceived;
            stat.words[4] = p.framesDecoded;
            stat.words[8] = p.framesRendered;
            stat.words[13] = static_cast<uint32_t>(interval);
            remotes.push_back(stat);
            // A user is reported once the silence exceeds the limit, and the flag keeps the next
            // tick from reporting it again. A last frame time of 0 means no frame yet and is no
            // interruption.
            if (!receiver.interrupted() && receiver.lastFrameMs() != 0 && now - receiver.lastFrameMs() > kVideoInterruptMs) {
                receiver.setInterrupted(true);
                interrupted.push_back(uid);
            }
        }
    }
    // Must stay outside the block above, because remoteTotals locks receiveMutex_ itself.
    writeTraceLines();
    std::shared_lock<std::shared_mutex> lock(listenerMutex_);
    // The periods were already taken, so the figures of a tick without a listener are dropped, not
    // added to the next.
    if (listener_ == nullptr) return;
    for (const unsigned uid : interrupted) listener_->onRemoteVideoInterrupted(uid);
    listener_->onVideoStat(local, remotes.data(), static_cast<int>(remotes.size()));
}

void VideoEngine::writeTraceLines() {
    std::map<unsigned, std::pair<AudioEngine::RemoteTotals, RemoteTotals>> users;
    if (audio_ != nullptr) {
        for (const auto& [uid, totals] : audio_->remoteTotals()) users[uid].first = totals;
    }
    // Joined by uid, so a user with only audio or only video still gets a line, with default
    // totals for the other half.
    for (const auto& [uid, totals] : remoteTotals()) users[uid].second = totals;
    for (const auto& [uid, totals] : users) {
        char line[160];
        // snprintf cuts a line that is too long and still ends it with a zero byte.
        std::snprintf(line, sizeof line, "[engine] uid %u audio decoded %u played %u video decoded %u rendered %u", uid,
                      static_cast<unsigned>(totals.first.decoded), static_cast<unsigned>(totals.first.played),
                      static_cast<unsigned>(totals.second.decoded), static_cast<unsigned>(totals.second.rendered));
        TraceService::engineLine(kTraceInfo, line);
    }
}

void VideoEngine::fillCounters(uint32_t* words) const {
    for (const int word : {kPerfIgnoredRtcp, kPerfDroppedFragments, kPerfEncodedFrames, kPerfVideoDecodedFrames,
                           kPerfRenderedFrames}) {
        // Writes only the words listed above and leaves the rest of the caller's array alone; the
        // array must reach the highest of these indexes.
        words[word] = static_cast<uint32_t>(counters_[word].load());
    }
}

// Returns a copy, so the caller can format it without holding up the receiving thread. The totals
// start over when remotes_ is cleared.
std::map<unsigned, VideoEngine::RemoteTotals> VideoEngine::remoteTotals() {
    std::map<unsigned, RemoteTotals> totals;
    std::lock_guard<std::mutex> lock(receiveMutex_);
    for (const auto& [uid, remote] : remotes_) {
        totals[uid] = {remote->receiver.decodedTotal(), remote->receiver.renderedTotal()};
    }
    return totals;
}

}  // namespace orvex::engine
