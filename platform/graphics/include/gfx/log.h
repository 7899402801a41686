// Where the drawing layer reports what it refused (an unreadable image, say).
#pragma once

#include <functional>
#include <string>

namespace gfx {

// One call per line, from the thread that hit the problem. The default sink
// writes the line to standard error; an empty function restores it.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);

}  // namespace gfx
