// The RTC wrapper's interface to the client: initialisation with an event
// callback, and the choice of camera and microphone. Event records are C
// structs the wrapper allocates with malloc; the receiver frees each with
// Orvex_FreeEvent under the code it arrived with.
#pragma once

#include <stdbool.h>

#if defined(LM_ORVEX_SDK_BUILDING)
#define LM_ORVEX_API __attribute__((visibility("default")))
#else
#define LM_ORVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ORVEX_EVENT_JOIN_SUCCESS = 2031,        // OrvexJoinEvent
    ORVEX_EVENT_LEAVE_CHANNEL = 2034,       // no record
    ORVEX_EVENT_USER_OFFLINE = 2035,        // OrvexUserEvent
    ORVEX_EVENT_FIRST_REMOTE_VIDEO = 2036,  // OrvexVideoFrameEvent
    ORVEX_EVENT_REMOTE_VIDEO_MUTED = 2040,  // OrvexUserEvent (value: 1 muted, 0 unmuted)
    ORVEX_EVENT_AUDIO_VOLUME = 2325,        // OrvexVolumeEvent
};

typedef struct OrvexJoinEvent {
    char channel[64];
    unsigned int uid;
    int elapsed;
} OrvexJoinEvent;

typedef struct OrvexUserEvent {
    unsigned int uid;
    int value;  // the reason (2035) or the muted flag (2040)
} OrvexUserEvent;

typedef struct OrvexVideoFrameEvent {
    unsigned int uid;
    int width;
    int height;
    int elapsed;
} OrvexVideoFrameEvent;

typedef struct OrvexVolumeEvent {
    int totalVolume;
} OrvexVolumeEvent;

// One element of a device list: both texts NUL-terminated, zero-filled behind.
typedef struct tDeviceInfo {
    char name[128];
    char id[128];
} tDeviceInfo;

// Called on the wrapper's notification thread; the record belongs to the receiver.
typedef void (*OrvexEventCallback)(int code, void* data);

// 0 when the wrapper's engine exists (the callback is stored), -1 otherwise.
LM_ORVEX_API int Orvex_Init(OrvexEventCallback callback);
LM_ORVEX_API int Orvex_SetUseCam(const char* deviceId);
// -1 when the engine has no recording-device collection.
LM_ORVEX_API int Orvex_SetUseMic(const char* deviceId);
// The number of microphones or cameras, and in *list a new array of that
// many entries (malloc; the caller frees it with free). 0 when there is
// nothing to list; *list is then left as it was.
LM_ORVEX_API int Orvex_GetMicList(tDeviceInfo** list);
LM_ORVEX_API int Orvex_GetCamList(tDeviceInfo** list);
// Joins the RTC room named channel as uid; leaves the room joined.
LM_ORVEX_API int Orvex_EnterRoom(const char* channel, unsigned int uid);
LM_ORVEX_API int Orvex_LeaveRoom(void);
// Own camera or microphone: 1 off, 0 on.
LM_ORVEX_API int Orvex_MuteLocalVideo(int mute);
LM_ORVEX_API int Orvex_MuteLocalAudio(int mute);
// Frees an event record by the code it came with; null is allowed.
LM_ORVEX_API void Orvex_FreeEvent(int code, void* data);
// The video views of the wrapper's path; -1 while not initialised.
LM_ORVEX_API int Orvex_SetupLocalVideo(void* view);
LM_ORVEX_API int Orvex_SetupRemoteVideo(void* view, unsigned int uid);

#ifdef __cplusplus
}
#endif
