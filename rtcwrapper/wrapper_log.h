#pragma once
// The wrapper's own log, "lmovrex.log" beside the executable of the process
// that loaded the library. Any thread; each entry is written whole.
#include <string>

namespace lmorvex {

// One entry: the local time as "%d-%d-%d-%d:%d:%d---", the message (cut to
// 1023 characters with the newline this adds) and one newline. An entry that
// cannot be written is dropped.
void WrapperLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests point the log at a file of their own; an empty path goes back to
// the file beside the executable.
void SetWrapperLogPathForTesting(const std::string& path);

}  // namespace lmorvex
