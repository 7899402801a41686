// Video control: the video engine's set-up, camera and local preview, remote
// renders, codec and encoder settings.
#include <cstring>

#include "call_context.h"
#include "chat_engine.h"
#include "clock.h"
#include "log.h"

namespace orvex::rtc::che {

namespace {

constexpr int kNotLoaded = -7;
constexpr int kInvalidArgument = -2;
constexpr int kFailed = -1;

// Ties a codec name to the number that setCodec takes. Names may share a number: "evp" and
// "default" both give 6.
struct CodecName {
    const char* name;
    int type;
};
// Compared exactly, letter case included.
constexpr CodecName kVideoCodecs[] = {{"vp8", 0}, {"h264", 1}, {"evp", 6}, {"default", 6}, {"k264", 7}};

}  // namespace

// Can be called again: once videoEngine_ is set it returns 0 without attaching the listener or
// applying the profile a second time. A failure reports kErrorVideoInit, and onVideoEnable then
// skips startVideo.
int ChatEngine::initVideoEngine() {
    if (chatEngine_ == nullptr) {
        reportError(kErrorVideoInit, nullptr);
        return kNotLoaded;
    }
    if (videoEngine_ != nullptr) return 0;
    if (chatEngine_->initVideo() != 0) {
        commons::log(4, "failed to initialize chat engine video engine");
        reportError(kErrorVideoInit, nullptr);
        return kFailed;
    }
    videoEngine_ = chatEngine_->getVideoEngine();
    if (videoEngine_ == nullptr) {
        reportError(kErrorVideoInit, nullptr);
        return kFailed;
    }
    videoEngine_->attachListener(this);
    videoFrameCount_.store(0, std::memory_order_relaxed);
    videoEngine_->afterAttach(0);
    // Needs videoEngine_ to be set already, because setVideoEncoderConfig returns kNotLoaded
    // without it. The result is not looked at, so a missing profile still leaves the engine
    // initialized.
    applyVideoProfile();
    createVideoQueue();
    return 0;
}

// The lookup leaves codec, fecLevel and autoResize at -1, so setVideoEncoderConfig passes over
// them and only size, bitrate and frame rate can reach the engine.
int ChatEngine::applyVideoProfile() {
    VideoEncoderConfig config;
    if (!context_->getVideoProfile(config)) return -4;
    return setVideoEncoderConfig(config);
}

// A capture already running counts as success. The video thread is started even when capture
// failed, and that failure is reported as kErrorVideoInit on top of the narrower error from
// startCaptureAndRender.
int ChatEngine::startVideo() {
    if (!context_->parameters->videoEnabled.value()) return kNotLoaded;
    int result = kNotLoaded;
    if (videoEngine_ != nullptr) result = videoEngine_->isCapturing() ? 0 : startCaptureAndRender();
    startVideoThread();
    if (result != 0) reportError(kErrorVideoInit, nullptr);
    return result;
}

int ChatEngine::startCaptureAndRender() {
    // Disabled capture is a valid setup, not an error: the 0 keeps startVideo from reporting one,
    // and neither camera nor preview starts.
    if (!context_->parameters->videoCapture.value()) {
        commons::log(1, "[che] local video capture is disabled");
        return 0;
    }
    if (!videoEngine_->isCapturing()) {
        // Cleared before startCapture, since the engine calls its listener on its own threads and
        // a later reset could wipe state of the new capture.
        videoCodecType_ = kNoVideoCodec;
        videoFrameCount_.store(0, std::memory_order_relaxed);
        captureStartMs_ = commons::tick_ms();
        const std::string codec = context_->parameters->videoCodec.value();
        setVideoCodec(codec.c_str());
        const int r = videoEngine_->startCapture(0);
        if (r != 0) {
            commons::log(4, "[che] Unable to start capture video, res=%d", r);
            if (r == kCaptureAccessRefused) {
                reportError(kErrorCameraAccess, "no right to access camera");
            } else {
                reportError(kErrorStartCamera, "start camera error");
            }
            return r;
        }
        reportEvent(kEventStartCamera, "start camera success");
    }
    const int r = videoEngine_->startLocalRender();
    if (r != 0) {
        commons::log(4, "[che] Unable to start render local video, res=%d", r);
        reportError(kErrorInvalidLocalView, "invalid view for local video");
        return r;
    }
    return 0;
}

int ChatEngine::setVideoCodec(const char* name) {
    if (name == nullptr || *name == '\0') return kInvalidArgument;
    if (videoEngine_ == nullptr) return kNotLoaded;
    for (const CodecName& codec : kVideoCodecs) {
        if (std::strcmp(codec.name, name) == 0) return videoEngine_->setCodec(codec.type);
    }
    return kInvalidArgument;
}

// Keeps videoEngine_, so a later onVideoEnable(true) passes initVideoEngine at once and goes on to
// startVideo.
int ChatEngine::disableVideo() {
    if (chatEngine_ == nullptr) return kNotLoaded;
    // Read before the switches below turn capture and rendering off, so that the event goes out
    // only if something was running.
    const bool wasActive = videoEngine_ != nullptr && (videoEngine_->isCapturing() || videoEngine_->isRendering());
    chatEngine_->setBoolParameter("che.video.local.capture", false);
    chatEngine_->setBoolParameter("che.video.local.render", false);
    if (videoEngine_ != nullptr) chatEngine_->setBoolParameter("che.video.peer.stop_all_renders", true);
    clearVideoQueue();
    endThread(videoThread_);
    if (wasActive) reportEvent(kEventVideoDisabled, "video disabled");
    videoCodecType_ = kNoVideoCodec;
    return 0;
}

int ChatEngine::onVideoEnable(bool on) {
    if (!on) return disableVideo();
    const int r = initVideoEngine();
    return r != 0 ? r : startVideo();
}

void ChatEngine::onPeerOffline(uint32_t uid, int) {
    if (videoEngine_ == nullptr || chatEngine_ == nullptr) return;
    if (uid != 0) {
        // The cast keeps the 32 bits, so a uid above 2147483647 arrives as a negative int:
        // 4294967295 becomes -1.
        chatEngine_->setIntParameter("che.video.peer.stop_render", static_cast<int>(uid));
    } else {
        chatEngine_->setBoolParameter("che.video.peer.stop_all_renders", true);
    }
}

int ChatEngine::startRender(uint32_t uid) {
    if (videoEngine_ == nullptr) return kNotLoaded;
    return uid != 0 ? videoEngine_->startRemoteRender(uid) : videoEngine_->startLocalRender();
}

// Applies the settings in a fixed order and stops at the first failure; those already applied stay
// in force. If the size is refused, the new codec remains and the bitrate is not sent.
int ChatEngine::setVideoEncoderConfig(const VideoEncoderConfig& config) {
    if (videoEngine_ == nullptr || chatEngine_ == nullptr) return kNotLoaded;
    int r = 0;
    if (config.codec >= 0) {
        if ((r = videoEngine_->setCodec(config.codec)) != 0) return r;
        videoCodecType_ = config.codec;
    }
    // Both sides are needed: 640 with a height of -1 leaves the size alone. The casts keep 16
    // bits, so each side must be at most 65535.
    if (config.width > 0 && config.height > 0) {
        r = videoEngine_->setSize(static_cast<uint16_t>(config.width), static_cast<uint16_t>(config.height));
        if (r != 0) return r;
    }
    // Converts kbit/s to bit/s: 500 is sent as 500000. The value must not exceed 2147483, or the
    // product overflows an int.
    if (config.bitrateKbps > 0 && (r = videoEngine_->setBitrate(config.bitrateKbps * 1000)) != 0) return r;
    if (config.frameRate > 0 && (r = videoEngine_->setFrameRate(0, config.frameRate)) != 0) return r;
    // Here 0 is a real value and is sent; only a negative one means unset.
    if (config.fecLevel >= 0 &&
        (r = chatEngine_->setIntParameter("che.video.set_send_fec_level", config.fecLevel)) != 0) {
        return r;
    }
    if (config.autoResize >= 0 &&
        (r = chatEngine_->setBoolParameter("che.video.enableAutoVideoResize", config.autoResize != 0)) != 0) {
        return r;
    }
    return 0;
}

int ChatEngine::switchVideoStream(uint32_t uid, int streamType) {
    if (videoEngine_ == nullptr) return kNotLoaded;
    commons::log(2048, "[che] request switch video stream");
    // Checked before the narrowing to uint8_t, which would turn 256 into a valid 0.
    if (streamType < 0 || streamType > 2) return kInvalidArgument;
    return videoEngine_->switchStream(uid, static_cast<uint8_t>(streamType));
}

int ChatEngine::setVideoMinDelay(uint32_t uid, int delayMs) {
    if (videoEngine_ == nullptr) return kNotLoaded;
    return videoEngine_->option35(static_cast<int>(uid), delayMs);
}

int ChatEngine::setVideoEngineOption(int option) {
    if (videoEngine_ == nullptr) return kNotLoaded;
    return videoEngine_->option28(option);
}

int ChatEngine::getVideoEngineValue(int& value) {
    if (videoEngine_ == nullptr) return kNotLoaded;
    value = videoEngine_->query();
    return 0;
}

}  // namespace orvex::rtc::che
