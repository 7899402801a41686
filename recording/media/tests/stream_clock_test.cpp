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
