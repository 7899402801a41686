// How late the microphone hears the far end, beyond the times the two sides
// are given with: found by correlating their 10 ms energy envelopes.
//
// The canceller lines the far end up with its echo by the reported delay and
// its filter covers only some tens of milliseconds past it. What no device
// reports (a converter, a loopback, a wireless speaker) can put the echo
// beyond that, and then nothing of it is cancelled; the envelopes show the lag
// whenever the far end speaks alone.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace media {

class EchoDelayEstimator {
public:
    static constexpr int64_t kSlotUs = 10000;
    static constexpr size_t kMaxLagSlots = 45;   // up to 450 ms
    static constexpr size_t kWindowSlots = 100;  // 1 s of microphone
    // Below this the near end is not (mostly) the far end's echo: the near
    // side talks too, or the room is quiet.
    static constexpr double kMinCorrelation = 0.6;
    // Envelope levels (RMS of int16 samples) below which a side is silent.
    static constexpr double kMinLevel = 30;

    void addFar(int64_t timeUs, double rms) { add(far_, timeUs, rms); }
    void addNear(int64_t timeUs, double rms) {
        add(near_, timeUs, rms);
        if (slotOf(timeUs) > lastNear_) lastNear_ = slotOf(timeUs);
    }

    // The lag in milliseconds the last window shows clearly, -1 when it does not.
    int estimate() const {
        if (lastNear_ < static_cast<int64_t>(kWindowSlots)) return -1;
        const int64_t first = lastNear_ - static_cast<int64_t>(kWindowSlots) + 1;
        std::array<double, kWindowSlots> near{};
        size_t present = 0;
        double nearSum = 0;
        for (size_t i = 0; i < kWindowSlots; ++i) {
            const Slot& s = near_[index(first + static_cast<int64_t>(i))];
            if (s.slot == first + static_cast<int64_t>(i) && s.count > 0) {
                near[i] = s.sum / s.count;
                ++present;
            }
            nearSum += near[i];
        }
        // A window the capture mostly lost says nothing.
        if (present < kWindowSlots * 9 / 10 || nearSum / kWindowSlots < kMinLevel) return -1;
        double best = kMinCorrelation;
        int bestLag = -1;
        std::array<double, kWindowSlots> far{};
        for (size_t lag = 0; lag <= kMaxLagSlots; ++lag) {
            double farSum = 0;
            for (size_t i = 0; i < kWindowSlots; ++i) {
                far[i] = level(far_, first + static_cast<int64_t>(i) - static_cast<int64_t>(lag));
                farSum += far[i];
            }
            if (farSum / kWindowSlots < kMinLevel) continue;
            const double c = correlation(near, far);
            if (c > best) best = c, bestLag = static_cast<int>(lag);
        }
        return bestLag < 0 ? -1 : bestLag * static_cast<int>(kSlotUs / 1000);
    }

    // Mean levels over the last window: the microphone's, and the far end's
    // over that window and the longest lag before it (all its echo could come from).
    struct Levels {
        double near = 0;
        double far = 0;
    };
    Levels levels() const {
        Levels out;
        if (lastNear_ < static_cast<int64_t>(kWindowSlots)) return out;
        const int64_t first = lastNear_ - static_cast<int64_t>(kWindowSlots) + 1;
        for (int64_t s = first; s <= lastNear_; ++s) out.near += level(near_, s);
        for (int64_t s = first - static_cast<int64_t>(kMaxLagSlots); s <= lastNear_; ++s) out.far += level(far_, s);
        out.near /= kWindowSlots;
        out.far /= static_cast<double>(kWindowSlots + kMaxLagSlots + 1);
        return out;
    }

private:
    struct Slot {
        int64_t slot = -1;
        double sum = 0;
        int count = 0;
    };
    // Far slots reach back a window and the longest lag before the near ones.
    static constexpr size_t kRing = 512;
    static_assert(kRing > kWindowSlots + kMaxLagSlots + 8);
    using Ring = std::array<Slot, kRing>;

    static int64_t slotOf(int64_t us) { return us >= 0 ? us / kSlotUs : (us - kSlotUs + 1) / kSlotUs; }
    static size_t index(int64_t slot) {
        const int64_t m = slot % static_cast<int64_t>(kRing);
        return static_cast<size_t>(m < 0 ? m + static_cast<int64_t>(kRing) : m);
    }

    static void add(Ring& ring, int64_t timeUs, double rms) {
        const int64_t slot = slotOf(timeUs);
        Slot& s = ring[index(slot)];
        if (s.slot != slot) s = Slot{slot, 0, 0};
        s.sum += rms;
        ++s.count;
    }

    static double level(const Ring& ring, int64_t slot) {
        const Slot& s = ring[index(slot)];
        return s.slot == slot && s.count > 0 ? s.sum / s.count : 0;
    }

    static double correlation(const std::array<double, kWindowSlots>& a, const std::array<double, kWindowSlots>& b) {
        double ma = 0, mb = 0;
        for (size_t i = 0; i < kWindowSlots; ++i) ma += a[i], mb += b[i];
        ma /= kWindowSlots, mb /= kWindowSlots;
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < kWindowSlots; ++i) {
            ab += (a[i] - ma) * (b[i] - mb);
            aa += (a[i] - ma) * (a[i] - ma);
            bb += (b[i] - mb) * (b[i] - mb);
        }
        return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
    }

    Ring far_{}, near_{};
    int64_t lastNear_ = -1;
};

// Turns the estimates, one every half second, into the delay reported to the
// canceller: moved when three in a row agree on a lag it does not cover.
// Windows of a second every half second overlap, and the first and last of
// three do not: a speech onset often shows a lag of some 300 ms that is not
// there in both windows holding it, and moved there, the canceller lost the
// echo for a second.
class EchoDelayFollower {
public:
    // The library takes a reported delay below this as this.
    static constexpr int kLibraryMinDelayMs = 20;
    // The echo is cancelled while it lags the reported delay by up to about
    // 50 ms (measured); a lag estimated outside this window moves the delay so
    // the lag sits this far past it.
    static constexpr int kCoveredBeforeMs = 10;
    static constexpr int kCoveredAfterMs = 40;
    static constexpr int kLagPastDelayMs = 20;
    // How close the estimates must be to agree.
    static constexpr int kAgreeMs = 20;

    // The delay to report after `estimateMs` (-1: none), `delayMs` reported so far.
    int follow(int estimateMs, int delayMs) {
        const int a = estimateMs, b = last_, c = beforeLast_;
        beforeLast_ = last_;
        last_ = estimateMs;
        if (a < 0 || b < 0 || c < 0 || std::max({a, b, c}) - std::min({a, b, c}) > kAgreeMs) return delayMs;
        const int effective = std::max(delayMs, kLibraryMinDelayMs);
        if (a >= effective - kCoveredBeforeMs && a <= effective + kCoveredAfterMs) return delayMs;
        return std::clamp(a - kLagPastDelayMs, 0, 500);
    }

private:
    int last_ = -1, beforeLast_ = -1;
};

// Whether the microphone hears the far end at all. With a headset, nothing
// of the far end reaches it, yet the canceller still takes whatever in the
// near voice looks like the far voice for echo, and cuts syllables of the
// near side whenever both talk at once. A microphone that stays near silent
// while the far end talks loud is not hearing it; one where an echo shows up
// again, with a lag three estimates in a row agree on, is.
class EchoCoupling {
public:
    // A far end this loud is heard by any microphone near its speaker.
    static constexpr double kFarTalking = 10 * EchoDelayEstimator::kMinLevel;
    // An echo weaker than this against the far end is none worth cancelling.
    static constexpr double kUnheardRatio = 30;
    // Windows in a row it takes to decide the far end is unheard.
    static constexpr int kUnheardWindows = 2;

    // After each estimate (-1: none) with the levels of its window.
    void update(int estimateMs, const EchoDelayEstimator::Levels& levels) {
        const int a = estimateMs, b = last_, c = beforeLast_;
        beforeLast_ = last_;
        last_ = estimateMs;
        if (a >= 0) {
            unheard_ = 0;
            if (b >= 0 && c >= 0 && std::max({a, b, c}) - std::min({a, b, c}) <= EchoDelayFollower::kAgreeMs) {
                heard_ = true;
            }
        } else if (levels.far >= kFarTalking && levels.near * kUnheardRatio <= levels.far) {
            if (++unheard_ >= kUnheardWindows) heard_ = false;
        } else {
            unheard_ = 0;
        }
    }

    bool heard() const { return heard_; }

private:
    bool heard_ = true;
    int unheard_ = 0;
    int last_ = -1, beforeLast_ = -1;
};

}  // namespace media
