#pragma once
// Tests only (compiled into the recorder's test program): the recorder's clock,
// its view of birth times, its count of seconds written and a stop timed to
// the mix.
#include <cstdint>
#include <functional>

#include "voice_recorder.h"

namespace sonrex {

// The clock of the silence rule (seconds since the epoch); empty: the system's.
void SetClockForTesting(std::function<int64_t()> now);
// The seconds the processing thread has written to the file since the start.
int64_t SecondsWrittenForTesting();
// The silence rule sees no birth time, as on a file system without one.
void HideBirthTimeForTesting(bool hidden);
// The stop is raised as the processing thread starts mixing a second, as if
// it arrived during the mix.
void StopAtMixForTesting(bool stop);

}  // namespace sonrex
