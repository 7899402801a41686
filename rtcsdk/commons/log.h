#pragma once
// The SDK log's front: level filtering and formatting. Where the lines go is
// a sink installed by the log service; without one they are dropped.
#include <functional>

namespace orvex::commons {

constexpr int kDefaultLogFilter = 0x0F;
constexpr int kMaxLogLineChars = 255;

// Writes when `level` shares a bit with the filter mask; the text is cut at
// kMaxLogLineChars characters.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool write_log(int level, const char* text);

void set_log_filter(int mask);
int log_filter();
bool log_enabled(int level);

using log_sink = std::function<void(int level, const char* text)>;
// Replaces the destination of every line; an empty sink drops them.
void set_log_sink(log_sink sink);

}  // namespace orvex::commons
