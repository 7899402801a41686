// tandema: the peer-connection library of the classroom's own audio/video
// path. Records are little-endian; texts are zero-terminated inside their
// field, unfilled bytes zero. Window handles are the UI layer's HWND.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TANDEMA_BUILDING)
#define TANDEMA_API __attribute__((visibility("default")))
#else
#define TANDEMA_API
#endif

typedef void* TandemaWindow;

enum {
    TANDEMA_ICE_STUN = 1,
    TANDEMA_ICE_TURN = 2,
};

// One STUN or TURN server handed to InitTurnSerUrl.
typedef struct TandemaIceServer {
    int kind;             // TANDEMA_ICE_STUN or TANDEMA_ICE_TURN
    char username[16];
    char credential[32];
    char url[64];         // "turn:host:port", "stun:host:port"
} TandemaIceServer;

// A session description or an ICE candidate, in both directions.
typedef struct TandemaPeerSignal {
    int peer_id;
    int reserved;         // -1 when the classroom fills the record, 0 from the library
    int sdp_mline_index;  // candidates only
    char type[16];        // "offer", "answer" or "candidate"
    char sdp_mid[8];      // candidates only
    char sdp[5120];       // session description (CR LF lines) or candidate text
} TandemaPeerSignal;

// One camera or microphone of a device list.
typedef struct TandemaDevice {
    char name[128];
    char id[128];
} TandemaDevice;

// Events given to the module callback; the record is a TandemaPeerSignal
// valid only during the call.
enum {
    TANDEMA_EVENT_MODULE_READY = 5,
    TANDEMA_EVENT_LOCAL_CANDIDATE = 10,
    TANDEMA_EVENT_LOCAL_DESCRIPTION = 11,
    TANDEMA_EVENT_READY_FOR_OFFER = 16,
    TANDEMA_EVENT_VIDEO_CHANGED = 19,
};

typedef void (*TandemaCallback)(int event, void* record);
typedef void (*TandemaLevelCallback)(int level);

// Every function returns 0 on success and -1 when it refuses the call,
// unless said otherwise. No callback ever runs inside one of them.
TANDEMA_API int InitModule(TandemaCallback callback, int reserved1, int reserved2);
TANDEMA_API int InitWebrtcModule(int reserved1, int reserved2);
TANDEMA_API int UnWebrtcModule(void);
TANDEMA_API int InitTurnSerUrl(const TandemaIceServer* servers, int count);
TANDEMA_API int InitPeerConnection(int peer_id, TandemaWindow own_window, TandemaWindow remote_window, int mode);
TANDEMA_API int UnInitPeerConnection(int peer_id);
TANDEMA_API int CreateOffer(int peer_id);
TANDEMA_API int SetRemoteSdp(const TandemaPeerSignal* record);
TANDEMA_API int AddIceCandidate(const TandemaPeerSignal* record);
TANDEMA_API int MuteLocalVideo(int off);
TANDEMA_API int MuteLocalAudio(int off);
TANDEMA_API int MuteRemoteVideo(int peer_id, int off);

// Device lists: *list receives an array made with new[] (null when empty)
// that the caller frees with delete[]; the result is the count.
TANDEMA_API int GetRecordDeviceList(TandemaDevice** list);
TANDEMA_API int GetVideoDeviceList(TandemaDevice** list);
TANDEMA_API int GetFFRecordDeviceList(TandemaDevice** list);
// Writes the active device's id (at most 127 bytes and a zero byte) or nothing.
TANDEMA_API int GetActiveRecordDevice(char* id);
TANDEMA_API int GetActiveVideoDevice(char* id);
TANDEMA_API int SetRecordDevice(const TandemaDevice* device);
TANDEMA_API int SetVideoDevice(const TandemaDevice* device);

TANDEMA_API int StartVideoCaptureTest(int kind, const char* camera_id, TandemaWindow window);
TANDEMA_API int StopVideoCaptureTest(void);
// Levels 0-100 arrive on the library's event thread until StopRecordTest.
TANDEMA_API int StartRecordTest(const char* microphone_id, TandemaLevelCallback callback);
TANDEMA_API int StopRecordTest(void);

// The library's state as JSON, for tests; the text stays valid until the
// calling thread's next call of this function.
TANDEMA_API const char* tandema_debug_state(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
#define TANDEMA_STATIC_ASSERT static_assert
#else
#define TANDEMA_STATIC_ASSERT _Static_assert
#endif
TANDEMA_STATIC_ASSERT(sizeof(TandemaIceServer) == 116, "ICE server entry is 116 bytes");
TANDEMA_STATIC_ASSERT(offsetof(TandemaIceServer, kind) == 0, "kind at 0");
TANDEMA_STATIC_ASSERT(offsetof(TandemaIceServer, username) == 4, "user name at 4");
TANDEMA_STATIC_ASSERT(offsetof(TandemaIceServer, credential) == 20, "credential at 20");
TANDEMA_STATIC_ASSERT(offsetof(TandemaIceServer, url) == 52, "address at 52");
TANDEMA_STATIC_ASSERT(sizeof(TandemaPeerSignal) == 5156, "peer signal record is 5156 bytes");
TANDEMA_STATIC_ASSERT(offsetof(TandemaPeerSignal, peer_id) == 0, "peer id at 0");
TANDEMA_STATIC_ASSERT(offsetof(TandemaPeerSignal, reserved) == 4, "int at 4");
TANDEMA_STATIC_ASSERT(offsetof(TandemaPeerSignal, sdp_mline_index) == 8, "m-line index at 8");
TANDEMA_STATIC_ASSERT(offsetof(TandemaPeerSignal, type) == 12, "type at 12");
TANDEMA_STATIC_ASSERT(offsetof(TandemaPeerSignal, sdp_mid) == 28, "mid at 28");
TANDEMA_STATIC_ASSERT(offsetof(TandemaPeerSignal, sdp) == 36, "text at 36");
TANDEMA_STATIC_ASSERT(sizeof(TandemaDevice) == 256, "device entry is 256 bytes");
TANDEMA_STATIC_ASSERT(offsetof(TandemaDevice, name) == 0, "name at 0");
TANDEMA_STATIC_ASSERT(offsetof(TandemaDevice, id) == 128, "id at 128");
#undef TANDEMA_STATIC_ASSERT
