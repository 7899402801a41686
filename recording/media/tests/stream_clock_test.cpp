#include "stream_clock.h"
#include "interview_record.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

constexpr AVRational kVideo{1, 16384};  // the MP4 muxer's video time base for 1/8
constexpr AVRational kAudio{1, 44100};

TEST(StreamClock, ComparesAcrossTimeBasesAndPutsAFinishedStreamLast) {
    const int64_t finished = vidrex::kStreamFinished;
    struct Case {
        int64_t video;
        AVRational videoBase;
        int64_t audio;
        AVRational audioBase;
        int expected;
    } cases[] = {
        {16384, kVideo, 44100, kAudio, 0},      // one second each
        {16384, kVideo, 44099, kAudio, 1},      // video a sample ahead
        {2048, kVideo, 6144, kAudio, -1},       // 0.125 s against 0.139 s
        {finished, kVideo, 44100, kAudio, 1},   // would overflow when rescaled
        {finished, kAudio, 16384, kVideo, 1},   // either direction of the bases
        {16384, kVideo, finished, kAudio, -1},
        {finished, kVideo, finished, kAudio, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, vidrex::CompareClocks(c.video, c.videoBase, c.audio, c.audioBase))
            << c.video << " against " << c.audio;
    }
}

}  // namespace

namespace {

TEST(CaptureClock, MapsEachKindOfStampOntoTheRecordingsTimeLine) {
    const vidrex::RecordingOrigin origin{1'797'000'000'000'000, 300'000'000};
    const int64_t later = 2'000'000;  // the first stamp arrives 2 s after the start
    const int64_t wallNow = origin.wallClock + later;
    const int64_t monotonicNow = origin.monotonic + later;
    using vidrex::StampClock;
    struct Case {
        const char* what;
        StampClock kind;
        int64_t first;
        int64_t firstExpected;
        int64_t next;
        int64_t nextExpected;
    } cases[] = {
        {"wall clock, 0.3 s old", StampClock::kWallClock, wallNow - 300'000, 1'700'000, wallNow + 20'000'000,
         22'000'000},
        // What the input gathered while a slow start was opening it.
        {"wall clock, 12 s old", StampClock::kWallClock, origin.wallClock - 12'000'000, -12'000'000,
         origin.wallClock, 0},
        {"its own count from 0", StampClock::kOwnCount, 0, 0, 500'000, 500'000},
        {"its own count, later", StampClock::kOwnCount, 40'000'000, 0, 40'023'220, 23'220},
        {"unknown, near the wall clock", StampClock::kUnknown, wallNow - 300'000, 1'700'000, wallNow, 2'000'000},
        {"unknown, near the monotonic clock", StampClock::kUnknown, monotonicNow - 300'000, 1'700'000,
         monotonicNow + 20'000'000, 22'000'000},
    };
    for (const Case& c : cases) {
        vidrex::CaptureClock clock(origin, c.kind);
        EXPECT_EQ(c.firstExpected, clock.sinceOrigin(c.first, wallNow, monotonicNow)) << c.what;
        // The mapping stays whatever later stamps look like.
        EXPECT_EQ(c.nextExpected, clock.sinceOrigin(c.next, wallNow + 30'000'000, monotonicNow)) << c.what;
    }
}

TEST(CaptureClock, PutsAPictureOnTheNearestSlot) {
    const std::pair<int64_t, int64_t> cases[] = {
        {0, 0},       {62'499, 0},  {62'500, 1},   {124'999, 1},        {125'000, 1},
        {-1, 0},      {-62'500, 0}, {-62'501, -1}, {-200'000, -2},      {60'000'000, 480},
    };
    for (const auto& [since, slot] : cases) EXPECT_EQ(slot, vidrex::PictureSlot(since, 8)) << since;
}

// The grab was opened before the start and keeps its own schedule, an
// instant every 125 ms at 120 ms past each slot; asked late, it first catches
// up with a burst of pictures taken at once, and a busy machine wakes it
// after an instant, once by 70 ms, so that its picture looks 55 ms early for
// the next. The slots follow the schedule, not the burst nor the wake-ups:
// every on-time picture then lands on its slot's instant.
TEST(CaptureClock, LaysTheSlotsFromTheEarliestPicturesThatWaitedForTheirInstants) {
    const std::vector<std::pair<int64_t, bool>> burstThenSchedule = {
        {3'000, false},          {5'000, false},           {7'000, false},
        {245'000, true},         {370'000 + 14'000, true}, {495'000 + 70'000, true},
        {620'000 + 1'000, true}, {745'000, true},          {870'000 + 3'000, true}};
    vidrex::GrabPhase phase(8, 5, 30'000, 16);
    std::vector<int64_t> phases;
    for (const auto& [since, waited] : burstThenSchedule) phases.push_back(phase.observe(since, waited));
    EXPECT_EQ((std::vector<int64_t>{-1, -1, -1, -1, -1, -1, -1, 120'000, 120'000}), phases);
    for (int64_t instant : {120'000, 245'000, 60'120'000}) {
        EXPECT_EQ(instant - 120'000, vidrex::PictureSlot(instant - 120'000, 8) * 125'000) << instant;
    }

    // A grab that is always behind, or mostly, still gets a phase; a quick
    // burst of pictures taken at once does not set it however long.
    vidrex::GrabPhase behind(8, 5, 30'000, 3);
    EXPECT_EQ(-1, behind.observe(10'000, false));
    EXPECT_EQ(-1, behind.observe(150'000, false));
    EXPECT_EQ(-1, behind.observe(260'000, false));
    EXPECT_EQ(40'000, behind.observe(415'000, false));
    EXPECT_EQ(40'000, behind.observe(530'000, true));
    vidrex::GrabPhase mostly(8, 5, 30'000, 2);
    EXPECT_EQ(-1, mostly.observe(130'000, true));
    EXPECT_EQ(-1, mostly.observe(250'000, false));
    EXPECT_EQ(5'000, mostly.observe(380'000, false));
    vidrex::GrabPhase burst(8, 5, 30'000, 3);
    for (int64_t since = 1'000; since < 100'000; since += 4'000) EXPECT_EQ(-1, burst.observe(since, false));
    // A busy machine's few pictures still set it in time, and a recording
    // that ends first settles on what it saw.
    vidrex::GrabPhase slow(8, 5, 30'000, 8);
    EXPECT_EQ(-1, slow.observe(100'000, false));
    EXPECT_EQ(-1, slow.observe(600'000, false));
    EXPECT_EQ(100'000, slow.observe(1'100'000, false));
    vidrex::GrabPhase shortOne(8, 5, 30'000, 8);
    EXPECT_EQ(-1, shortOne.settle());
    EXPECT_EQ(-1, shortOne.observe(130'000, false));
    EXPECT_EQ(5'000, shortOne.settle());
}

TEST(CaptureClock, PlacesSamplesByCountCorrectedByTheLeastLateOfTheirCaptureTimes) {
    constexpr int64_t kTolerance = 441;  // 10 ms at 44100
    constexpr int64_t kWindow = 3072;
    struct Frame {
        int64_t captured;
        int64_t skip;
        int64_t silence;
        int64_t next;  // after the frame
    };
    struct Case {
        const char* what;
        std::vector<Frame> frames;  // 1024 samples each
    } cases[] = {
        {"first frame after the start: silence before it", {{300, 0, 300, 1324}}},
        {"first frame partly before the start", {{-300, 300, 0, 724}}},
        {"first frame wholly before the start, then one across it", {{-2000, 1024, 0, 0}, {-976, 976, 0, 48}}},
        // A read held up, the two after it at once, one in time, one late
        // again: their mean (1605) put the sound that much late.
        {"reads late by their delays keep the count",
         {{0, 0, 0, 1024}, {4024, 0, 0, 2048}, {4024, 0, 0, 3072}, {4024, 0, 0, 4096}, {4196, 0, 0, 5120},
          {7120, 0, 0, 6144}}},
        {"a hole becomes silence at the window's end",
         {{0, 0, 0, 1024}, {11024, 0, 0, 2048}, {12048, 0, 0, 3072}, {13072, 0, 0, 4096},
          {14096, 0, 10000, 15120}, {15120, 0, 0, 16144}}},
        {"a lag is left out of the frame at the window's end",
         {{20000, 0, 20000, 21024}, {20524, 0, 0, 22048}, {21548, 0, 0, 23072}, {22572, 0, 0, 24096},
          {23596, 500, 0, 24620}}},
        {"a clock running apart: followed once its least distance is beyond the tolerance",
         {{0, 0, 0, 1024}, {1224, 0, 0, 2048}, {2448, 0, 0, 3072}, {3672, 0, 0, 4096},
          {4896, 0, 0, 5120}, {6120, 0, 0, 6144}, {7344, 0, 0, 7168}, {8568, 0, 0, 8192},
          {9792, 0, 1000, 10216}}},
    };
    for (const Case& c : cases) {
        vidrex::SamplePlacer placer(kTolerance, kWindow);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Frame& f = c.frames[i];
            const vidrex::SamplePlacement p = placer.place(f.captured, 1024);
            EXPECT_EQ(f.skip, p.skip) << c.what << ", frame " << i;
            EXPECT_EQ(f.silence, p.silence) << c.what << ", frame " << i;
            EXPECT_EQ(f.next, placer.next()) << c.what << ", frame " << i;
        }
    }
}

}  // namespace

namespace {

// The device is read on while time 0 is learnt: frames of 1024 samples at
// 44100 stamped on the wall clock, the first captured before the start.
// Every sample kept must land where its capture time says, however long time
// 0 took: none before time 0, none late.
TEST(CaptureClock, PlacesSoundReadBeforeTimeZeroAtItsCaptureTimes) {
    constexpr int64_t kRate = 44100;
    constexpr int64_t kFrame = 1024;
    const vidrex::RecordingOrigin origin{1'797'000'000'000'000, 300'000'000};
    struct Case {
        const char* what;
        int64_t timeZeroKnownAfter;  // frames read before time 0 is known
        int64_t holdLimit;           // samples
        int64_t timeZero;            // samples after the origin
        int heldLeftOut;
    } cases[] = {
        {"time 0 known at once", 0, 441'000, 1764, 0},
        {"time 0 learnt over 1.5 s", 65, 441'000, 1764, 0},
        {"time 0 on a frame's first sample", 65, 441'000, 5 * kFrame - 5000, 0},
        {"learnt over 6 s, past a 1 s limit", 260, 44'100, 5000, 217},
    };
    for (const Case& c : cases) {
        vidrex::CaptureClock clock(origin, vidrex::StampClock::kWallClock);
        vidrex::SamplePlacer placer(441, 44'100);
        vidrex::HeldSound<int64_t> held(c.holdLimit);  // each frame's index
        int64_t timeZero = -1;
        int64_t firstPlaced = -1;  // capture time of the first sample on the line, since time 0
        int64_t kept = 0;
        auto place = [&](int64_t captured, int64_t samples) {
            const int64_t position = placer.next();
            const vidrex::SamplePlacement p = placer.place(captured, samples);
            if (samples - p.skip <= 0) return;
            // The first kept sample lands where it was captured.
            EXPECT_EQ(captured + p.skip, position + p.silence) << c.what << ", captured " << captured;
            EXPECT_GE(captured + p.skip, 0) << c.what;
            if (firstPlaced < 0) firstPlaced = captured + p.skip;
            kept += samples - p.skip;
        };
        for (int64_t i = 0; i < 400; ++i) {
            // Captured from 5000 samples before the start; read in bursts.
            const int64_t capturedSamples = i * kFrame - 5000;
            const int64_t stamp = origin.wallClock + capturedSamples * 1'000'000 / kRate;
            const int64_t captured = av_rescale(clock.sinceOrigin(stamp, origin.wallClock, 0), kRate, 1'000'000);
            if (timeZero < 0 && i >= c.timeZeroKnownAfter) {
                timeZero = c.timeZero;
                held.release(timeZero, [&](int64_t&, int64_t since, int64_t samples) { place(since, samples); });
            }
            if (timeZero >= 0) {
                place(captured - timeZero, kFrame);
            } else {
                held.keep(i, captured, kFrame);
            }
        }
        EXPECT_TRUE(held.empty()) << c.what;
        EXPECT_EQ(c.heldLeftOut, held.dropped()) << c.what;
        // No hole after the first kept sample but what the limit left out.
        const int64_t last = 399 * kFrame - 5000 + kFrame - c.timeZero;
        EXPECT_EQ(last, placer.next()) << c.what;
        EXPECT_EQ(firstPlaced, placer.next() - kept) << c.what;
        if (c.heldLeftOut == 0) {
            EXPECT_EQ(0, firstPlaced) << c.what;
        }
    }
}

}  // namespace

namespace {

// A device hands over what it gathered while the recording was being opened
// (1.8 s, 78 frames of 1024 samples) in one burst, each frame stamped as if
// just captured, then delivers in real time with stamps up to 300 samples
// late. Every frame must land at its true capture time, as the sound after
// it does: laid from the first stamp, all of it stayed 1.8 s late.
TEST(CaptureClock, SoundWhoseFirstFramesCarryLateTimesLandsAtItsCaptureTimes) {
    constexpr int64_t kFrame = 1024;
    constexpr int64_t kBurst = 78;
    constexpr int64_t kTolerance = 441;
    constexpr int64_t kWindow = 44'100;
    vidrex::SamplePlacer placer(kTolerance, kWindow);
    vidrex::HeldSound<int64_t> held(441'000);
    bool released = false;
    int64_t worst = 0;
    auto place = [&](int64_t index, int64_t captured) {
        const int64_t position = placer.next();
        const vidrex::SamplePlacement p = placer.place(captured, kFrame);
        if (p.skip >= kFrame) return;
        // Where the frame's first kept sample landed against when it was captured.
        const int64_t off = position + p.silence - (index * kFrame + p.skip);
        if (std::llabs(off) > std::llabs(worst)) worst = off;
    };
    for (int64_t i = 0; i < 300; ++i) {
        const int64_t stamp = i < kBurst ? kBurst * kFrame + 10 * i : i * kFrame + (i * 37) % 300;
        if (released) {
            place(i, stamp);
            continue;
        }
        held.keep(i, stamp, kFrame);
        if (held.spanned() >= kWindow) {
            held.release(0, [&](int64_t& index, int64_t captured, int64_t) { place(index, captured); });
            released = true;
        }
    }
    EXPECT_TRUE(released);
    EXPECT_LE(std::llabs(worst), kTolerance) << "samples off their capture time";
}

// The grab keeps one instant a slot and gives a picture for each, late ones
// at once when it catches up (times in microseconds after time 0; -1 marks a
// read that gave no picture). Each picture takes the slot after the last
// one's, never after its own capture's slot nor more than `catchUp` slots
// before it. The recorder's grab, behind on a busy machine, puts none before
// its capture's slot: a picture shows the desktop when it was taken, and a
// flash in it would play before its sound.
TEST(GrabSlots, GivesEachInstantsPictureItsOwnSlot) {
    constexpr int64_t kLost = -1;
    constexpr int kSecond = 8;
    constexpr int kRecorders = vidrex::kGrabCatchUpSlots;
    struct Case {
        const char* what;
        int catchUp;
        std::vector<int64_t> since;
        std::vector<int64_t> slots;  // -1: left out
    } cases[] = {
        {"on schedule, woken up to 100 ms late or 20 ms early",
         kSecond,
         {5'000, 225'000, 230'000, 375'000 - 20'000},
         {0, 1, 2, 3}},
        {"the catch-up for the instants before the start is left out",
         kSecond,
         {1'000, 2'000, 3'000, 4'000, 128'000, 251'000},
         {0, -1, -1, -1, 1, 2}},
        {"a stall: the pictures taken at once fill the instants it missed",
         kSecond,
         {0, 125'000, 760'000, 761'000, 762'000, 763'000, 764'000, 876'000},
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"a lost instant stays a gap",
         kSecond,
         {0, kLost, 251'000, 375'000},
         {0, 2, 3}},
        {"a grab two seconds behind is put one second behind",
         kSecond,
         {0, 2'500'000, 2'501'000, 2'502'000, 2'503'000, 2'504'000, 2'505'000, 2'506'000, 2'507'000,
          2'508'000, 2'509'000, 2'625'000},
         {0, 12, 13, 14, 15, 16, 17, 18, 19, 20, -1, 21}},
        {"the recorder's grab taking each picture 150 ms after its instant: the one missed stays a gap",
         kRecorders,
         {0, 275'000, 400'000, 525'000, 650'000},
         {0, 2, 3, 4, 5}},
        {"the recorder's grab after a stall: of the pictures then taken at once only the first is kept",
         kRecorders,
         {0, 125'000, 760'000, 761'000, 762'000, 876'000},
         {0, 1, 6, -1, -1, 7}},
    };
    for (const Case& c : cases) {
        vidrex::GrabSlots slots(8, 30'000, c.catchUp);
        std::vector<int64_t> given;
        for (int64_t since : c.since) {
            if (since == kLost) {
                slots.lost();
            } else {
                given.push_back(slots.take(since));
            }
        }
        EXPECT_EQ(c.slots, given) << c.what;
        // The slots without a picture, counted for the log.
        int64_t empty = slots.next();
        for (int64_t slot : given) empty -= slot >= 0;
        EXPECT_EQ(empty, slots.gaps()) << c.what;
    }
}

// Eight seconds of a grab on a busy machine: its thread is held off for up
// to 600 ms at a time and wakes up to 100 ms late, then catches up with the
// instants it missed. Every picture gets a slot of its own, so the
// recording keeps all 64 and lasts 8 s (taken by the nearest slot of their
// capture times, 24 of them went as repeats).
TEST(GrabSlots, ABusyMachinesGrabKeepsEveryPictureOverEightSeconds) {
    constexpr int64_t kSlot = 125'000;
    vidrex::GrabSlots slots(8, 30'000, 8);
    uint32_t random = 12345;
    auto next = [&random](int64_t below) {
        random = random * 1'103'515'245u + 12'345u;
        return static_cast<int64_t>((random >> 8) % static_cast<uint32_t>(below));
    };
    int64_t free = 0;  // when the grab's thread next runs
    std::vector<int64_t> given;
    for (int64_t instant = 0; instant < 64; ++instant) {
        const int64_t due = instant * kSlot;
        if (free <= due) free = due + next(100'000);  // waited: woken late
        if (next(6) == 0) free += next(600'000);      // held off
        given.push_back(slots.take(free));
        free += 1'000;  // the grab itself
    }
    for (int64_t i = 0; i < 64; ++i) EXPECT_EQ(i, given[static_cast<size_t>(i)]) << "picture " << i;
}

// A slow start on a busy machine: the grab catches up with 40 instants it
// missed, a picture every 20 ms, before it waits for its next instant again
// (its instants lie 100 ms into each slot). The hold of 16 pictures while
// the phase is learnt keeps pictures spread over the catch-up, so the video
// starts on the first slot, as the sound does, and no slot after it is empty.
TEST(GrabSlots, ACatchUpLongerThanTheHoldKeepsTheFirstSlots) {
    constexpr int64_t kSlot = 125'000;
    vidrex::GrabPhase phase(8, 5, 30'000, 8);
    vidrex::GrabSlots slots(8, 30'000, vidrex::kGrabCatchUpSlots);
    vidrex::HeldPictures<int> held(16);
    int leftOut = 0;
    std::vector<int64_t> given;
    auto take = [&](int, int64_t since, int64_t zero) {
        const int64_t slot = slots.take(since - zero);
        if (slot >= 0) given.push_back(slot);
    };
    int64_t zero = -1;
    for (int i = 0; i < 60; ++i) {
        const bool catchingUp = i < 40;
        const int64_t since = catchingUp ? 2'000 + i * 20'000 : (i - 40 + 6) * kSlot + 100'000;
        const int64_t known = phase.observe(since, !catchingUp);
        if (known < 0) {
            held.keep(i, since, [&](int&) { ++leftOut; });
            continue;
        }
        if (zero < 0) {
            zero = known;
            held.release([&](int& picture, int64_t heldSince) { take(picture, heldSince, zero); });
        }
        take(i, since, zero);
    }
    EXPECT_EQ(100'000, zero);
    EXPECT_GT(leftOut, 0) << "the hold was never full";
    ASSERT_FALSE(given.empty());
    EXPECT_EQ(0, given.front()) << "the first picture's slot";
    for (size_t i = 1; i < given.size(); ++i) EXPECT_EQ(given[i - 1] + 1, given[i]) << "picture " << i;
}

}  // namespace
