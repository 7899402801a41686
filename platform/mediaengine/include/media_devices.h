#pragma once
// The machine's sound and video devices, as both the media engine and the
// peer-connection library list them: the two hand the same ids to their
// callers, so the listing lives here once. Any thread; each call opens and
// closes its own connections.
#include <string>
#include <vector>

namespace mediadevices {

struct Device {
    std::string id;
    std::string name;
};

// PulseAudio sources (monitors included) and sinks: id = the server's name,
// name = its description. Empty when no server answers within a few seconds.
std::vector<Device> pulseSources();
std::vector<Device> pulseSinks();

// /dev/video* nodes that can capture, in path order: id = path, name = the
// driver's card name (the path when that is empty).
std::vector<Device> videoCaptureDevices();

}  // namespace mediadevices
