#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace vidrex {

// The clock of a stream that has nothing more to give while stopping: after
// every timestamp, so the other stream is taken until it is drained too.
constexpr int64_t kStreamFinished = std::numeric_limits<int64_t>::max();

// >0 when the video clock is ahead of the audio clock, <0 behind, 0 equal,
// each in its own time base. A finished clock compares after any other; the
// plain rescaling comparison would overflow on it and call it behind.
int CompareClocks(int64_t video, AVRational videoBase, int64_t audio, AVRational audioBase);

// The instant a recording starts, read on both clocks a capture device may
// stamp with (microseconds, av_gettime and av_gettime_relative).
struct RecordingOrigin {
    int64_t wallClock = 0;
    int64_t monotonic = 0;
};

// The clock an input stamps its packets with.
enum class StampClock {
    kWallClock,  // av_gettime: x11grab, PulseAudio, ALSA
    kOwnCount,   // counted from the input's own start: a filter graph
    kUnknown,    // wall clock or monotonic, whichever's present the first stamp is nearer
};

// Puts one input's capture times on the recording's time line: microseconds
// since the origin. An input that counts from its own start is taken to start
// with the recording. The first stamp may be old (what the input gathered
// while the recording was being opened), so a known input's clock is not
// guessed from it.
class CaptureClock {
public:
    CaptureClock(RecordingOrigin origin, StampClock kind) : origin_(origin), kind_(kind) {}

    // The first call fixes the mapping; `wallClockNow` and `monotonicNow`
    // are the present on both clocks, read for an input of unknown clock.
    int64_t sinceOrigin(int64_t stamp, int64_t wallClockNow, int64_t monotonicNow);

private:
    RecordingOrigin origin_;
    StampClock kind_;
    bool chosen_ = false;
    int64_t shift_ = 0;  // stamp + shift_ = microseconds since the origin
};

// The picture slot (1/8 s each) of a capture time since the origin, rounded
// to the nearest slot.
int64_t PictureSlot(int64_t sinceOrigin, int framesPerSecond);

// Where the desktop grab's pictures fall within a picture slot, learnt from
// the pictures themselves. The grab takes a picture at its scheduled instant
// when asked in time and at once when asked late, catching up with the
// instants it missed (as it does when the recording starts): only a picture
// that waited for its instant shows the schedule, and then late by the delay
// of its thread's wake-up, which is never early. So the phase is the earliest
// of the first `waitedNeeded` such pictures, leaving out any more than
// `spread` before their median: one woken later than half a slot looks early
// for the next instant. Slots laid from it take every later on-time picture
// within its wake-up delay; laid from a catch-up picture they would put each
// one up to half a slot off its time for the whole recording. A grab that
// never waits, being always behind, has no schedule to show: `patience`
// slots after its first picture the phase is what was seen by then. Time,
// not a count: a quick catch-up burst spans no time however long, while a
// busy machine gives few pictures, and the recording (sound included) waits
// for the phase.
class GrabPhase {
public:
    GrabPhase(int framesPerSecond, int waitedNeeded, int64_t spread, int patience)
        : slot_(1'000'000 / framesPerSecond), waitedNeeded_(waitedNeeded), spread_(spread), patience_(patience) {}

    // A picture taken `sinceOrigin` microseconds after the origin (>= 0);
    // `waited` when its grab waited for its instant. The phase in
    // microseconds below one slot once known, -1 before.
    int64_t observe(int64_t sinceOrigin, bool waited) {
        if (phase_ >= 0) return phase_;
        const int64_t phase = sinceOrigin % slot_;
        if (firstSeen_ < 0) firstSeen_ = sinceOrigin;
        if (waited) {
            if (waited_.empty()) first_ = phase;
            // Relative to the first, within half a slot either way.
            waited_.push_back((phase - first_ + slot_ + slot_ / 2) % slot_ - slot_ / 2);
            if (static_cast<int>(waited_.size()) >= waitedNeeded_) phase_ = learnt();
        }
        if (phase_ < 0 && sinceOrigin - firstSeen_ >= patience_ * slot_) phase_ = waited_.empty() ? phase : learnt();
        last_ = phase;
        return phase_;
    }

    // The phase from what was seen so far, for a recording that ends before
    // it is known; -1 when no picture came.
    int64_t settle() {
        if (phase_ < 0 && firstSeen_ >= 0) phase_ = waited_.empty() ? last_ : learnt();
        return phase_;
    }

private:
    int64_t learnt() const {
        std::vector<int64_t> sorted = waited_;
        std::sort(sorted.begin(), sorted.end());
        const int64_t median = sorted[sorted.size() / 2];
        const auto earliest = std::lower_bound(sorted.begin(), sorted.end(), median - spread_);
        return ((first_ + *earliest) % slot_ + slot_) % slot_;
    }

    int64_t slot_;
    int waitedNeeded_;
    int64_t spread_;
    int patience_;
    int64_t firstSeen_ = -1;
    int64_t last_ = 0;
    int64_t first_ = 0;
    std::vector<int64_t> waited_;  // relative to the first
    int64_t phase_ = -1;
};

// Gives each desktop picture its slot. The grab keeps a schedule of one
// instant a slot and gives one picture for each instant, in order: asked
// late, it takes the instants it missed at once, a picture each, all stamped
// within a few milliseconds. So a picture's slot is the one after the last
// picture's, and its capture time only bounds it: a picture is never put
// after the slot it was captured in (one taken before the next slot's instant
// is left out, as the grab's catch-up for the instants before the start is),
// nor more than `catchUp` slots before it (a grab that stays behind would
// otherwise drift ever later; past that a gap is left). An instant the grab
// lost (a read that gave no picture) stays a gap too.
class GrabSlots {
public:
    GrabSlots(int framesPerSecond, int64_t slack, int catchUp)
        : slot_(1'000'000 / framesPerSecond), slack_(slack), catchUp_(catchUp) {}

    // The slot of a picture captured `sinceZero` microseconds after time 0,
    // or -1 when it is left out.
    int64_t take(int64_t sinceZero) {
        const int64_t shifted = sinceZero + slack_;
        if (shifted < 0) return -1;
        const int64_t latest = shifted / slot_;
        if (latest < next_) return -1;
        if (next_ > 0 && latest - catchUp_ > next_) gaps_ += latest - catchUp_ - next_;
        next_ = std::max(next_, latest - catchUp_);
        return next_++;
    }
    // A read that gave no picture: its instant stays empty.
    void lost() {
        if (next_ > 0) {
            ++next_;
            ++gaps_;
        }
    }
    // The slot the next picture would take at the earliest.
    int64_t next() const { return next_; }
    // Slots left empty behind the first picture's.
    int64_t gaps() const { return gaps_; }

private:
    int64_t slot_;
    int64_t slack_;
    int64_t catchUp_;
    int64_t next_ = 0;
    int64_t gaps_ = 0;
};

// Pictures taken while the grab's phase is learnt, each with its time since
// the origin, bounded by the picture queue's size. A full hold leaves out the
// picture taken soonest after the one before it, never the first: the start's
// catch-up gives pictures a few milliseconds apart, of which a slot takes one
// at most. Leaving out the oldest instead lost the recording's first pictures
// whenever the catch-up outnumbered the hold (a slow start on a busy
// machine), and the video began most of a second after the sound.
template <typename Picture>
class HeldPictures {
public:
    explicit HeldPictures(size_t limit) : limit_(limit) {}

    // Keeps a picture; when the hold is full, the one left out (this one or
    // a kept one) goes to `leaveOut` first.
    template <typename LeaveOut>
    void keep(Picture picture, int64_t since, LeaveOut&& leaveOut) {
        if (limit_ == 0 || pictures_.empty() || pictures_.size() < limit_) {
            pictures_.push_back({std::move(picture), since});
            return;
        }
        // The new one is the most crowded unless a kept one is nearer its predecessor.
        size_t crowded = pictures_.size();
        int64_t nearest = since - pictures_.back().since;
        for (size_t i = 1; i < pictures_.size(); ++i) {
            const int64_t gap = pictures_[i].since - pictures_[i - 1].since;
            if (gap < nearest) {
                nearest = gap;
                crowded = i;
            }
        }
        if (crowded == pictures_.size()) {
            leaveOut(picture);
            return;
        }
        leaveOut(pictures_[crowded].picture);
        pictures_.erase(pictures_.begin() + static_cast<std::ptrdiff_t>(crowded));
        pictures_.push_back({std::move(picture), since});
    }

    // Hands every kept picture to `take(picture, since)`, oldest first, and
    // forgets them.
    template <typename Take>
    void release(Take&& take) {
        for (Held& held : pictures_) take(held.picture, held.since);
        pictures_.clear();
    }

    bool empty() const { return pictures_.empty(); }

private:
    struct Held {
        Picture picture;
        int64_t since;
    };
    size_t limit_;
    std::deque<Held> pictures_;
};

// Where each capture frame's samples go on the sound's time line. The first
// frame goes where its capture time says; after it the count of samples is
// the position, corrected once per window by the least of the capture times'
// distances from it when that is beyond the tolerance: a lead becomes
// silence, a lag is left out of the next frame. A capture time is never
// early, only late by however long its frame waited to be read, which a busy
// machine lengthens: the least late frame of a window tells the position, and
// the others move nothing (their mean put the sound as late as the reads were
// on average). A device clock that runs apart from the system's, or sound the
// device lost or repeated, moves every frame and is followed.
struct SamplePlacement {
    int64_t skip = 0;     // samples at the frame's head to leave out
    int64_t silence = 0;  // samples of silence to put before the frame
};

class SamplePlacer {
public:
    // Both in samples.
    SamplePlacer(int64_t tolerance, int64_t window) : tolerance_(tolerance), window_(window) {}

    // Places the next frame, captured at `captured`, `samples` long.
    SamplePlacement place(int64_t captured, int64_t samples);
    // The position after the last placed sample.
    int64_t next() const { return next_; }

private:
    int64_t tolerance_;
    int64_t window_;
    int64_t next_ = 0;
    bool started_ = false;
    int64_t windowStart_ = 0;  // capture position of the window's first frame
    int64_t windowLeast_ = 0;  // the window's least distance
    int64_t windowFrames_ = 0;
};

// Sound read while the file's time 0 is not yet known (the desktop grab's
// schedule being learnt) and until the frames span a placement window: each
// capture frame kept with its capture time, so the device is read on and
// nothing waits in it to be stamped late. Once released, the frames go to
// their places in capture order; what lies before time 0 is then left out by
// the placing. The kept frames are one run of sound, so each one's capture
// time less the samples before it tells where the run began, too late by the
// frame's stamping delay but never early: the run is laid from the earliest
// of these. A device's first reads hand over what it gathered while the
// recording was being opened, stamped as if just captured (seconds late on a
// busy machine); laid from its own first stamp the whole sound stayed that
// late. Bounded: past `limit` samples the oldest frames go. `Frame` is what
// holds the samples.
template <typename Frame>
class HeldSound {
public:
    explicit HeldSound(int64_t limit) : limit_(limit) {}

    // A frame of `samples` captured `captured` samples after the origin.
    void keep(Frame frame, int64_t captured, int64_t samples) {
        frames_.push_back({std::move(frame), captured, samples});
        samples_ += samples;
        while (samples_ > limit_ && frames_.size() > 1) {
            samples_ -= frames_.front().samples;
            frames_.pop_front();
            ++dropped_;
        }
    }

    // Hands every kept frame to `place(frame, captured since time 0,
    // samples)`, oldest first, and forgets them. `timeZero` in samples since
    // the origin.
    template <typename Place>
    void release(int64_t timeZero, Place&& place) {
        int64_t start = std::numeric_limits<int64_t>::max();
        int64_t before = 0;
        for (const Held& held : frames_) {
            start = std::min(start, held.captured - before);
            before += held.samples;
        }
        before = 0;
        for (Held& held : frames_) {
            place(held.frame, start + before - timeZero, held.samples);
            before += held.samples;
        }
        frames_.clear();
        samples_ = 0;
    }

    bool empty() const { return frames_.empty(); }
    int64_t samples() const { return samples_; }
    // From the first kept frame's capture time to the last one's: a burst of
    // gathered sound, stamped at once, spans next to nothing.
    int64_t spanned() const { return frames_.empty() ? 0 : frames_.back().captured - frames_.front().captured; }
    // Frames the limit made go.
    int dropped() const { return dropped_; }

private:
    struct Held {
        Frame frame;
        int64_t captured;
        int64_t samples;
    };
    int64_t limit_;
    std::deque<Held> frames_;
    int64_t samples_ = 0;
    int dropped_ = 0;
};

}  // namespace vidrex
