/*
 * Stores the given pointer in the shared slot, null included.
 */
#include "audio/endpoint_testing.h"

#include "backend_slot.h"

namespace audio {

void SetBackendForTesting(Backend* backend) { detail::installedBackend.store(backend); }

}  // namespace audio
