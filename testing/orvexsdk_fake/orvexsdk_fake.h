// The RTC wrapper's double for tests: the functions of lm_orvex_sdk.h,
// recording every call, and events raised from a thread of the fake's own
// with records made as the wrapper makes them. Control calls: any thread.
#pragma once

#include <string>
#include <vector>

#include "lm_orvex_sdk.h"

namespace orvexfake {

// Forgets calls and the callback; results back to 0.
void Reset();
// "Orvex_Init", "Orvex_SetUseCam <id>", "Orvex_SetUseMic <id>", in order.
std::vector<std::string> Calls();
void SetInitResult(int result);
void SetUseMicResult(int result);
// Calls the stored callback with code and a fresh record for it (none for a
// code without one) on a new thread, and returns once the callback did.
// False when there is no callback.
bool Raise(int code, int value = 0);
// Records handed out and not yet freed with Orvex_FreeEvent.
int LiveRecords();

}  // namespace orvexfake
