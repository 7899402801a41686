#pragma once
#include <cstdint>
#include <limits>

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

}  // namespace vidrex
