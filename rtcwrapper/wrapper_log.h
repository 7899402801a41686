#pragma once
// The wrapper's own log, "lmovrex.log" beside the executable of the process
// that loaded the library. Any thread; each entry is written whole.
#include <mutex>
#include <string>

namespace lmorvex {

// One entry: the local time as "%d-%d-%d-%d:%d:%d---", the message (cut to
// 1023 characters with the newline this adds) and one newline. An entry that
// cannot be written is dropped.
void WrapperLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {
// The log's file, found on the first entry; tests point it at a file of their
// own (wrapper_log_testing.h).
struct WrapperLogFile {
    std::mutex mutex;
    bool known = false;  // under mutex
    std::string path;
};
WrapperLogFile& wrapperLogFile();
}  // namespace detail

}  // namespace lmorvex
