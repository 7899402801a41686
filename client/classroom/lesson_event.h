// Entries of the lesson event log: a file of JSON fragments, each ending in
// "},", that the classroom wraps in brackets and uploads. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "soui/types.h"

namespace lessonevent {

// {"type": "lessonevent","name": ...,"detail": "macaddress=..."}, with every
// value JSON-escaped (names of lessons and files come from outside) and the
// trailing comma; time is whole seconds x 1000.
std::string MakeEntry(const std::string& name, const std::string& desc, const std::string& lessonUid,
                      std::int64_t timeMs, const std::string& version, const std::string& mac);
// The same with the current time, the program's version and the MAC address.
std::string MakeEntry(const std::string& name, const std::string& desc, const std::string& lessonUid);
// Appends the entry at the end of the file; on failure shows "打开文件" /
// "打开文件失败!" (owned by owner) and returns false.
bool Append(const std::string& path, const std::string& entry, SOUI::HWND owner);

}  // namespace lessonevent
