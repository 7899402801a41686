// Debug traces: one line per call, to stderr unless a sink takes them (tests
// capture them this way). Home thread: any; the sink is called under a lock,
// one line at a time.
#pragma once

#include <functional>
#include <string>

#include "soui/export.h"

namespace SOUI {

// printf-style. STraceW's format and its %s arguments are UTF-16 (char16_t*);
// %hs takes a UTF-8 char*. The line is written as UTF-8 without its newline.
SOUI_API void STraceA(const char* format, ...) __attribute__((format(printf, 1, 2)));
SOUI_API void STraceW(const char16_t* format, ...);

using TraceSink = std::function<void(const std::string& line)>;
// Replaces the sink and returns the previous one; an empty sink is stderr.
SOUI_API TraceSink SetTraceSink(TraceSink sink);

}  // namespace SOUI
