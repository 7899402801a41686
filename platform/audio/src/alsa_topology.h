#pragma once
// The capture device's topology for the microphone boost: connector 0 leads
// to the device's ALSA card, whose simple-mixer elements follow one another.
// A device with no card (a monitor, a virtual source) has an unconnected
// software I/O connector.
#include <memory>

#include "audio/endpoint.h"

namespace audio::alsa {

// `card` is the ALSA card number, or -1 for none.
std::unique_ptr<Topology> MakeTopology(int card);

}  // namespace audio::alsa
