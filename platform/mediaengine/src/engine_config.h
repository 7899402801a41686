#pragma once
// What the engine's devices and playout are: from the machine, or from the
// JSON file named by ORVEX_ENGINE_CONFIG, which replaces the machine's lists
// and lets tests set tones, the playout target and failures.
#include <string>
#include <vector>

namespace orvex::engine {

constexpr double kDefaultToneHz = 440.0;

struct EngineDevice {
    std::string id;
    std::string name;
    double toneHz = kDefaultToneHz;  // what capture on this device produces; 0 is silence
    // Cameras of the device file: a GStreamer source element standing in for
    // the camera in front of the real capture chain; empty: the test pattern.
    // Microphones of the device file: a PulseAudio source captured as this
    // microphone; empty: the tone.
    std::string source;
    // The device file's devices are the tests' doubles: a tone, never a real
    // device's sound, unless a microphone names its source. The machine's are
    // captured.
    bool synthetic = false;
    // What the capture opens: the source a file's microphone names, else the id.
    const std::string& captured() const { return source.empty() ? id : source; }
};

struct EngineConfig {
    // The devices are the device file's doubles: capture is synthetic.
    bool fromFile = false;
    std::vector<EngineDevice> microphones;
    std::vector<EngineDevice> speakers;
    std::vector<EngineDevice> cameras;
    std::string recordingDevice;  // default selections, empty: the first listed
    std::string playbackDevice;
    std::string camera;
    // "pulse", "file:<folder>" (one raw 48 kHz mono PCM16 file per engine) or "null".
    std::string playout = "pulse";
    bool failInit = false;
    bool failStartCall = false;
    // What start capture and the start of a render answer instead of
    // starting (for example -1501, camera access refused); 0 starts them.
    int startCaptureResult = 0;
    int renderResult = 0;
};

// The file's format:
// {"microphones": [{"id", "name", "tone_hz", "source"}], "speakers": [{"id", "name"}],
//  "cameras": [{"id", "name", "source"}], "recording_device", "playback_device",
//  "camera", "playout", "fail": {"init": bool, "start_call": bool,
//  "start_capture": int, "render": int}}
// A missing, unreadable or malformed file gives the defaults (empty lists,
// "pulse") and one trace line.
EngineConfig parseEngineConfig(const std::string& text, const std::string& source);
EngineConfig readEngineConfigFile(const std::string& path);

// ORVEX_ENGINE_CONFIG's file when set, else the machine's PulseAudio sources
// and sinks and V4L2 cameras.
EngineConfig loadEngineConfig();

}  // namespace orvex::engine
