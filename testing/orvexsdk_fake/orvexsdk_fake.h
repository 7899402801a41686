// The RTC wrapper's double for tests: the functions of lm_orvex_sdk.h,
// recording every call, and events raised from a thread of the fake's own
// with records made as the wrapper makes them (new; the receiver deletes
// them, a leak is the leak checker's to report). Control calls: any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lm_orvex_sdk.h"

namespace orvexfake {

// Forgets calls, the callback and the device lists; results back to 0.
void Reset();
// "Orvex_Init", "Orvex_SetUseCam <id>", "Orvex_SetUseMic <id>", "Orvex_GetMicList",
// "Orvex_GetCamList", "Orvex_EnterRoom <channel> <uid>", "Orvex_LeaveRoom",
// "Orvex_SetupLocalVideo <view %p>", "Orvex_SetupRemoteVideo <view %p> <uid>",
// "Orvex_MuteLocalVideo <0|1>", "Orvex_MuteLocalAudio <0|1>", in order.
std::vector<std::string> Calls();
void SetInitResult(int result);
void SetUseMicResult(int result);
// The lists Orvex_GetMicList and Orvex_GetCamList hand out: {name, id} pairs.
using DeviceList = std::vector<std::pair<std::string, std::string>>;
void SetMicList(const DeviceList& devices);
void SetCamList(const DeviceList& devices);
// Calls the stored callback with code and a fresh record for it (none for a
// code without one) on a new thread, and returns once the callback did.
// False when there is no callback.
bool Raise(int code, int value = 0);
// As Raise, with the record's uid set: the local uid of 2031, the remote
// uid of 2035, 2036 and 2040.
bool RaiseUser(int code, unsigned uid, int value = 0);

}  // namespace orvexfake
