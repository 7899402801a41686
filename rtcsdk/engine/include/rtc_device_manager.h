#pragma once
// The sound and camera devices as the application sees them (queryInterface
// ids 1 and 2). Names and ids cross in caller buffers of
// kMaxDeviceIdLength bytes. The order of the virtual operations is the
// contract with the application. Collections are released before their
// manager, managers before the engine.
namespace orvex::rtc {

constexpr int kMaxDeviceIdLength = 128;

class IAudioDeviceCollection {
public:
    virtual int getCount() = 0;
    virtual int getDevice(int index, char deviceName[kMaxDeviceIdLength], char deviceId[kMaxDeviceIdLength]) = 0;
    virtual int setDevice(const char* deviceId) = 0;
    virtual void release() = 0;

protected:
    ~IAudioDeviceCollection() = default;
};

class IAudioDeviceManager {
public:
    // Null when the list cannot be read or is empty.
    virtual IAudioDeviceCollection* enumeratePlaybackDevices() = 0;
    virtual IAudioDeviceCollection* enumerateRecordingDevices() = 0;
    virtual int setPlaybackDevice(const char* deviceId) = 0;
    virtual int getPlaybackDevice(char deviceId[kMaxDeviceIdLength]) = 0;
    virtual int setPlaybackDeviceVolume(int volume) = 0;
    // The volume is written also on failure (0).
    virtual int getPlaybackDeviceVolume(int* volume) = 0;
    virtual int setRecordingDevice(const char* deviceId) = 0;
    virtual int getRecordingDevice(char deviceId[kMaxDeviceIdLength]) = 0;
    virtual int setRecordingDeviceVolume(int volume) = 0;
    virtual int getRecordingDeviceVolume(int* volume) = 0;
    virtual int startPlaybackDeviceTest(const char* testAudioFilePath) = 0;
    virtual int stopPlaybackDeviceTest() = 0;
    virtual int startRecordingDeviceTest(int indicationInterval) = 0;
    virtual int stopRecordingDeviceTest() = 0;
    virtual void release() = 0;

protected:
    ~IAudioDeviceManager() = default;
};

class IVideoDeviceCollection {
public:
    virtual int getCount() = 0;
    virtual int getDevice(int index, char deviceName[kMaxDeviceIdLength], char deviceId[kMaxDeviceIdLength]) = 0;
    virtual int setDevice(const char* deviceId) = 0;
    virtual void release() = 0;

protected:
    ~IVideoDeviceCollection() = default;
};

class IVideoDeviceManager {
public:
    virtual IVideoDeviceCollection* enumerateVideoDevices() = 0;
    virtual int setDevice(const char* deviceId) = 0;
    // Always 0; the buffer is written only when a camera id was read.
    virtual int getDevice(char deviceId[kMaxDeviceIdLength]) = 0;
    // Enables video, shows the local view in the window and starts the
    // preview; the preview's result.
    virtual int startDeviceTest(void* hwnd) = 0;
    virtual int stopDeviceTest() = 0;
    virtual void release() = 0;

protected:
    ~IVideoDeviceManager() = default;
};

}  // namespace orvex::rtc
