// The peer's actions as the data manager gets them: one action array per
// line, the first byte choosing a live run ('0') or one catch-up list. No
// action, however malformed, may crash the manager or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "whiteboard_data_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool catchUp = data[0] != '0';
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<WhiteBoardDataAction> actions;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    WhiteBoardDataAction action;
    action.parseFromJson2(text.substr(begin, end - begin));
    actions.push_back(action);
    begin = end + 1;
  }
  // No windows and no connection: commands are queued and dropped.
  WhiteBoardDataManager manager(nullptr, nullptr, nullptr);
  if (catchUp) {
    manager.onWhiteBoardDataRec(actions);
  } else {
    for (const auto& a : actions) manager.onWhiteBoardDataRec(a);
  }
  return 0;
}
