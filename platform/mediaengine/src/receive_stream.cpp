#include "receive_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace orvex::engine {
namespace {

constexpr int kSamplesPerMs = kSampleRate / 1000;
constexpr int kNoLevel = 1 << 30;
// A 20 ms frame this quiet (about -40 dBFS) goes whole when the delay is cut.
constexpr int kQuietPeak = 330;
// Splices remove one period of a repeating waveform (a voice's pitch period,
// 2.5-10 ms) per 20 ms frame, so the pitch stays; a frame that does not
// repeat that well is left alone.
constexpr int kMinSplice = 5 * kSamplesPerMs / 2;
constexpr int kMaxSplice = 10 * kSamplesPerMs;
constexpr double kMinSpliceMatch = 0.85;
constexpr int kCrossfade = 5 * kSamplesPerMs;

int quietPeak(const std::deque<int16_t>& pcm, int count) {
    int peak = 0;
    for (int i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
    return peak;
}

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint16_t clamp16(int64_t value) { return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 0xFFFF)); }

}  // namespace

void SpeakerDelay::add(int64_t latencyUs) {
    if (latencyUs <= 0) return;  // not known yet
    lowUs_ = periods_ == 0 ? latencyUs : std::min(lowUs_, latencyUs);
    // The first reading stands until a window has been seen: a stream starting
    // meanwhile gets most of its delay from the speaker already.
    if (++periods_ < kSpeakerWindowPeriods && known_) return;
    known_ = true;
    ms_ = static_cast<int>(lowUs_ / 1000);
    if (periods_ >= kSpeakerWindowPeriods) periods_ = 0;
}

void ReceiveStream::setDelays(int minMs, int maxMs) {
    minDelayMs_ = minMs;
    maxDelayMs_ = std::max(minMs, maxMs);
}

int64_t ReceiveStream::extend(uint16_t seq) const {
    const auto diff = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highestSeq_)));
    return highestSeq_ + diff;
}

int ReceiveStream::bufferedSamples() const { return packetSamples_ + static_cast<int>(pcm_.size()); }

ReceiveStream::Result ReceiveStream::push(uint16_t seq, uint32_t timestamp, const uint8_t* data, int length,
                                          int samples, int64_t nowMs) {
    int64_t ext = seq;
    if (!started_) {
        // Far from zero so that extended numbers of earlier packets stay positive.
        ext = 0x10000 + seq;
        started_ = true;
        nextSeq_ = ext;
        highestSeq_ = ext;
    } else {
        ext = extend(seq);
    }
    if (ext < nextSeq_) {
        ++period_.dropped;
        return Result::kLate;
    }
    // The buffer never holds more than the maximum delay, so a packet this far
    // ahead belongs to no stream we are playing.
    const int64_t maxAhead = maxDelayMs_ / 20 + kMaxFramesPerPacket;
    if (ext - nextSeq_ > maxAhead) {
        ++period_.dropped;
        return Result::kJump;
    }
    if (packets_.count(ext) != 0) {
        ++period_.dropped;
        return Result::kDuplicate;
    }
    packets_[ext] = Packet{std::vector<uint8_t>(data, data + length), samples};
    packetSamples_ += samples;
    if (ext > highestSeq_) highestSeq_ = ext;
    if (period_.firstSeq < 0 || ext < period_.firstSeq) period_.firstSeq = ext;
    if (ext > period_.lastSeq) period_.lastSeq = ext;

    const int64_t transit = nowMs * kSamplesPerMs - static_cast<int64_t>(timestamp);
    if (haveTransit_) {
        const double d = std::fabs(static_cast<double>(transit - lastTransit_));
        jitterSamples_ += (d - jitterSamples_) / 16.0;
    }
    haveTransit_ = true;
    lastTransit_ = transit;
    lastArrivalMs_ = nowMs;

    // Beyond the maximum delay the oldest audio goes: the buffer stays bounded
    // however fast a peer sends.
    while (!packets_.empty() && bufferedSamples() > maxDelayMs_ * kSamplesPerMs) {
        auto oldest = packets_.begin();
        packetSamples_ -= oldest->second.samples;
        nextSeq_ = oldest->first + 1;
        packets_.erase(oldest);
        ++period_.dropped;
        ++trimmedTotal_;
    }
    return Result::kAccepted;
}

void ReceiveStream::decodeInto(const Packet* packet, int64_t& decodeMicros) {
    int16_t pcm[kMaxPacketSamples];
    const int64_t start = nowMicros();
    int samples = packet != nullptr
                      ? decoder_.decode(packet->data.data(), static_cast<int>(packet->data.size()), pcm, kMaxPacketSamples)
                      : -1;
    const bool concealed = samples <= 0;
    if (concealed) samples = decoder_.decode(nullptr, 0, pcm, lastPacketSamples_);
    const int64_t spent = nowMicros() - start;
    decodeMicros += spent;
    period_.decodeMicrosSum += spent;
    period_.decodeMicrosMax = std::max(period_.decodeMicrosMax, spent);
    if (samples <= 0) {
        samples = lastPacketSamples_;
        std::fill(pcm, pcm + samples, int16_t{0});
    }
    const uint32_t frames = static_cast<uint32_t>(std::max(1, samples / kFrameSamples));
    if (concealed) {
        period_.concealed += frames;
        concealedTotal_ += frames;
    } else {
        lastPacketSamples_ = samples;
        period_.decoded += frames;
        decodedTotal_ += frames;
    }
    pcm_.insert(pcm_.end(), pcm, pcm + samples);
}

void ReceiveStream::resetLowWater() {
    windowPulls_ = 0;
    windowLow_ = kNoLevel;
    previousLow_ = kNoLevel;
    cutBudget_ = 0;
}

void ReceiveStream::watchLowWater() {
    windowLow_ = std::min(windowLow_, bufferedSamples());
    if (++windowPulls_ < kLowWaterWindowPulls) return;
    const int low = std::min(windowLow_, previousLow_);
    previousLow_ = windowLow_;
    windowLow_ = kNoLevel;
    windowPulls_ = 0;
    const int floor = minDelayMs_ * kSamplesPerMs;
    if (cutBudget_ == 0 && low != kNoLevel && low > floor + kCutHysteresisMs * kSamplesPerMs) {
        cutBudget_ = low - floor;
        // What is cut lowers the levels to come: judge afresh afterwards.
        previousLow_ = kNoLevel;
    }
}

bool ReceiveStream::decodeNextPresent(int64_t& decodeMicros) {
    if (packets_.empty() || packets_.begin()->first != nextSeq_) return false;
    auto first = packets_.begin();
    Packet packet = std::move(first->second);
    packetSamples_ -= packet.samples;
    packets_.erase(first);
    ++nextSeq_;
    underrunFrames_ = 0;
    period_.burst = 0;
    decodeInto(&packet, decodeMicros);
    return true;
}

void ReceiveStream::cutDelay(int64_t& decodeMicros) {
    // Only audio that is here: concealing to have something to cut would add delay.
    while (static_cast<int>(pcm_.size()) < 2 * kFrameSamples && decodeNextPresent(decodeMicros)) {
    }
    const int have = static_cast<int>(pcm_.size());
    if (cutBudget_ >= kFrameSamples && have >= 2 * kFrameSamples && quietPeak(pcm_, kFrameSamples) < kQuietPeak) {
        pcm_.erase(pcm_.begin(), pcm_.begin() + kFrameSamples);
        cutBudget_ -= kFrameSamples;
        return;
    }
    // Splice out d samples in the middle of the next frame, d the lag at which
    // the signal best repeats itself, so the cross-fade joins like with like.
    const int most = std::min(cutBudget_, kMaxSplice);
    if (most < kMinSplice) {
        cutBudget_ = 0;  // too little to be worth a splice
        return;
    }
    if (have < kFrameSamples + most) return;
    const int at = (kFrameSamples - kCrossfade) / 2;
    std::vector<float> x(pcm_.begin(), pcm_.begin() + kFrameSamples + most);
    int best = 0;
    double bestScore = -2;
    for (int d = kMinSplice; d <= most; ++d) {
        double xy = 0, xx = 0, yy = 0;
        for (int i = 0; i < kCrossfade; ++i) {
            const double a = x[at + i], b = x[at + d + i];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        const double score = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 1.0;
        if (score > bestScore) {
            bestScore = score;
            best = d;
        }
    }
    if (bestScore < kMinSpliceMatch) return;  // the next frame may repeat better
    std::vector<int16_t> y(static_cast<size_t>(kFrameSamples + most - best));
    for (int i = 0; i < at; ++i) y[i] = static_cast<int16_t>(x[i]);
    for (int i = 0; i < kCrossfade; ++i) {
        const float w = (i + 0.5f) / kCrossfade;
        y[at + i] = static_cast<int16_t>(std::lround(x[at + i] * (1 - w) + x[at + best + i] * w));
    }
    for (size_t i = at + kCrossfade; i < y.size(); ++i) y[i] = static_cast<int16_t>(x[i + best]);
    pcm_.erase(pcm_.begin(), pcm_.begin() + kFrameSamples + most);
    pcm_.insert(pcm_.begin(), y.begin(), y.end());
    cutBudget_ -= best;
}

void ReceiveStream::reset() {
    started_ = false;
    playing_ = false;
    packets_.clear();
    packetSamples_ = 0;
    pcm_.clear();
    haveTransit_ = false;
    underrunFrames_ = 0;
}

bool ReceiveStream::pull(int16_t* out, int64_t& decodeMicros) {
    std::fill(out, out + kFrameSamples, int16_t{0});
    lastLevel_ = 0;
    if (!playing_) {
        if (!started_ || packets_.empty() || packetSamples_ < std::max(minDelayMs_ * kSamplesPerMs, 1)) {
            if (packets_.empty() && ++silentFrames_ >= kSilentFramesBeforeReset && started_) reset();
            return false;
        }
        playing_ = true;
        // Buffered samples of a rebuffer start fresh: what was concealed is gone.
        nextSeq_ = packets_.begin()->first;
        resetLowWater();
    }
    silentFrames_ = 0;
    watchLowWater();
    while (static_cast<int>(pcm_.size()) < kFrameSamples) {
        if (packets_.empty()) {
            // Underrun: the sender paused or is late. Conceal a little, then buffer again.
            if (++underrunFrames_ > kConcealedFramesBeforeRebuffer) {
                playing_ = false;
                pcm_.clear();
                return false;
            }
            decodeInto(nullptr, decodeMicros);
            continue;
        }
        if (!decodeNextPresent(decodeMicros)) {
            // A gap in the sequence: that packet was lost.
            ++nextSeq_;
            const uint32_t frames = static_cast<uint32_t>(std::max(1, lastPacketSamples_ / kFrameSamples));
            period_.lost += frames;
            period_.burst += frames;
            period_.maxBurst = std::max(period_.maxBurst, period_.burst);
            decodeInto(nullptr, decodeMicros);
        }
    }
    if (cutBudget_ > 0) cutDelay(decodeMicros);
    std::copy(pcm_.begin(), pcm_.begin() + kFrameSamples, out);
    pcm_.erase(pcm_.begin(), pcm_.begin() + kFrameSamples);
    lastLevel_ = peakLevel(out, kFrameSamples);
    return true;
}

media::JitterRecord ReceiveStream::takeRecord(int64_t nowMs) {
    media::JitterRecord record;
    record.delayMs = clamp16(bufferedSamples() / kSamplesPerMs);
    record.framesLost = clamp16(period_.lost);
    record.jitter = static_cast<uint32_t>(clamp16(std::lround(jitterSamples_ / kSamplesPerMs))) | 0x10000u;
    record.maxLostBurst = clamp16(period_.maxBurst);
    if (period_.firstSeq < 0) {
        record.rangeStart = 0xFFFFFFFFu;
        record.rangeEnd = 0;
    } else {
        record.rangeStart = static_cast<uint32_t>(period_.firstSeq);
        record.rangeEnd = static_cast<uint32_t>(period_.lastSeq + 1);
    }
    const uint32_t decodes = period_.decoded + period_.concealed;
    record.decodedFrames = clamp16(period_.decoded);
    record.ageMs = clamp16(lastArrivalMs_ > 0 ? nowMs - lastArrivalMs_ : 0);
    record.concealedFrames = clamp16(period_.concealed);
    record.decodeMicrosAvg = clamp16(decodes > 0 ? period_.decodeMicrosSum / decodes : 0);
    record.decodeMicrosMax = clamp16(period_.decodeMicrosMax);
    record.bufferedFrames = clamp16(bufferedSamples() / kFrameSamples);
    record.droppedPackets = clamp16(period_.dropped);
    period_ = Period{};
    return record;
}

}  // namespace orvex::engine
