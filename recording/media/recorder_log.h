#pragma once
// The recorder writes through the service library's log.
#include "websocket_log.h"

namespace vidrex {
constexpr const char* kModule = "CInterviewRecord";
}
