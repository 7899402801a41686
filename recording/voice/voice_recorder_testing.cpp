/*
 * Writes and reads the recorder's process-wide seams directly; the clock is a std::function, so it
 * is swapped under its mutex, while the other seams are atomics.
 */
#include "voice_recorder_testing.h"

namespace sonrex {

void SetClockForTesting(std::function<int64_t()> now) {
    detail::RecorderSeams& seams = detail::recorderSeams();
    std::lock_guard<std::mutex> lock(seams.clockMutex);
    seams.clock = std::move(now);
}

int64_t SecondsWrittenForTesting() { return detail::recorderSeams().secondsWritten; }

void HideBirthTimeForTesting(bool hidden) { detail::recorderSeams().hideBirthTime = hidden; }

void StopAtMixForTesting(bool stop) { detail::recorderSeams().stopAtMix = stop; }

}  // namespace sonrex
