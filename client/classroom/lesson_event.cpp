/*
 * Builds entries of the lesson event log and appends them to a file. The short MakeEntry adds the
 * clock, version and MAC address and hands over to the long one, which does the formatting; Append
 * writes the finished text unchanged.
 */
#include "lesson_event.h"

#include <chrono>
#include <cstdio>

#include "chat_view.h"
#include "soui/dialogs.h"
#include "system_helpers.h"

namespace lessonevent {

std::string MakeEntry(const std::string& name, const std::string& desc, const std::string& lessonUid,
                      std::int64_t timeMs, const std::string& version, const std::string& mac) {
  using chatview::JsonString;
  // JsonString supplies the quotes around each value, so the pieces here add none; time is written
  // as a bare number.
  return "{\"type\": \"lessonevent\",\"name\": " + JsonString(name) + ",\"desc\": " + JsonString(desc) +
         ",\"lessonUID\": " + JsonString(lessonUid) + ",\"time\": " + std::to_string(timeMs) +
         ",\"clientVersion\": " + JsonString("ZOzovIzizuv_" + version) + ",\"detail\": " +
         JsonString("macaddress=" + mac) + "},";
}

std::string MakeEntry(const std::string& name, const std::string& desc, const std::string& lessonUid) {
  // Cutting to seconds before multiplying drops the milliseconds: 5.9 s gives 5000.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return MakeEntry(name, desc, lessonUid, static_cast<std::int64_t>(seconds) * 1000, GetFileVersionString(),
                   GetMacAddress());
}

bool Append(const std::string& path, const std::string& entry, SOUI::HWND owner) {
  bool ok = false;
  if (FILE* f = std::fopen(path.c_str(), "ab+")) {
    // Binary mode keeps the bytes as they are, and a short write counts as failure.
    ok = std::fseek(f, 0, SEEK_END) == 0 && std::fwrite(entry.data(), 1, entry.size(), f) == entry.size();
    // fclose stands first so that it runs even after a failed write; its result matters because
    // buffered data may only reach the file here.
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) SOUI::SMessageBox(owner, u"打开文件", u"打开文件失败!", SOUI::MB_OK);
  return ok;
}

}  // namespace lessonevent
