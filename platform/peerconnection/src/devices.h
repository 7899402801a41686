#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pa_context;
struct pa_mainloop;
struct pa_stream;

namespace tandema {

struct DeviceInfo {
    std::string name;
    std::string id;
};

// What the device functions list. From the JSON file named by
// TANDEMA_DEVICES when set, otherwise from the machine.
struct DeviceSet {
    std::vector<DeviceInfo> cameras;
    std::vector<DeviceInfo> microphones;
    // Source names usable as the media recorder's "pulse" input.
    std::vector<DeviceInfo> recorderMicrophones;
    std::string activeCamera;
    std::string activeMicrophone;
    std::vector<int> levels;  // record-test levels, file only
    bool fromFile = false;
};

DeviceSet loadDevices();

// Reads the device file: {"cameras": [{"name", "id"}], "microphones": [...],
// "active_camera", "active_microphone", "levels": [0-100, ...]}. A file that
// cannot be read or parsed gives an empty set and one line on stderr.
DeviceSet parseDeviceFile(const std::string& path);
// The same for the file's content; `source` names it in the log line.
DeviceSet parseDeviceText(const std::string& content, const std::string& source);

// Copies text into a zeroed field of `width` bytes, cut to width - 1 bytes at
// a UTF-8 character boundary.
void copyText(char* field, size_t width, const std::string& text);

// Reads 100 ms blocks from a PulseAudio source and returns the block's peak
// as 0-100, or -1 when the source failed. Runs its own plain main loop (no
// thread inside the PulseAudio client): used by one thread at a time.
class PulseLevelReader {
public:
    explicit PulseLevelReader(const std::string& source);
    ~PulseLevelReader();
    PulseLevelReader(const PulseLevelReader&) = delete;
    PulseLevelReader& operator=(const PulseLevelReader&) = delete;
    bool ok() const { return stream_ != nullptr; }
    int readBlockLevel();

private:
    bool iterate();

    ::pa_mainloop* loop_ = nullptr;
    ::pa_context* context_ = nullptr;
    ::pa_stream* stream_ = nullptr;
    std::vector<int16_t> pending_;
};

}  // namespace tandema
