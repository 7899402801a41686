// Until the wrapper is built over the SDK, it answers as a wrapper whose
// engine could not be had.
#include "lm_orvex_sdk.h"

#include <cstdlib>

extern "C" {

int Orvex_Init(OrvexEventCallback) { return -1; }
int Orvex_SetUseCam(const char*) { return -1; }
int Orvex_SetUseMic(const char*) { return -1; }
int Orvex_GetMicList(tDeviceInfo**) { return 0; }
int Orvex_GetCamList(tDeviceInfo**) { return 0; }
int Orvex_EnterRoom(const char*, unsigned int) { return -1; }
int Orvex_LeaveRoom() { return -1; }
int Orvex_MuteLocalVideo(int) { return -1; }
int Orvex_MuteLocalAudio(int) { return -1; }
int Orvex_SetupLocalVideo(void*) { return -1; }
int Orvex_SetupRemoteVideo(void*, unsigned int) { return -1; }

void Orvex_FreeEvent(int, void* data) {
    // Every record is a plain struct from malloc, whatever its code.
    std::free(data);
}

}  // extern "C"
