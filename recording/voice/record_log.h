#pragma once
// Record.log in the data folder, shared by the recorder and the volume control.
#include <string>

namespace sonrex {

constexpr size_t kMaxLogMessageChars = 1023;

// APPDATA when set, else $XDG_DATA_HOME or ~/.local/share; then "/TaviraData/".
std::string RecordFolder();
// Creates the folder (one level) when it is missing.
void EnsureRecordFolder();

// "%d-%d-%d-%d:%d:%d---" + the message (cut to 1023 characters) + "\n".
void WriteRecordLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sonrex
