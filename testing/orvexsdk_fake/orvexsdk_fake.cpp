/*
 * Implements the SDK's C entry points as stubs that log one line of text and return a set result,
 * next to control functions with which a test sets those results and raises events. The two halves
 * meet in a few globals guarded by one mutex. A test sets lists and results, runs the code under
 * test, then reads the log or raises an event. Events need an earlier Orvex_Init that succeeded,
 * since that is what stores the callback.
 */
#include "orvexsdk_fake.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Guards the globals below. It is not recursive, so a function that holds it must not call
// record(), which takes it too.
std::mutex gMutex;
std::vector<std::string> gCalls;
OrvexEventCallback gCallback = nullptr;
int gInitResult = 0;
int gUseMicResult = 0;
orvexfake::DeviceList gMics, gCams;

// Runs with gMutex held by the caller. The block comes from calloc, so the receiver owns it and
// releases it with free, unlike the event records. With no devices it returns 0 and leaves *list
// untouched.
int handOut(const orvexfake::DeviceList& devices, tDeviceInfo** list) {
    if (devices.empty() || list == nullptr) return 0;
    auto* block = static_cast<tDeviceInfo*>(std::calloc(devices.size(), sizeof(tDeviceInfo)));
    for (size_t i = 0; i < devices.size(); ++i) {
        // Text longer than the field is cut to its size minus one; the result is always
        // terminated.
        std::snprintf(block[i].name, sizeof block[i].name, "%s", devices[i].first.c_str());
        std::snprintf(block[i].id, sizeof block[i].id, "%s", devices[i].second.c_str());
    }
    *list = block;
    return static_cast<int>(devices.size());
}

void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back(call);
}

// Made as the wrapper makes them: with new, for the receiver to delete.
template <class T>
T* make() {
    return new T();
}

char* copyText(const char* text) {
    char* copy = new char[std::strlen(text) + 1];
    std::strcpy(copy, text);
    return copy;
}

// A uid of 0 means "not given", and then `who` falls back to value: code JOIN_SUCCESS with value 7
// gives uid 7, while value 7 with uid 42 gives 42.
void* recordFor(int code, int value, unsigned uid = 0) {
    const unsigned who = uid ? uid : static_cast<unsigned>(value);
    switch (code) {
    case ORVEX_EVENT_ERROR: {
        auto* r = make<tErrorInfo>();
        r->code = value;
        r->msg = copyText("fake error");
        return r;
    }
    case ORVEX_EVENT_JOIN_SUCCESS: {
        auto* r = make<tJoinSuccessInfo>();
        r->channel = copyText("L-fake");
        r->uid = who;
        return r;
    }
    case ORVEX_EVENT_LEAVE_CHANNEL:
        return nullptr;
    case ORVEX_EVENT_USER_OFFLINE: {
        auto* r = make<tUserOfflineInfo>();
        // Takes uid itself, not `who`, so a plain Raise reports user 0 here whatever its value.
        r->uid = uid;
        return r;
    }
    case ORVEX_EVENT_FIRST_REMOTE_VIDEO: {
        auto* r = make<tRemoteVideoInfo>();
        r->uid = who;
        return r;
    }
    case ORVEX_EVENT_USER_MUTE_VIDEO: {
        auto* r = make<tUserMuteVideoInfo>();
        r->uid = uid;
        // Keeps the low eight bits only: 1 stays 1, but 256 would read as unmuted.
        r->muted = static_cast<unsigned char>(value);
        return r;
    }
    case ORVEX_EVENT_AUDIO_VOLUME: {
        auto* r = make<tAudioVolumeInfo>();
        r->totalVolume = value;
        return r;
    }
    default: {
        // Codes the wrapper does not document still come with a record here,
        // so a receiver that drops one without freeing it leaks it.
        auto* r = make<tUserOfflineInfo>();
        r->uid = uid;
        return r;
    }
    }
}

}  // namespace

extern "C" {

int Orvex_Init(OrvexEventCallback callback) {
    // Logged before the lock is taken, because record() locks the same mutex. The other entry
    // points that lock keep this order.
    record("Orvex_Init");
    std::lock_guard<std::mutex> lock(gMutex);
    // A failing result leaves the callback stored before, if there is one, in place.
    if (gInitResult == 0) gCallback = callback;
    return gInitResult;
}

int Orvex_SetUseCam(const char* deviceId) {
    // A null id is logged as an empty one, so the entry ends in a space.
    record(std::string("Orvex_SetUseCam ") + (deviceId ? deviceId : ""));
    return 0;
}

int Orvex_SetUseMic(const char* deviceId) {
    record(std::string("Orvex_SetUseMic ") + (deviceId ? deviceId : ""));
    std::lock_guard<std::mutex> lock(gMutex);
    return gUseMicResult;
}

int Orvex_GetMicList(tDeviceInfo** list) {
    record("Orvex_GetMicList");
    std::lock_guard<std::mutex> lock(gMutex);
    return handOut(gMics, list);
}

int Orvex_GetCamList(tDeviceInfo** list) {
    record("Orvex_GetCamList");
    std::lock_guard<std::mutex> lock(gMutex);
    return handOut(gCams, list);
}

int Orvex_EnterRoom(const char* channel, unsigned int uid) {
    record(std::string("Orvex_EnterRoom ") + (channel ? channel : "") + " " + std::to_string(uid));
    return 0;
}

int Orvex_LeaveRoom() {
    record("Orvex_LeaveRoom");
    return 0;
}

int Orvex_SetupLocalVideo(void* view) {
    char text[64];
    std::snprintf(text, sizeof text, "Orvex_SetupLocalVideo %p", view);
    record(text);
    return 0;
}

int Orvex_SetupRemoteVideo(void* view, unsigned int uid) {
    char text[80];
    std::snprintf(text, sizeof text, "Orvex_SetupRemoteVideo %p %u", view, uid);
    record(text);
    return 0;
}

int Orvex_MuteLocalVideo(int mute) {
    record("Orvex_MuteLocalVideo " + std::to_string(mute));
    return 0;
}

int Orvex_MuteLocalAudio(int mute) {
    record("Orvex_MuteLocalAudio " + std::to_string(mute));
    return 0;
}

}  // extern "C"

namespace orvexfake {

// Afterwards Raise reports false until Orvex_Init stores a callback again.
void Reset() {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.clear();
    gCallback = nullptr;
    gInitResult = 0;
    gUseMicResult = 0;
    gMics.clear();
    gCams.clear();
}

void SetMicList(const DeviceList& devices) {
    std::lock_guard<std::mutex> lock(gMutex);
    gMics = devices;
}

void SetCamList(const DeviceList& devices) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCams = devices;
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCalls;
}

void SetInitResult(int result) {
    std::lock_guard<std::mutex> lock(gMutex);
    gInitResult = result;
}

void SetUseMicResult(int result) {
    std::lock_guard<std::mutex> lock(gMutex);
    gUseMicResult = result;
}

bool Raise(int code, int value) {
    // Copied under the lock but called without it: the callback may call back into the Orvex_
    // functions, which would deadlock on gMutex if it were still held.
    OrvexEventCallback callback;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        callback = gCallback;
    }
    if (callback == nullptr) return false;
    std::thread notifier([=] { callback(code, recordFor(code, value)); });
    // The join makes the event synchronous for the test, so a callback that waits for the thread
    // calling Raise would never return.
    notifier.join();
    return true;
}

bool RaiseUser(int code, unsigned uid, int value) {
    OrvexEventCallback callback;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        callback = gCallback;
    }
    if (callback == nullptr) return false;
    // recordFor takes value before uid, the reverse of this function's order. A uid of 0 gives the
    // same record as Raise.
    std::thread notifier([=] { callback(code, recordFor(code, value, uid)); });
    notifier.join();
    return true;
}


}  // namespace orvexfake
