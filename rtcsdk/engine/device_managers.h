#pragma once
// The audio and video device managers. They own no device code: every
// operation is one "che." parameter set or read through a fresh parameter
// interface of the engine, answered by the media engine. A manager holds a
// media-engine reference ("rtc.addref_media_engine") for its life when it
// could take one. Collections are snapshots of one enumeration answer.
//
// Application threads; no locks (a collection is written only while built).
#include <string>
#include <vector>

#include "rtc_device_manager.h"
#include "rtc_engine.h"

namespace orvex::rtc {

struct DeviceEntry {
    int index = 0;     // position in the enumeration answer
    std::string name;  // may be empty
    std::string id;    // never empty
};

// Appends an entry; -2 (nothing appended) for a negative index or a null or
// empty id. A null name is stored empty.
int add_device_entry(std::vector<DeviceEntry>& devices, int index, const char* name, const char* id);
// Reads an enumeration answer: an array whose elements are arrays of
// [anything, id, name]; other elements and entries without an id are
// skipped, an element's position is its index. False when the text does not
// parse or is not an array of at least one element.
bool parse_device_list(const char* text, std::vector<DeviceEntry>& devices);
// Copies at most 127 bytes of each text, zero-filling the rest of both
// buffers; -2 for an index out of range.
int copy_device_entry(const std::vector<DeviceEntry>& devices, int index, char name[kMaxDeviceIdLength],
                      char id[kMaxDeviceIdLength]);

class AudioDeviceManager;
class VideoDeviceManager;

class AudioDeviceCollection final : public IAudioDeviceCollection {
public:
    AudioDeviceCollection(AudioDeviceManager* manager, bool playback) : manager_(manager), playback_(playback) {}

    int getCount() override { return static_cast<int>(devices_.size()); }
    int getDevice(int index, char deviceName[kMaxDeviceIdLength], char deviceId[kMaxDeviceIdLength]) override;
    int setDevice(const char* deviceId) override;
    void release() override { delete this; }

    int addDevice(int index, const char* name, const char* id) { return add_device_entry(devices_, index, name, id); }
    const std::vector<DeviceEntry>& devices() const { return devices_; }

private:
    ~AudioDeviceCollection() = default;

    AudioDeviceManager* manager_;  // not owned
    bool playback_;
    std::vector<DeviceEntry> devices_;
};

class AudioDeviceManager final : public IAudioDeviceManager {
public:
    // `result` is 0 when the media-engine reference was taken, else the
    // read's code.
    AudioDeviceManager(IRtcEngine* engine, int& result);
    // The engine's queryInterface id 1: a new manager through `out`, or the
    // construction's code with the manager deleted and nothing stored.
    static int create(IRtcEngine* engine, void** out);

    IAudioDeviceCollection* enumeratePlaybackDevices() override { return enumerate(true); }
    IAudioDeviceCollection* enumerateRecordingDevices() override { return enumerate(false); }
    int setPlaybackDevice(const char* deviceId) override;
    int getPlaybackDevice(char deviceId[kMaxDeviceIdLength]) override;
    int setPlaybackDeviceVolume(int volume) override;
    int getPlaybackDeviceVolume(int* volume) override;
    int setRecordingDevice(const char* deviceId) override;
    int getRecordingDevice(char deviceId[kMaxDeviceIdLength]) override;
    int setRecordingDeviceVolume(int volume) override;
    int getRecordingDeviceVolume(int* volume) override;
    int startPlaybackDeviceTest(const char* testAudioFilePath) override;
    int stopPlaybackDeviceTest() override;
    int startRecordingDeviceTest(int indicationInterval) override;
    int stopRecordingDeviceTest() override;
    void release() override { delete this; }

private:
    ~AudioDeviceManager();
    IAudioDeviceCollection* enumerate(bool playback);

    IRtcEngine* engine_;  // not owned
    bool ready_ = false;
};

class VideoDeviceCollection final : public IVideoDeviceCollection {
public:
    explicit VideoDeviceCollection(VideoDeviceManager* manager) : manager_(manager) {}

    int getCount() override { return static_cast<int>(devices_.size()); }
    int getDevice(int index, char deviceName[kMaxDeviceIdLength], char deviceId[kMaxDeviceIdLength]) override;
    int setDevice(const char* deviceId) override;
    void release() override { delete this; }

    int addDevice(int index, const char* name, const char* id) { return add_device_entry(devices_, index, name, id); }
    const std::vector<DeviceEntry>& devices() const { return devices_; }

private:
    ~VideoDeviceCollection() = default;

    VideoDeviceManager* manager_;  // not owned
    std::vector<DeviceEntry> devices_;
};

class VideoDeviceManager final : public IVideoDeviceManager {
public:
    VideoDeviceManager(IRtcEngine* engine, int& result);
    // The engine's queryInterface id 2, as AudioDeviceManager::create.
    static int create(IRtcEngine* engine, void** out);

    IVideoDeviceCollection* enumerateVideoDevices() override;
    int setDevice(const char* deviceId) override;
    int getDevice(char deviceId[kMaxDeviceIdLength]) override;
    int startDeviceTest(void* hwnd) override;
    int stopDeviceTest() override;
    void release() override { delete this; }

private:
    ~VideoDeviceManager();

    IRtcEngine* engine_;  // not owned
    bool ready_ = false;
};

}  // namespace orvex::rtc
