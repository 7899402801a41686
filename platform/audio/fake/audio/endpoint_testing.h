#pragma once
// Tests only (suite_audio_fake): another backend in place of PulseAudio.
#include "audio/endpoint.h"

namespace audio {

// Installs a backend for the process (null: PulseAudio again). The caller
// keeps it alive while it is installed.
void SetBackendForTesting(Backend* backend);

}  // namespace audio
