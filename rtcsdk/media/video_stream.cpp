/*
 * Sorts each video packet into a sliding window of 16-bit sequence numbers, then lets two timers
 * work on what the window and its counters show. A packet passes from onVideoPacket to place,
 * which either rejects it, fills a gap through mark or moves the window through advance.
 * checkMissing reads the entries still without a packet and asks the call manager for them.
 * updateDelay turns the period's counters into a rate and a loss, may enlarge the window, raises
 * the playout delay while the ramp lasts and then clears the counters.
 */
#include "video_stream.h"

#include <algorithm>
#include <cmath>

#include "call_context.h"
#include "call_manager.h"
#include "clock.h"
#include "log.h"
#include "media_engine.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace {

constexpr uint32_t kSeqSpan = 65536;
constexpr uint32_t kRequestCountMask = 0x1F;
constexpr double kMinPacketRate = 30.0;

// Brings a sum or difference back into 0 .. 65535. The second step is for negatives, since % keeps
// the sign: 100 - 1024 = -924 becomes 64612.
int seqMod(int64_t value) { return static_cast<int>(((value % kSeqSpan) + kSeqSpan) % kSeqSpan); }

}  // namespace

VideoStream::VideoStream(CallContext* context, uint32_t uid, uint32_t windowSize)
    : context_(context), uid_(uid), window_(std::clamp<uint32_t>(windowSize, 1, kMaxWindow)) {
    if (context_ && context_->parameters) configuredDelay_ = context_->parameters->audioMinPlayoutDelay.value();
    currentDelay_ = std::min(configuredDelay_, kRampStartMs);
    // The starting delay is applied before the timers exist, so the first ramp step always builds
    // on it.
    setMinDelay(uid_, currentDelay_);
    if (context_ && context_->context) {
        requestTimer_ = context_->context->createTimer([this] { checkMissing(); }, kRequestPeriodMs, true);
        updateTimer_ = context_->context->createTimer([this] { updateDelay(); }, kUpdatePeriodMs, true);
    }
}

VideoStream::~VideoStream() = default;

int VideoStream::onVideoPacket(const video_packet_t& packet) {
    const bool frameFlag = packet.kind == 0;
    // Bit 0 marks a packet that came as a retransmission.
    const bool retransmitted = (packet.localFlags & 0x1) != 0;
    return place(packet.receiveTime, static_cast<uint16_t>(packet.seq), packet.frameWord, frameFlag, retransmitted);
}

void VideoStream::setRtt(int ms) { rtt_ = std::max(ms, kMinRttMs); }

// The gap between the two counters is the number of retransmitted packets, which updateDelay adds
// to the loss.
void VideoStream::count(bool retransmitted) {
    ++received_;
    if (!retransmitted) ++fresh_;
}

// The states tell which edges have wrapped: 1 when only L has, 2 when the window itself has, 3
// when neither has. With end 101, L is 64613, so 101 .. 64612 is ahead and 64613 .. 65535 is old.
int VideoStream::place(uint64_t nowMs, uint16_t seq, uint32_t frameInfo, bool frameFlag, bool retransmitted) {
    const uint8_t flags = frameFlag ? kFrameFlag : 0;
    const int s = seq;
    if (state_ == 0) {
        windowStart_ = s;
        windowEnd_ = seqMod(s + 1);
        count(retransmitted);
        Entry& first = window_[0];
        first.flags = uint8_t(flags | kArrived);
        first.frameInfo = frameInfo;
        first.timeMs = nowMs;
        updateState();
        return 0;
    }
    const int start = windowStart_;
    const int end = windowEnd_;
    const int oldest = seqMod(int64_t(end) - kOldSpan);  // L: below it counts as ahead
    enum { kReject, kAdvance, kMark } action = kReject;
    if (state_ == 1) {
        if (end <= s && s < oldest) {
            action = kAdvance;
        } else if (start <= s && s < end) {
            action = kMark;
        }
    } else if (state_ == 2) {
        // The window wraps, so a number below its end is in its upper part. With start 65500 and
        // end 10, 5 is inside, 10 .. 64521 is ahead and 64522 .. 65499 is old.
        if (s < end) {
            if (s < oldest || s >= start) action = kMark;
        } else if (s < oldest) {
            action = kAdvance;
        } else if (s >= start) {
            action = kMark;
        }
    } else {
        if (s >= end || s < oldest) {
            action = kAdvance;
        } else if (s >= start) {
            action = kMark;
        }
    }
    if (action == kAdvance) {
        advance(nowMs, seq, flags, frameInfo, retransmitted);
        updateState();
        return 0;
    }
    // Filling a gap moves neither edge, so the state needs no update.
    if (action == kMark) return mark(nowMs, seq, flags, frameInfo, retransmitted);
    return 1;
}

void VideoStream::advance(uint64_t nowMs, uint16_t seq, uint8_t flags, uint32_t frameInfo, bool retransmitted) {
    count(retransmitted);
    const uint32_t idx = uint32_t(seqMod(int64_t(seq) - windowStart_));
    const uint32_t size = uint32_t(window_.size());
    // The number still fits in the entries already held: only the end moves and nothing is
    // dropped.
    if (idx < size) {
        Entry& e = window_[idx];
        e.flags = uint8_t(flags | kArrived);
        e.frameInfo = frameInfo;
        windowEnd_ = seqMod(int64_t(seq) + 1);
        return;
    }
    // The least shift that puts the number in the last entry. With start 4744 and 256 entries,
    // 5001 has index 257 and shifts by 2.
    uint32_t shift = idx - size + 1;
    if (shift < size) {
        for (uint32_t i = 0; i < shift; ++i) {
            // A gap is counted as lost only when it leaves the window; until then it can still be
            // filled.
            if (!(window_[i].flags & kArrived)) ++lost_;
        }
    } else {
        // A jump past the whole window: what it skipped was never known.
        shift = size;
    }
    window_.erase(window_.begin(), window_.begin() + shift);
    // Restores the size with blank entries. Their time of 0 makes them due for a request at once.
    window_.resize(size);
    Entry& last = window_.back();
    last.flags = uint8_t(flags | kArrived);
    last.frameInfo = frameInfo;
    last.timeMs = nowMs;
    windowStart_ = seqMod(int64_t(windowStart_) + shift);
    windowEnd_ = seqMod(int64_t(windowStart_) + size);
}

int VideoStream::mark(uint64_t nowMs, uint16_t seq, uint8_t flags, uint32_t frameInfo, bool retransmitted) {
    const uint32_t idx = uint32_t(seqMod(int64_t(seq) - windowStart_));
    if (idx >= window_.size()) return 1;
    Entry& e = window_[idx];
    // A repeat leaves before count, so it affects neither the rate nor the loss.
    if (e.flags & kArrived) return 1;
    e.flags = uint8_t(flags | kArrived);
    e.frameInfo = frameInfo;
    e.timeMs = nowMs;
    count(retransmitted);
    return 0;
}

void VideoStream::updateState() {
    if (windowStart_ < windowEnd_) {
        // From an end of 1024 upward, the end minus 1024 no longer goes below zero.
        state_ = windowEnd_ >= int(kOldSpan) ? 3 : 1;
    } else {
        state_ = 2;
    }
}

void VideoStream::checkMissing() {
    if (rtt_ > kMaxRequestRttMs) return;
    const uint64_t now = commons::tick_ms();
    const size_t size = window_.size();
    // Limits the scan to the newest 256 entries; in a window of 1024 those are indexes 768 to
    // 1023.
    const size_t lowest = size > kScanEntries ? size - kScanEntries : 0;
    for (;;) {
        std::vector<uint16_t> batch;
        for (size_t i = size; i-- > lowest && batch.size() < kMaxBatch;) {
            Entry& e = window_[i];
            if ((e.flags & kArrived) || e.timeMs > now || (e.requests & kRequestCountMask) >= kMaxRequests) continue;
            // Moving the time past now also ends the outer loop: an entry taken into one batch is
            // no longer due for the next.
            e.timeMs = now + uint64_t(rtt_) + kRequestSlackMs;
            e.requests = (e.requests & ~kRequestCountMask) | ((e.requests + 1) & kRequestCountMask);
            e.lastRequestMs = now;
            batch.push_back(static_cast<uint16_t>(seqMod(int64_t(windowStart_) + int64_t(i))));
        }
        if (batch.empty()) return;
        if (context_ && context_->callManager) {
            context_->callManager->requestVideoRexfer(uid_, int(batch.size()), batch);
        }
    }
}

void VideoStream::setMinDelay(uint32_t uid, int delayMs) {
    MediaEngine* engine = context_ ? context_->mediaEngine.get() : nullptr;
    // Stays non-zero without an engine, so that case is logged as a failure too.
    int result = -7;
    if (engine) {
        AudioCodecConfig audio;
        audio.minPlayoutDelay = delayMs;
        engine->setAudioCodecConfig(audio);
        result = engine->setVideoMinDelay(uid, delayMs);
    }
    if (result != 0) commons::log(2, "Failed to set video minimum delay for user:%u", uid);
}

void VideoStream::updateDelay() {
    const uint32_t total = lost_ + received_;
    if (total == 0) return;
    packetRate_ = std::max(kMinPacketRate, packetRate_ * 0.9 + received_ * 0.1);
    // Lost and retransmitted packets both count. With 2 lost, 18 received and 15 of them fresh,
    // this is (2 + 18 - 15) / 20 = 0.25.
    const double r = double(int64_t(lost_) + received_ - fresh_) / total;
    lossRatio_ = lossRatio_ * 0.8 + r * 0.2;

    // In 64 bits: rtt is whatever the link reported.
    const int64_t rtt = rtt_;
    // The target is never applied as a delay; it only decides whether the window should be
    // resized. Higher smoothed loss gives a higher target.
    int64_t target;
    if (lossRatio_ <= 0.02) {
        target = std::max<int64_t>(rtt + 400, 1000);
    } else if (lossRatio_ <= 0.1) {
        target = std::min<int64_t>(std::max<int64_t>(2 * rtt + 400, 1500), 2000);
    } else if (lossRatio_ <= 0.2) {
        target = std::min<int64_t>(std::max<int64_t>(4 * rtt + 800, 2500), 5000);
    } else {
        target = 5000;
    }
    if (std::llabs(currentDelay_ - target) > 400) {
        // Packets expected during the current delay plus one second: at 100 ms and 590 packets per
        // second, 649.
        const double wanted = (double(currentDelay_) + 1000.0) * packetRate_ / 1000.0;
        // Bounded before the cast: the rate is unbounded in principle.
        const uint32_t n = std::clamp<uint32_t>(wanted >= double(kMaxWindow) ? kMaxWindow : uint32_t(std::max(wanted, 0.0)),
                                                kScanEntries, kMaxWindow);
        // The window never shrinks. New entries join at the newer end, so start and the existing
        // indexes stay valid.
        if (n > window_.size()) window_.resize(n);
    }
    if (ramping_) {
        // Uses this period's loss, not the smoothed one, so a bad second raises the delay at once.
        currentDelay_ += r < 0.05 ? 120 : (r < 0.1 ? 250 : 600);
        currentDelay_ = std::min(currentDelay_, configuredDelay_);
        setMinDelay(uid_, currentDelay_);
        if (currentDelay_ >= configuredDelay_) ramping_ = false;
    }
    lost_ = 0;
    received_ = 0;
    fresh_ = 0;
}

}  // namespace orvex::rtc
