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
constexpr int kMaxRemoteVideoUsers = 64;
// The codec types the SDK may set: 0 and 6 name VP8; 1 and 7 name H.264,
// which the engine does not carry.
constexpr int kCodecTypeVp8 = 0;
constexpr int kCodecTypeDefault = 6;
constexpr uint8_t kKindKey = 0;
constexpr uint8_t kKindDelta = 2;

int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int64_t microsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

uint32_t u16(int64_t value) { return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, 0xFFFF)); }

bool bgraFromImage(BgraConverter& converter, const vpx_image_t& image) {
    const uint8_t* const planes[3] = {image.planes[VPX_PLANE_Y], image.planes[VPX_PLANE_U], image.planes[VPX_PLANE_V]};
    const int strides[3] = {image.stride[VPX_PLANE_Y], image.stride[VPX_PLANE_U], image.stride[VPX_PLANE_V]};
    return converter.convert(planes, strides, static_cast<int>(image.d_w), static_cast<int>(image.d_h));
}

}  // namespace

VideoEngine::VideoEngine() { lastTickMs_ = monotonicMs(); }

VideoEngine::~VideoEngine() { shutdown(); }

int VideoEngine::attachListener(media::IVideoListener* listener) {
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
    calling_ = calling;
    if (calling) return;
    // A new call starts its remote users afresh.
    std::lock_guard<std::mutex> lock(receiveMutex_);
    remotes_.clear();
}

int VideoEngine::startCapture(int /*device*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forcedCapture_ != 0) return forcedCapture_;
    if (capturing_) return kOk;
    if (captureThread_.joinable()) captureThread_.join();  // stopped from its own thread
    captureStop_ = false;
    capturing_ = true;
    captureThread_ = std::thread([this] { captureLoop(); });
    return kOk;
}

bool VideoEngine::isCapturing() { return capturing_; }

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
}

void VideoEngine::shutdown() {
    stopCapture();
    calling_ = false;
    std::lock_guard<std::mutex> lock(receiveMutex_);
    remotes_.clear();
}

int VideoEngine::startLocalRender() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forcedRender_ != 0) return forcedRender_;
    ViewBinding binding;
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

void VideoEngine::stopRemoteRender(unsigned uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteRenders_.erase(uid);
}

void VideoEngine::stopAllRemoteRenders() {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteRenders_.clear();
}

int VideoEngine::setCodec(int type) { return type == kCodecTypeVp8 || type == kCodecTypeDefault ? kOk : kBadValue; }

int VideoEngine::setSize(uint16_t width, uint16_t height) {
    if (width < kMinVideoSide || height < kMinVideoSide || width > kMaxVideoWidth || height > kMaxVideoHeight ||
        width % 2 != 0 || height % 2 != 0) {
        return kBadValue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
    return kOk;
}

int VideoEngine::setBitrate(int bitsPerSecond) {
    if (bitsPerSecond < kMinBitrate || bitsPerSecond > kMaxBitrate) return kBadValue;
    std::lock_guard<std::mutex> lock(mutex_);
    bitrate_ = bitsPerSecond;
    return kOk;
}

int VideoEngine::setFrameRate(int /*reserved*/, int fps) {
    if (fps < 1 || fps > kMaxFps) return kBadValue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fps_ = fps;
    }
    wake_.notify_all();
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
    if (data != nullptr && length == static_cast<int>(kKeyFrameRequest.size()) &&
        std::memcmp(data, kKeyFrameRequest.data(), kKeyFrameRequest.size()) == 0) {
        keyRequested_ = true;
        return kOk;
    }
    ++counters_[kPerfIgnoredRtcp];
    return kOk;
}

int VideoEngine::deliverFrame(unsigned uid, const void* frame) {
    const auto* desc = static_cast<const media::VideoFrameDesc*>(frame);
    if (desc == nullptr) return kFailed;
    const size_t length = desc->length & 0xFFFF;
    const int64_t now = monotonicMs();
    VideoReceiver::Result result;
    int width = 0;
    int height = 0;
    {
        std::lock_guard<std::mutex> lock(receiveMutex_);
        auto it = remotes_.find(uid);
        if (it == remotes_.end()) {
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
            if (render && findUserView(uid, binding) && bgraFromImage(remote.converter, *result.decoded) &&
                postViewFrame(binding, remote.converter.data(), width, height, remote.converter.stride())) {
                remote.receiver.countRendered();
                ++counters_[kPerfRenderedFrames];
            }
        }
    }
    if (result.firstComplete || result.firstDecoded || result.requestKey) {
        std::shared_lock<std::shared_mutex> lock(listenerMutex_);
        if (listener_ != nullptr) {
            if (result.firstComplete) listener_->onFirstRemoteFrame(0, uid, result.keyWidth, result.keyHeight);
            if (result.firstDecoded) listener_->onFirstRemoteFrameDecoded(uid, width, height);
            if (result.requestKey) {
                listener_->sendVideoRtcp(uid, kKeyFrameRequest.data(), static_cast<int>(kKeyFrameRequest.size()));
            }
        }
    }
    return kOk;
}

bool VideoEngine::sendFrame(const EncodedFrame& frame, uint32_t word, LocalPeriod& period) {
    std::vector<std::vector<uint8_t>> fragments;
    if (!fragmentFrame(frame.data.data(), frame.data.size(), frame.key, fragments)) {
        TraceService::engineLine(kTraceWarning, "video frame of " + std::to_string(frame.data.size()) +
                                                    " bytes needs more than 64 fragments; not sent");
        keyRequested_ = true;
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    {
        std::shared_lock<std::shared_mutex> lock(listenerMutex_);
        if (listener_ == nullptr) return false;
        for (const std::vector<uint8_t>& fragment : fragments) {
            media::VideoFrameDesc desc;
            desc.data = fragment.data();
            desc.length = static_cast<uint32_t>(fragment.size());
            desc.frameWord = word & kFrameWordMask;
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
    VideoEncoder encoder;
    std::vector<uint8_t> picture;
    std::vector<EncodedFrame> encoded;
    BgraConverter converter;
    uint32_t captured = 0;
    uint32_t word = 0;           // consecutive over the frames sent
    int sinceKey = 0;
    bool wasSending = false;
    bool first = true;
    auto deadline = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!captureStop_) {
        const int fps = fps_;
        deadline += std::chrono::nanoseconds(1000000000LL / fps);
        // Far behind (a stopped process), take the present as the new start.
        if (std::chrono::steady_clock::now() - deadline > std::chrono::seconds(1)) deadline = std::chrono::steady_clock::now();
        wake_.wait_until(lock, deadline, [this] { return captureStop_; });
        if (captureStop_) break;
        VideoEncoderSettings settings;
        settings.width = width_;
        settings.height = height_;
        settings.fps = fps;
        settings.bitsPerSecond = bitrate_;
        const bool localRender = localRender_;
        lock.unlock();

        LocalPeriod period;
        auto start = std::chrono::steady_clock::now();
        drawPattern(captured++, settings.width, settings.height, picture);
        period.drawMicrosSum = period.drawMicrosMax = microsSince(start);
        period.framesDrawn = 1;
        if (first) {
            first = false;
            std::shared_lock<std::shared_mutex> listenerLock(listenerMutex_);
            if (listener_ != nullptr) listener_->onFirstLocalFrame(settings.width, settings.height);
        }
        ViewBinding binding;
        if (localRender && findUserView(0, binding)) {
            const int w = settings.width, h = settings.height;
            const uint8_t* const planes[3] = {picture.data(), picture.data() + w * h, picture.data() + w * h + w * h / 4};
            const int strides[3] = {w, w / 2, w / 2};
            if (converter.convert(planes, strides, w, h) && postViewFrame(binding, converter.data(), w, h, converter.stride())) {
                ++counters_[kPerfRenderedFrames];
            }
        }

        const bool sending = calling_ && sending_;
        if (sending) {
            const bool shapeChanged = encoder.ok() && !encoder.configure(settings);
            if (!encoder.ok() && !encoder.configure(settings)) {
                TraceService::engineLine(kTraceWarning, "VP8 encoder cannot be made; no video is sent");
            }
            const bool key = !wasSending || shapeChanged || keyRequested_.exchange(false) ||
                             sinceKey >= kKeyFrameIntervalSeconds * settings.fps;
            start = std::chrono::steady_clock::now();
            if (encoder.ok() && encoder.encode(picture.data(), key, encoded)) {
                const int64_t micros = microsSince(start);
                period.encodeMicrosSum = period.encodeMicrosMax = micros;
                for (const EncodedFrame& frame : encoded) {
                    ++period.framesEncoded;
                    ++counters_[kPerfEncodedFrames];
                    if (frame.key) {
                        ++period.keyFrames;
                        sinceKey = 0;
                    }
                    if (sendFrame(frame, word, period)) word = (word + 1) & kFrameWordMask;
                }
            }
            ++sinceKey;
        }
        wasSending = sending && encoder.ok();

        lock.lock();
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
    capturing_ = false;
}

media::LocalVideoStat VideoEngine::takeLocalStat(int64_t intervalMs) {
    LocalPeriod p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        p = period_;
        period_ = {};
    }
    media::LocalVideoStat stat;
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
            if (!receiver.interrupted() && receiver.lastFrameMs() != 0 && now - receiver.lastFrameMs() > kVideoInterruptMs) {
                receiver.setInterrupted(true);
                interrupted.push_back(uid);
            }
        }
    }
    writeTraceLines();
    std::shared_lock<std::shared_mutex> lock(listenerMutex_);
    if (listener_ == nullptr) return;
    for (const unsigned uid : interrupted) listener_->onRemoteVideoInterrupted(uid);
    listener_->onVideoStat(local, remotes.data(), static_cast<int>(remotes.size()));
}

void VideoEngine::writeTraceLines() {
    std::map<unsigned, std::pair<AudioEngine::RemoteTotals, RemoteTotals>> users;
    if (audio_ != nullptr) {
        for (const auto& [uid, totals] : audio_->remoteTotals()) users[uid].first = totals;
    }
    for (const auto& [uid, totals] : remoteTotals()) users[uid].second = totals;
    for (const auto& [uid, totals] : users) {
        char line[160];
        std::snprintf(line, sizeof line, "[engine] uid %u audio decoded %u played %u video decoded %u rendered %u", uid,
                      static_cast<unsigned>(totals.first.decoded), static_cast<unsigned>(totals.first.played),
                      static_cast<unsigned>(totals.second.decoded), static_cast<unsigned>(totals.second.rendered));
        TraceService::engineLine(kTraceInfo, line);
    }
}

void VideoEngine::fillCounters(uint32_t* words) const {
    for (const int word : {kPerfIgnoredRtcp, kPerfDroppedFragments, kPerfEncodedFrames, kPerfVideoDecodedFrames,
                           kPerfRenderedFrames}) {
        words[word] = static_cast<uint32_t>(counters_[word].load());
    }
}

std::map<unsigned, VideoEngine::RemoteTotals> VideoEngine::remoteTotals() {
    std::map<unsigned, RemoteTotals> totals;
    std::lock_guard<std::mutex> lock(receiveMutex_);
    for (const auto& [uid, remote] : remotes_) {
        totals[uid] = {remote->receiver.decodedTotal(), remote->receiver.renderedTotal()};
    }
    return totals;
}

}  // namespace orvex::engine
