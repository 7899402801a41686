#pragma once
// The volume control: unmutes the default microphone and speakers, sets
// their master volume and raises the microphone boost found in the capture
// device's topology. Runs on the caller's thread.
#include <memory>

#include "audio/endpoint.h"

namespace sonrex {

// The endpoint volume of one default device, reopened per step.
class EndpointVolume {
public:
    explicit EndpointVolume(audio::Flow flow) { Open(flow); }
    ~EndpointVolume() { Close(); }
    EndpointVolume(const EndpointVolume&) = delete;
    EndpointVolume& operator=(const EndpointVolume&) = delete;

    void Open(audio::Flow flow);
    void Close();
    void Reopen(audio::Flow flow);
    void Unmute();
    bool SetVolume(audio::Flow flow, int percent);

    float boostMinDb = 0, boostMaxDb = 0, boostStepDb = 0;
    std::unique_ptr<audio::Enumerator> enumerator;
    std::unique_ptr<audio::Endpoint> device;
    std::unique_ptr<audio::EndpointVolume> volume;
    std::unique_ptr<audio::VolumeLevel> boost;
};

// Percent clamped to 0..100, as a scalar.
float LevelOf(int percent);
// The topology walk from the device's first connector; a match stores the
// boost control and its range in `object`. True also when the walk ends at an
// unconnected software I/O connector, with no boost.
bool FindMicrophoneBoost(EndpointVolume* object, audio::Endpoint* device);
// Unmutes and sets the master volume through a path of its own.
bool SetEndpointVolume(float level, audio::Flow flow);
bool OpenSoundVolumeImpl(int percent);

}  // namespace sonrex
