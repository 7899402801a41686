#pragma once
// The backend installed for the process, null for PulseAudio. Internal to the
// audio layer: tests install theirs through fake/audio/endpoint_testing.h.
#include <atomic>

#include "audio/endpoint.h"

namespace audio::detail {

extern std::atomic<Backend*> installedBackend;

}  // namespace audio::detail
