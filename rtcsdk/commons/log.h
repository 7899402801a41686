#pragma once
// The SDK log: level filtering and formatting here; the lines are written by
// the media engine's trace service, which owns the file, its size and its
// rotation. Until that service runs, lines are formatted and dropped.
#include <functional>

namespace orvex::commons {

constexpr int kDefaultLogFilter = 0x0F;
constexpr int kMaxLogLineChars = 255;

// Writes when `level` shares a bit with the filter mask; the text is cut at
// kMaxLogLineChars characters. Any thread; a filtered level costs one test.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// False when the trace service is not running.
bool write_log(int level, const char* text);

// Starts the trace service with the current filter; true when it runs (also
// when it already ran). False when the media engine or its service is missing.
bool start_log_service(const char* path, int maxFileSize);
void stop_log_service();
void flush_log();
// The service's answer; 0 when it is not running.
int set_log_file(const char* path, int maxFileSize);

// Filters at once, and is passed on to a running trace service.
void set_log_filter(int mask);
int log_filter();
bool log_enabled(int level);

using log_sink = std::function<void(int level, const char* text)>;
// A tap for tests: also receives every line that passes the filter, whether
// or not the trace service runs. An empty sink removes it.
void set_log_sink(log_sink sink);

}  // namespace orvex::commons
