#include "stream_clock.h"

#include <gtest/gtest.h>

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

TEST(CaptureClock, FindsTheClockOfAnInputFromItsFirstStamp) {
    const vidrex::RecordingOrigin origin{1'797'000'000'000'000, 300'000'000};
    const int64_t later = 2'000'000;  // the first stamp arrives 2 s after the start
    const int64_t wallNow = origin.wallClock + later;
    const int64_t monotonicNow = origin.monotonic + later;
    struct Case {
        const char* what;
        int64_t first;
        int64_t firstExpected;
        int64_t next;
        int64_t nextExpected;
    } cases[] = {
        {"wall clock, 0.3 s old", wallNow - 300'000, 1'700'000, wallNow + 20'000'000, 22'000'000},
        {"monotonic clock", monotonicNow - 300'000, 1'700'000, monotonicNow + 20'000'000, 22'000'000},
        {"from before the start", origin.wallClock - 50'000, -50'000, origin.wallClock, 0},
        {"its own count from 0", 0, 0, 500'000, 500'000},
        {"its own count, later", 40'000'000, 0, 40'023'220, 23'220},
    };
    for (const Case& c : cases) {
        vidrex::CaptureClock clock(origin);
        EXPECT_EQ(c.firstExpected, clock.sinceOrigin(c.first, wallNow, monotonicNow)) << c.what;
        // The clock stays chosen whatever later stamps look like.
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

TEST(CaptureClock, PlacesSamplesByCountUntilTheirCaptureTimeStraysTooFar) {
    struct Case {
        const char* what;
        int64_t next;
        int64_t captured;
        int64_t frame;
        int64_t tolerance;
        int64_t skip;
        int64_t silence;
    } cases[] = {
        {"on time", 4096, 4096, 1024, 1764, 0, 0},
        {"late within the tolerance", 4096, 5800, 1024, 1764, 0, 0},
        {"early within the tolerance", 4096, 2400, 1024, 1764, 0, 0},
        {"late beyond it: a hole of silence", 4096, 9000, 1024, 1764, 0, 4904},
        {"early beyond it: the overlap left out", 4096, 2000, 1024, 1764, 1024, 0},
        {"partly early", 4096, 3500, 1024, 0, 596, 0},
        {"first frame, after the start", 0, 300, 1024, 0, 0, 300},
        {"first frame, partly before the start", 0, -300, 1024, 0, 300, 0},
    };
    for (const Case& c : cases) {
        const vidrex::SamplePlacement p = vidrex::PlaceSamples(c.next, c.captured, c.frame, c.tolerance);
        EXPECT_EQ(c.skip, p.skip) << c.what;
        EXPECT_EQ(c.silence, p.silence) << c.what;
    }
}

}  // namespace
