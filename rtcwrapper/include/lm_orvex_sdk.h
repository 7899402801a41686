// The RTC wrapper's interface to the client: initialisation with an event
// callback, rooms, video views, mutes, and the choice and test of cameras,
// microphones and speakers. Event records are C structs the wrapper makes
// with new (2031's channel name as a new char[] copy of its own); each belongs
// to the receiver, a C++ host sharing the wrapper's C++ runtime, which deletes
// it (OrvexFreeRecord below).
//
// Results are ints: -1 when the wrapper is not initialised or lacks the
// engine, the device manager or a needed output pointer; any other value is
// the engine's own. The lists and Orvex_GetActiveCam give 0 instead.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#if defined(LM_ORVEX_SDK_BUILDING)
#define LM_ORVEX_API __attribute__((visibility("default")))
#else
#define LM_ORVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ORVEX_EVENT_ERROR = 2025,               // tErrorInfo; the wrapper never sends it
    ORVEX_EVENT_JOIN_SUCCESS = 2031,        // tJoinSuccessInfo
    ORVEX_EVENT_LEAVE_CHANNEL = 2034,       // no record (null)
    ORVEX_EVENT_USER_OFFLINE = 2035,        // tUserOfflineInfo
    ORVEX_EVENT_FIRST_REMOTE_VIDEO = 2036,  // tRemoteVideoInfo
    ORVEX_EVENT_USER_MUTE_VIDEO = 2040,     // tUserMuteVideoInfo
    ORVEX_EVENT_AUDIO_VOLUME = 2325,        // tAudioVolumeInfo
    // The self-windowed functions' own codes (no record).
    ORVEX_EVENT_WINDOWS_READY = 2027,  // both video windows exist
    ORVEX_EVENT_UNINIT = 2028,         // WM_COMMAND id that shuts the window thread down
    ORVEX_EVENT_EXIT = 2029,           // the window thread let its windows go and is ending
};

typedef struct tJoinSuccessInfo {
    char* channel;  // a NUL-terminated copy of its own (new char[strlen + 1])
    unsigned int uid;
    int elapsed;  // ms
} tJoinSuccessInfo;

typedef struct tUserOfflineInfo {
    unsigned int uid;
} tUserOfflineInfo;

typedef struct tRemoteVideoInfo {
    unsigned int uid;
    int width;
    int height;
    int elapsed;  // ms
} tRemoteVideoInfo;

typedef struct tUserMuteVideoInfo {
    unsigned int uid;
    unsigned char muted;  // 1 muted, 0 unmuted; the three bytes behind it are padding
} tUserMuteVideoInfo;

typedef struct tAudioVolumeInfo {
    int totalVolume;
} tAudioVolumeInfo;

typedef struct tErrorInfo {
    int code;
    char* msg;  // new char[], or null
} tErrorInfo;

// One element of a device list: both texts NUL-terminated, zero-filled behind.
typedef struct tDeviceInfo {
    char name[128];
    char id[128];
} tDeviceInfo;

#ifdef __cplusplus
#define LM_ORVEX_STATIC_ASSERT static_assert
#else
#define LM_ORVEX_STATIC_ASSERT _Static_assert
#endif
// Natural alignment: the pointer fields take the platform's pointer size.
LM_ORVEX_STATIC_ASSERT(offsetof(tJoinSuccessInfo, channel) == 0, "tJoinSuccessInfo layout");
LM_ORVEX_STATIC_ASSERT(offsetof(tJoinSuccessInfo, uid) == sizeof(char*), "tJoinSuccessInfo layout");
LM_ORVEX_STATIC_ASSERT(offsetof(tJoinSuccessInfo, elapsed) == sizeof(char*) + 4, "tJoinSuccessInfo layout");
LM_ORVEX_STATIC_ASSERT(sizeof(tUserOfflineInfo) == 4, "tUserOfflineInfo layout");
LM_ORVEX_STATIC_ASSERT(sizeof(tRemoteVideoInfo) == 16, "tRemoteVideoInfo layout");
LM_ORVEX_STATIC_ASSERT(offsetof(tRemoteVideoInfo, elapsed) == 12, "tRemoteVideoInfo layout");
LM_ORVEX_STATIC_ASSERT(sizeof(tUserMuteVideoInfo) == 8, "tUserMuteVideoInfo layout");
LM_ORVEX_STATIC_ASSERT(offsetof(tUserMuteVideoInfo, muted) == 4, "tUserMuteVideoInfo layout");
LM_ORVEX_STATIC_ASSERT(sizeof(tAudioVolumeInfo) == 4, "tAudioVolumeInfo layout");
LM_ORVEX_STATIC_ASSERT(sizeof(tDeviceInfo) == 256, "tDeviceInfo layout");
LM_ORVEX_STATIC_ASSERT(offsetof(tDeviceInfo, id) == 128, "tDeviceInfo layout");
#undef LM_ORVEX_STATIC_ASSERT

// Called on the engine's notification thread; the record belongs to the receiver.
typedef void (*OrvexEventCallback)(int code, void* data);

// Initialisation. Orvex_Init makes (once) and initialises the engine, enables
// video and then stores the callback: 0, or -1 when no engine could be had.
// Again after Orvex_Uninit it starts over with a new engine. Orvex_Uninit
// releases the device managers and the engine; the callback stays. 0.
LM_ORVEX_API int Orvex_Init(OrvexEventCallback callback);
LM_ORVEX_API int Orvex_Uninit(void);

// Rooms, views and mutes: -1 while not initialised.
// Joins the RTC room named channel as uid; the outcome arrives as 2031.
LM_ORVEX_API int Orvex_EnterRoom(const char* channel, unsigned int uid);
LM_ORVEX_API int Orvex_LeaveRoom(void);
// Non-zero enables video, 0 disables it.
LM_ORVEX_API int Orvex_EnableVideo(int enable);
LM_ORVEX_API int Orvex_SetupLocalVideo(void* view);
LM_ORVEX_API int Orvex_SetupRemoteVideo(void* view, unsigned int uid);
// Own camera or microphone, or a peer's: 1 off, 0 on.
LM_ORVEX_API int Orvex_MuteLocalVideo(int mute);
LM_ORVEX_API int Orvex_MuteLocalAudio(int mute);
LM_ORVEX_API int Orvex_MuteRemoteVideo(unsigned int uid, int mute);
LM_ORVEX_API int Orvex_MuteRemoteAudio(unsigned int uid, int mute);

// Devices. The number of cameras, microphones or speakers, and in *list a
// new array of that many entries (malloc; the caller frees it with free).
// 0 when there is nothing to list; *list is then left as it was.
LM_ORVEX_API int Orvex_GetCamList(tDeviceInfo** list);
LM_ORVEX_API int Orvex_GetMicList(tDeviceInfo** list);
LM_ORVEX_API int Orvex_GetSpeakerList(tDeviceInfo** list);
// The selected device's id into a buffer of 128 bytes. Orvex_GetActiveCam
// gives 0 also when it cannot work.
LM_ORVEX_API int Orvex_GetActiveCam(char* deviceId);
LM_ORVEX_API int Orvex_GetActiveMic(char* deviceId);
LM_ORVEX_API int Orvex_GetActiveSpeaker(char* deviceId);
LM_ORVEX_API int Orvex_SetUseCam(const char* deviceId);
// -1 when the engine has no recording-device collection.
LM_ORVEX_API int Orvex_SetUseMic(const char* deviceId);
// Does nothing; 0.
LM_ORVEX_API int Orvex_SetUsePlayer(void);
LM_ORVEX_API int Orvex_GetMicVol(int* volume);
// Device tests. The microphone test selects the id as recording and playback
// device and reports the input level as 2325 about every 300 ms.
LM_ORVEX_API int Orvex_StartCamTest(const char* deviceId, void* view);
LM_ORVEX_API int Orvex_StopCamTest(void);
LM_ORVEX_API int Orvex_StartMicTest(const char* deviceId);
LM_ORVEX_API int Orvex_StopMicTest(void);
LM_ORVEX_API int Orvex_StartPlayerTest(const char* deviceId, const char* audioFilePath);
LM_ORVEX_API int Orvex_StopPlayerTest(void);
// Release the camera or the sound device manager the last device call got. 0.
LM_ORVEX_API int Orvex_ReleaseVieManger(void);
LM_ORVEX_API int Orvex_ReleaseVoeManger(void);

// The self-windowed variant: the library owns a local and a remote video
// popup on a thread of its own, shows the camera in the local one once the
// channel is joined and the first remote user's video in the remote one,
// which then swaps places with the local one. The host hears the event codes
// only (2027 when the windows exist, 2029 when the thread ends), on the
// window thread or the engine's notification thread.
typedef void (*NodeOrvexCallback)(int event);

// Initialises the wrapper as Orvex_Init does and starts the window thread
// with the two windows' screen rectangles; returns without waiting for it.
// -1 while a window thread runs, else 0.
LM_ORVEX_API int Node_Orvex_Init(int localX, int localY, int localWidth, int localHeight, int remoteX, int remoteY,
                                 int remoteWidth, int remoteHeight, NodeOrvexCallback callback);
// Asks the window thread to release the engine and end: 0 when asked, -1 when
// no window thread runs.
LM_ORVEX_API int Node_Orvex_UnInit(void);
// As Orvex_EnterRoom and Orvex_LeaveRoom.
LM_ORVEX_API int Node_Orvex_JoinCh(const char* channel, unsigned int uid);
LM_ORVEX_API int Node_Orvex_LeaveCh(void);
// The window calls are carried out on the window thread in the order made:
// 0 when queued, -1 before the windows exist (nothing is done then).
// The remote window's calls put it back inside the local one.
LM_ORVEX_API int Node_Orvex_MoveLocalWnd(int x, int y);
LM_ORVEX_API int Node_Orvex_MoveRemoteWnd(int x, int y);
LM_ORVEX_API int Node_Orvex_ResizeLocal(int width, int height);
LM_ORVEX_API int Node_Orvex_ResizeRemote(int width, int height);
// Moves the big window, whichever it is.
LM_ORVEX_API int Node_Orvex_MoveWnd(int x, int y);
// Swaps the big and the small window's places; the small one sits inside the big one.
LM_ORVEX_API int Node_Orvex_SwitchRemoteAndLocal(void);

#ifdef __cplusplus
}

// What a receiver does with a record it is done with: deletes it as the
// record of its code, for 2031 its channel copy too (for 2025 its text).
// Null is allowed.
inline void OrvexFreeRecord(int code, void* data) {
    if (data == nullptr) return;
    switch (code) {
    case ORVEX_EVENT_JOIN_SUCCESS: {
        auto* join = static_cast<tJoinSuccessInfo*>(data);
        delete[] join->channel;
        delete join;
        return;
    }
    case ORVEX_EVENT_ERROR: {
        auto* error = static_cast<tErrorInfo*>(data);
        delete[] error->msg;
        delete error;
        return;
    }
    case ORVEX_EVENT_USER_OFFLINE: delete static_cast<tUserOfflineInfo*>(data); return;
    case ORVEX_EVENT_FIRST_REMOTE_VIDEO: delete static_cast<tRemoteVideoInfo*>(data); return;
    case ORVEX_EVENT_USER_MUTE_VIDEO: delete static_cast<tUserMuteVideoInfo*>(data); return;
    case ORVEX_EVENT_AUDIO_VOLUME: delete static_cast<tAudioVolumeInfo*>(data); return;
    default: ::operator delete(data); return;  // a plain record of a code not listed
    }
}
#endif
