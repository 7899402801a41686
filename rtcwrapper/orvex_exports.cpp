// The Orvex_ functions the client calls: thin over COrvexObject. No C++
// exception leaves them: what could throw allocates with nothrow or malloc.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "event_handler.h"
#include "lm_orvex_sdk.h"
#include "orvex_object.h"
#include "wrapper_log.h"

using lmorvex::COrvexObject;
using lmorvex::WrapperLog;

namespace {

// The header promises hosts 2325 events at about this spacing, so the two must change together.
constexpr int kMicTestIntervalMs = 300;
constexpr int kVideoRenderMode = 2;
// Must not exceed 128, the size of each text field in tDeviceInfo: HandOutList bounds its copies
// by this constant alone.
constexpr size_t kDeviceTextBytes = orvex::rtc::kMaxDeviceIdLength;
// A list block's size is a 32-bit count of bytes; nothing needs more.
constexpr uint64_t kMaxListBytes = UINT32_MAX;

// Copies a collection into a new block for the caller. The collection is
// released here whatever happens.
template <class Collection>
int HandOutList(Collection* collection, tDeviceInfo** list, const char* allocatedLog) {
    // The count is read once and sizes both the block and the loop. On each early return *list
    // stays as it was, so a caller may use it only after a result above 0.
    const int count = collection->getCount();
    // Testing for zero or less comes first, so the cast to an unsigned type never sees a negative
    // count. At 256 bytes an entry the largest count let through is 16777215 (4294967040 bytes);
    // one more makes 4294967296, above UINT32_MAX, and is answered as nothing to list.
    if (count <= 0 || static_cast<uint64_t>(count) * sizeof(tDeviceInfo) > kMaxListBytes) {
        collection->release();
        return 0;
    }
    // It has to come from the malloc family because the caller ends it with free. The zero fill
    // matters too: the copies below bring no terminator of their own.
    auto* block = static_cast<tDeviceInfo*>(std::calloc(static_cast<size_t>(count), sizeof(tDeviceInfo)));
    if (block == nullptr) {
        collection->release();
        return 0;
    }
    if (allocatedLog != nullptr) WrapperLog("%s", allocatedLog);
    for (int i = 0; i < count; ++i) {
        // Both buffers start zeroed for every device, so a device the collection writes nothing
        // for becomes an entry with two empty texts, not a repeat of the one before. It still
        // counts, and the indexes stay in step with the collection's.
        char name[kDeviceTextBytes] = {};
        char id[kDeviceTextBytes] = {};
        collection->getDevice(i, name, id);
        // Forces an end on a text that fills its whole buffer, which keeps the strlen calls below
        // inside the buffers and leaves at least one zero byte in the entry.
        name[sizeof name - 1] = '\0';
        id[sizeof id - 1] = '\0';
        // Only the characters are copied. A five-character id fills bytes 0 to 4 of the field, and
        // byte 5 onwards keeps the zeros from calloc, which end the text.
        std::memcpy(block[i].id, id, std::strlen(id));
        std::memcpy(block[i].name, name, std::strlen(name));
    }
    collection->release();
    *list = block;
    return count;
}

// Gives null when there is no sound device manager, which each caller checks. Callers hold
// COrvexObject::Mutex() for as long as they use the pointer, and they do not release it: it is
// borrowed from COrvexObject.
orvex::rtc::IAudioDeviceManager* AudioManager() {
    // Called for its effect only, before the manager is asked for; a missing engine shows up as a
    // null manager, not here.
    COrvexObject::GetEngine();
    return COrvexObject::GetAudioManger().manager;
}

// The camera side of AudioManager, under the same rules of locking and borrowing, but without the
// GetEngine call first.
orvex::rtc::IVideoDeviceManager* VideoManager() { return COrvexObject::GetVdieoManger().manager; }

}  // namespace

extern "C" {

int Orvex_Init(OrvexEventCallback callback) {
    // Orvex_Uninit and the device functions take the same mutex, so none of them sees an engine or
    // a manager half made or half released.
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    if (COrvexObject::GetOrvexObject() == nullptr) {
        WrapperLog(" COrvexObject::GetOrvexObject null \n");
        return -1;
    }
    orvex::rtc::IRtcEngine* engine = COrvexObject::GetEngine();
    if (engine == nullptr) {
        WrapperLog(" COrvexObject::GetEngine null \n");
        return -1;
    }
    engine->enableVideo();
    // Stored last, so an Init that fails leaves an earlier callback in place, while a repeated one
    // that succeeds replaces it. The result of enableVideo is not looked at: 0 tells only that
    // there is an engine.
    lmorvex::COXEngineEventHandler::Instance().SetCallback(callback);
    return 0;
}

int Orvex_Uninit() {
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    WrapperLog(" COrvexObject::CloseOrvexObject() \n");
    // The mutex stays held through the whole release, so a device call on another thread either
    // finishes before it or starts after it.
    COrvexObject::CloseOrvexObject();
    return 0;
}

// This function and the view and mute functions below do not take COrvexObject::Mutex().
// NodeOrvexEventProc calls the view functions on the engine's notification thread, and releasing
// the engine joins that thread while Orvex_Uninit holds the mutex; waiting for the mutex there
// would leave both threads stuck.
int Orvex_EnterRoom(const char* channel, unsigned int uid) {
    COrvexObject* object = COrvexObject::Current();
    if (object == nullptr) return -1;
    WrapperLog(" Orvex_EnterRoom COrvexObject not null joinch  \n");
    return object->JoinChannel(channel, uid);
}

int Orvex_LeaveRoom() {
    COrvexObject* object = COrvexObject::Current();
    if (object == nullptr) return -1;
    WrapperLog(" Orvex_LeaveRoom COrvexObject not null leavech  \n");
    return object->LeaveChannel();
}

int Orvex_EnableVideo(int enable) {
    orvex::rtc::IRtcEngine* engine = COrvexObject::Engine();
    // The object and the engine are checked apart, since there can be an object without an engine.
    if (COrvexObject::Current() == nullptr || engine == nullptr) return -1;
    return enable ? engine->enableVideo() : engine->disableVideo();
}

// The self-windowed functions pass an HWND as view, from the event procedure once 2031 has come.
// The canvas lives on the stack and only for the length of the call.
int Orvex_SetupLocalVideo(void* view) {
    if (COrvexObject::Current() == nullptr) return -1;
    WrapperLog(" Orvex_SetupLocalVideo COrvexObject not null setuplocal  \n");
    orvex::rtc::IRtcEngine* engine = COrvexObject::Engine();
    if (engine == nullptr) return -1;
    orvex::rtc::VideoCanvas canvas;
    canvas.view = view;
    canvas.renderMode = kVideoRenderMode;
    // No peer is named for the own camera; Orvex_SetupRemoteVideo puts the peer's uid here
    // instead.
    canvas.uid = 0;
    const int result = engine->setupLocalVideo(canvas);
    WrapperLog(" m_lpOrvexEngine->setupLocalVideo = %d\n", result);
    return result;
}

int Orvex_SetupRemoteVideo(void* view, unsigned int uid) {
    if (COrvexObject::Current() == nullptr) return -1;
    WrapperLog(" Orvex_SetupRemoteVideo COrvexObject not null setupremote  \n");
    orvex::rtc::IRtcEngine* engine = COrvexObject::Engine();
    if (engine == nullptr) return -1;
    orvex::rtc::VideoCanvas canvas;
    canvas.view = view;
    canvas.renderMode = kVideoRenderMode;
    canvas.uid = uid;
    const int result = engine->setupRemoteVideo(canvas);
    WrapperLog(" m_lpOrvexEngine->setupRemoteVideo = %d\n", result);
    return result;
}

int Orvex_MuteLocalVideo(int mute) {
    COrvexObject* object = COrvexObject::Current();
    if (object == nullptr || COrvexObject::Engine() == nullptr) return -1;
    // Any non-zero value mutes, so 1 and -1 both become true; the same holds for the three
    // functions below.
    return object->MuteLocalVideo(mute != 0);
}

int Orvex_MuteLocalAudio(int mute) {
    COrvexObject* object = COrvexObject::Current();
    if (object == nullptr || COrvexObject::Engine() == nullptr) return -1;
    return object->MuteLocalAudio(mute != 0);
}

int Orvex_MuteRemoteVideo(unsigned int uid, int mute) {
    COrvexObject* object = COrvexObject::Current();
    if (object == nullptr || COrvexObject::Engine() == nullptr) return -1;
    return object->MuteRemoteVideo(uid, mute != 0);
}

int Orvex_MuteRemoteAudio(unsigned int uid, int mute) {
    COrvexObject* object = COrvexObject::Current();
    if (object == nullptr || COrvexObject::Engine() == nullptr) return -1;
    return object->MuteRemoteAudio(uid, mute != 0);
}

int Orvex_GetCamList(tDeviceInfo** list) {
    // Answered before anything is locked or logged, and with the same 0 as an empty list.
    if (list == nullptr) return 0;
    WrapperLog(" Orvex_GetCamList() \n");
    // Held until the list is copied, so Orvex_ReleaseVieManger or Orvex_Uninit cannot take the
    // manager away between fetching it and reading its collection.
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IVideoDeviceManager* manager = VideoManager();
    WrapperLog(" COrvexObject::GetVdieoManger() \n");
    if (manager == nullptr) return 0;
    orvex::rtc::IVideoDeviceCollection* collection = manager->enumerateVideoDevices();
    WrapperLog("(*videomanger)->enumerateVideoDevices() \n");
    if (collection == nullptr) return 0;
    // HandOutList takes the collection over and releases it on every path, so it must not be
    // touched or released again here.
    return HandOutList(collection, list, "(*videomanger)->enumerateVideoDevices( ) tDeviceInfo \n");
}

int Orvex_GetMicList(tDeviceInfo** list) {
    if (list == nullptr) return 0;
    WrapperLog(" Orvex_GetMicList() \n");
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    WrapperLog("  COrvexObject::GetAudioManger() \n");
    if (manager == nullptr) return 0;
    orvex::rtc::IAudioDeviceCollection* collection = manager->enumerateRecordingDevices();
    WrapperLog(" (*audiomanger)->enumerateRecordingDevices() \n");
    if (collection == nullptr) return 0;
    // A null log text makes HandOutList skip its line about the allocated block.
    return HandOutList(collection, list, nullptr);
}

int Orvex_GetSpeakerList(tDeviceInfo** list) {
    if (list == nullptr) return 0;
    WrapperLog(" Orvex_GetSpeakerList() \n");
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    WrapperLog(" COrvexObject::GetAudioManger()() \n");
    if (manager == nullptr) return 0;
    orvex::rtc::IAudioDeviceCollection* collection = manager->enumeratePlaybackDevices();
    WrapperLog(" (*audiomanger)->enumeratePlaybackDevices(); \n");
    if (collection == nullptr) return 0;
    return HandOutList(collection, list, nullptr);
}

int Orvex_GetActiveCam(char* deviceId) {
    if (deviceId == nullptr) return 0;
    WrapperLog(" Orvex_GetActiveCam() \n");
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IVideoDeviceManager* manager = VideoManager();
    if (manager == nullptr) return 0;
    // The engine's result is dropped and every path returns 0, so the return value tells the
    // caller nothing. With no manager the buffer is not written at all.
    manager->getDevice(deviceId);
    return 0;
}

int Orvex_GetActiveMic(char* deviceId) {
    if (deviceId == nullptr) return -1;
    WrapperLog(" Orvex_GetActiveMic() \n");
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    if (manager == nullptr) return -1;
    // The engine writes straight into the caller's buffer and is told no length, which is why the
    // buffer must have the full 128 bytes.
    return manager->getRecordingDevice(deviceId);
}

int Orvex_GetActiveSpeaker(char* deviceId) {
    if (deviceId == nullptr) return -1;
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    if (manager == nullptr) return -1;
    return manager->getPlaybackDevice(deviceId);
}

int Orvex_SetUseCam(const char* deviceId) {
    if (deviceId == nullptr) return -1;
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IVideoDeviceManager* manager = VideoManager();
    if (manager == nullptr) return -1;
    return manager->setDevice(deviceId);
}

int Orvex_SetUseMic(const char* deviceId) {
    if (deviceId == nullptr) return -1;
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    if (manager == nullptr) return -1;
    // The microphone is chosen through a freshly enumerated collection, where Orvex_SetUseCam asks
    // its manager directly. The collection belongs to this function, so the result is kept aside
    // and the collection released before returning.
    orvex::rtc::IAudioDeviceCollection* collection = manager->enumerateRecordingDevices();
    if (collection == nullptr) return -1;
    const int result = collection->setDevice(deviceId);
    collection->release();
    return result;
}

int Orvex_SetUsePlayer() { return 0; }

int Orvex_GetMicVol(int* volume) {
    if (volume == nullptr) return -1;
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    WrapperLog(" COrvexObject::GetAudioManger()() \n");
    if (manager == nullptr) return -1;
    // Two answers come back: the level in *volume and the engine's own code as the result.
    return manager->getRecordingDeviceVolume(volume);
}

int Orvex_StartCamTest(const char* deviceId, void* view) {
    if (deviceId == nullptr) return -1;
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IVideoDeviceManager* manager = VideoManager();
    if (manager == nullptr) return -1;
    // The camera is selected first so that the test runs on it. The outcome of the selection is
    // not checked; the caller gets only that of starting the test. Unlike the id, a null view is
    // passed on.
    manager->setDevice(deviceId);
    return manager->startDeviceTest(view);
}

int Orvex_StopCamTest() {
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IVideoDeviceManager* manager = VideoManager();
    if (manager == nullptr) return -1;
    return manager->stopDeviceTest();
}

int Orvex_StartMicTest(const char* deviceId) {
    if (deviceId == nullptr) return -1;
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    if (manager == nullptr) return -1;
    manager->setRecordingDevice(deviceId);
    // The microphone's id is taken as the playback device too.
    if (orvex::rtc::IAudioDeviceCollection* speakers = manager->enumeratePlaybackDevices()) {
        // Without a playback collection this step is skipped and the microphone test starts all
        // the same.
        speakers->setDevice(deviceId);
        speakers->release();
    }
    // Returns at once with the engine's answer to the start; the levels follow through the
    // callback given to Orvex_Init, until Orvex_StopMicTest.
    return manager->startRecordingDeviceTest(kMicTestIntervalMs);
}

int Orvex_StopMicTest() {
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    if (manager == nullptr) return -1;
    return manager->stopRecordingDeviceTest();
}

int Orvex_StartPlayerTest(const char* deviceId, const char* audioFilePath) {
    if (deviceId == nullptr || audioFilePath == nullptr) return -1;
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    if (manager == nullptr) return -1;
    // Selects through the manager itself, with no collection to release, and before the start so
    // that the file plays on this device.
    manager->setPlaybackDevice(deviceId);
    return manager->startPlaybackDeviceTest(audioFilePath);
}

int Orvex_StopPlayerTest() {
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    orvex::rtc::IAudioDeviceManager* manager = AudioManager();
    if (manager == nullptr) return -1;
    return manager->stopPlaybackDeviceTest();
}

int Orvex_ReleaseVieManger() {
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    // Lets only the camera manager go and leaves the engine and the sound manager alone. The mutex
    // makes it wait for a device call still using the manager.
    COrvexObject::ReleaseVideoManger();
    return 0;
}

int Orvex_ReleaseVoeManger() {
    std::lock_guard<std::mutex> lock(COrvexObject::Mutex());
    COrvexObject::ReleaseAudioManger();
    return 0;
}

}  // extern "C"
