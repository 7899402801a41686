/*
 * Turns device calls into parameter reads and writes, and JSON enumeration answers into device
 * lists. Each parameter helper opens its own ParameterSession and hands back the session's code
 * when that is not 0, without trying the operation. A manager made by create takes the
 * media-engine reference in its constructor and returns it in its destructor only if it was taken.
 * Enumeration fills a local vector first and then a collection, whose setDevice goes back to the
 * manager that made it, so the manager has to outlive such calls. The camera test is different: it
 * calls the engine directly.
 */
#include "device_managers.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>

#include "engine_parameter.h"
#include "json_wrapper.h"

namespace orvex::rtc {

namespace {

constexpr int kInvalidArgument = -2;
constexpr char kAddRefKey[] = "rtc.addref_media_engine";
constexpr char kDelRefKey[] = "rtc.delref_media_engine";

// Zero-fills the buffer and copies at most 127 bytes, so it is always
// terminated.
void copy_text(char out[kMaxDeviceIdLength], const std::string& text) {
    std::memset(out, 0, kMaxDeviceIdLength);
    // A 5-byte text leaves zeros after it; a 200-byte text keeps its first 127 bytes, and the last
    // byte of the buffer stays 0 from the fill above.
    std::memcpy(out, text.data(), std::min(text.size(), size_t(kMaxDeviceIdLength - 1)));
}

// Takes the media-engine reference; 0 when taken, else the read's code.
int add_ref_media_engine(IRtcEngine* engine) {
    ParameterSession parameter(engine);
    if (parameter.result() != 0) return parameter.result();
    // Starts non-zero, so a read that returns 0 without storing an answer does not count as a
    // taken reference.
    int result = 1;
    const int read = parameter->getInt(kAddRefKey, result);
    // Both codes must be 0: a read of 0 with an answer of 3 returns 3, and the manager then treats
    // the reference as not taken.
    return read != 0 ? read : result;
}

void del_ref_media_engine(IRtcEngine* engine) {
    ParameterSession parameter(engine);
    if (parameter.result() != 0) return;
    int ignored = 0;
    parameter->getInt(kDelRefKey, ignored);
}

int set_string(IRtcEngine* engine, const char* key, const char* value) {
    ParameterSession parameter(engine);
    return parameter.result() != 0 ? parameter.result() : parameter->setString(key, value);
}

int set_int(IRtcEngine* engine, const char* key, int value) {
    ParameterSession parameter(engine);
    return parameter.result() != 0 ? parameter.result() : parameter->setInt(key, value);
}

int set_true(IRtcEngine* engine, const char* key) {
    ParameterSession parameter(engine);
    return parameter.result() != 0 ? parameter.result() : parameter->setBool(key, true);
}

// The id is written only on success with a non-empty text.
int get_device_id(IRtcEngine* engine, const char* key, char id[kMaxDeviceIdLength]) {
    if (!id) return kInvalidArgument;
    ParameterSession parameter(engine);
    if (parameter.result() != 0) return parameter.result();
    IString* text = nullptr;
    const int result = parameter->getString(key, text);
    // The bytes are copied out before the release below, as c_str points into text. An empty
    // answer returns 0 with id untouched, so a caller that must notice it clears the buffer first.
    if (result == 0 && !text->empty()) copy_text(id, std::string(text->c_str(), text->length()));
    if (text) text->release();
    return result;
}

// The volume is written in every case: 0 when the read failed.
int get_volume(IRtcEngine* engine, const char* key, int* volume) {
    if (!volume) return kInvalidArgument;
    int value = 0;
    ParameterSession parameter(engine);
    const int result = parameter.result() != 0 ? parameter.result() : parameter->getInt(key, value);
    *volume = result == 0 ? value : 0;
    return result;
}

// Reads a device list; false when the read fails or the answer is empty.
bool read_device_list(IRtcEngine* engine, const char* key, std::vector<DeviceEntry>& devices) {
    ParameterSession parameter(engine);
    if (parameter.result() != 0) return false;
    IString* text = nullptr;
    const int result = parameter->getArray(key, text);
    // The answer is parsed only after a successful read, and parse_device_list copies the strings
    // into devices, so text can be released afterwards.
    const bool read = result == 0 && parse_device_list(text->c_str(), devices);
    if (text) text->release();
    return read;
}

// Both managers share these steps. The result goes out as an Interface pointer because a void
// pointer must be cast back to exactly the type it was made from.
template <class Manager, class Interface>
int create_manager(IRtcEngine* engine, void** out) {
    if (!out) return kInvalidArgument;
    int result = 1;
    Manager* manager = new Manager(engine, result);
    if (result != 0) {
        // release deletes the manager; ready_ is false here, so its destructor does not give back
        // a reference that was never taken.
        manager->release();
        return result;
    }
    *out = static_cast<Interface*>(manager);
    return 0;
}

}  // namespace

int add_device_entry(std::vector<DeviceEntry>& devices, int index, const char* name, const char* id) {
    if (index < 0 || !id || !*id) return kInvalidArgument;
    devices.push_back(DeviceEntry{index, name ? name : "", id});
    return 0;
}

bool parse_device_list(const char* text, std::vector<DeviceEntry>& devices) {
    const commons::cjson::JsonWrapper list(text);
    if (!list.isArray() || list.getArraySize() < 1) return false;
    int index = 0;
    // The index advances in the loop header, so skipped elements still count. The answer
    // [["x","id0","Mic"], 7, ["x","id2"]] yields two entries, with indexes 0 and 2, the second
    // with an empty name.
    for (const cJSON* entry = list.node()->child; entry; entry = entry->next, ++index) {
        if (!cJSON_IsArray(entry)) continue;
        // cJSON gives null for a missing item and cJSON_IsString accepts null, so a short element
        // arrives as a null id and add_device_entry refuses it.
        const cJSON* id = cJSON_GetArrayItem(entry, 1);
        const cJSON* name = cJSON_GetArrayItem(entry, 2);
        add_device_entry(devices, index, cJSON_IsString(name) ? name->valuestring : nullptr,
                         cJSON_IsString(id) ? id->valuestring : nullptr);
    }
    // True even when every element was skipped; enumeration then returns a collection with a count
    // of 0 rather than null.
    return true;
}

int copy_device_entry(const std::vector<DeviceEntry>& devices, int index, char name[kMaxDeviceIdLength],
                      char id[kMaxDeviceIdLength]) {
    // index is a position among the kept entries, not DeviceEntry::index: after a skipped element
    // the entry with index 2 can be at position 1. A refusal leaves both buffers untouched.
    if (index < 0 || static_cast<size_t>(index) >= devices.size() || !name || !id) return kInvalidArgument;
    copy_text(name, devices[index].name);
    copy_text(id, devices[index].id);
    return 0;
}

int AudioDeviceCollection::getDevice(int index, char deviceName[kMaxDeviceIdLength], char deviceId[kMaxDeviceIdLength]) {
    return copy_device_entry(devices_, index, deviceName, deviceId);
}

int AudioDeviceCollection::setDevice(const char* deviceId) {
    return playback_ ? manager_->setPlaybackDevice(deviceId) : manager_->setRecordingDevice(deviceId);
}

AudioDeviceManager::AudioDeviceManager(IRtcEngine* engine, int& result) : engine_(engine) {
    // A constructor cannot return a code, so it goes out by reference; ready_ remembers it for the
    // destructor.
    result = add_ref_media_engine(engine_);
    ready_ = result == 0;
}

AudioDeviceManager::~AudioDeviceManager() {
    if (ready_) del_ref_media_engine(engine_);
}

int AudioDeviceManager::create(IRtcEngine* engine, void** out) {
    return create_manager<AudioDeviceManager, IAudioDeviceManager>(engine, out);
}

IAudioDeviceCollection* AudioDeviceManager::enumerate(bool playback) {
    std::vector<DeviceEntry> devices;
    const char* key = playback ? "che.audio.enum_playback" : "che.audio.enum_recording";
    // Null stands for both a failed read and an empty answer. Otherwise the caller owns the
    // collection and ends it with release.
    if (!read_device_list(engine_, key, devices)) return nullptr;
    auto* collection = new AudioDeviceCollection(this, playback);
    for (const DeviceEntry& d : devices) collection->addDevice(d.index, d.name.c_str(), d.id.c_str());
    return collection;
}

int AudioDeviceManager::setPlaybackDevice(const char* deviceId) {
    return set_string(engine_, "che.audio.set_playback_device", deviceId);
}

int AudioDeviceManager::getPlaybackDevice(char deviceId[kMaxDeviceIdLength]) {
    return get_device_id(engine_, "che.audio.get_playback_device", deviceId);
}

int AudioDeviceManager::setPlaybackDeviceVolume(int volume) {
    return set_int(engine_, "che.audio.output.volume", volume);
}

int AudioDeviceManager::getPlaybackDeviceVolume(int* volume) {
    return get_volume(engine_, "che.audio.output.volume", volume);
}

int AudioDeviceManager::setRecordingDevice(const char* deviceId) {
    return set_string(engine_, "che.audio.set_recording_device", deviceId);
}

int AudioDeviceManager::getRecordingDevice(char deviceId[kMaxDeviceIdLength]) {
    return get_device_id(engine_, "che.audio.get_recording_device", deviceId);
}

int AudioDeviceManager::setRecordingDeviceVolume(int volume) {
    return set_int(engine_, "che.audio.input.volume", volume);
}

int AudioDeviceManager::getRecordingDeviceVolume(int* volume) {
    return get_volume(engine_, "che.audio.input.volume", volume);
}

int AudioDeviceManager::startPlaybackDeviceTest(const char* testAudioFilePath) {
    ParameterSession parameter(engine_);
    if (parameter.result() != 0) return parameter.result();
    IString* path = nullptr;
    // Any conversion failure becomes -2, whatever its own code was; the parameter is then not set.
    if (parameter->convertPath(testAudioFilePath, path) != 0) return kInvalidArgument;
    const int result = parameter->setString("che.audio.test.start_playback_device", path->c_str());
    path->release();
    return result;
}

int AudioDeviceManager::stopPlaybackDeviceTest() { return set_true(engine_, "che.audio.test.stop_playback_device"); }

int AudioDeviceManager::startRecordingDeviceTest(int indicationInterval) {
    return set_int(engine_, "che.audio.test.start_recording_device", indicationInterval);
}

int AudioDeviceManager::stopRecordingDeviceTest() { return set_true(engine_, "che.audio.test.stop_recording_device"); }

int VideoDeviceCollection::getDevice(int index, char deviceName[kMaxDeviceIdLength], char deviceId[kMaxDeviceIdLength]) {
    return copy_device_entry(devices_, index, deviceName, deviceId);
}

int VideoDeviceCollection::setDevice(const char* deviceId) { return manager_->setDevice(deviceId); }

VideoDeviceManager::VideoDeviceManager(IRtcEngine* engine, int& result) : engine_(engine) {
    result = add_ref_media_engine(engine_);
    ready_ = result == 0;
}

VideoDeviceManager::~VideoDeviceManager() {
    if (ready_) del_ref_media_engine(engine_);
}

int VideoDeviceManager::create(IRtcEngine* engine, void** out) {
    return create_manager<VideoDeviceManager, IVideoDeviceManager>(engine, out);
}

IVideoDeviceCollection* VideoDeviceManager::enumerateVideoDevices() {
    std::vector<DeviceEntry> devices;
    if (!read_device_list(engine_, "che.video.local.enum_camera", devices)) return nullptr;
    auto* collection = new VideoDeviceCollection(this);
    for (const DeviceEntry& d : devices) collection->addDevice(d.index, d.name.c_str(), d.id.c_str());
    return collection;
}

int VideoDeviceManager::setDevice(const char* deviceId) {
    return set_string(engine_, "che.video.local.camera_id", deviceId);
}

int VideoDeviceManager::getDevice(char deviceId[kMaxDeviceIdLength]) {
    // A failed read is not reported: the caller sees 0 and its buffer as it was.
    get_device_id(engine_, "che.video.local.get_camera_id", deviceId);
    return 0;
}

int VideoDeviceManager::startDeviceTest(void* hwnd) {
    // Only the preview's result counts; the two before it report through events.
    engine_->enableVideo();
    // The view is attached before startPreview so that the preview has somewhere to draw; the
    // canvas object itself lives only for this call.
    VideoCanvas canvas;
    canvas.view = hwnd;
    canvas.renderMode = 1;
    canvas.uid = 0;
    engine_->setupLocalVideo(canvas);
    return engine_->startPreview();
}

// Undoes only startPreview; the enabled video and the canvas stay as startDeviceTest left them.
int VideoDeviceManager::stopDeviceTest() { return engine_->stopPreview(); }

}  // namespace orvex::rtc
