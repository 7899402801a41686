// Position texts of the players' page events, read leniently.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media_players.h"

// Reads arbitrary bytes as a position text and aborts unless the number is finite, and zero for a
// text that is empty or starts with no sign, dot or digit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const double value = mediaplayers::LenientNumber(text);
  if (!std::isfinite(value)) std::abort();
  if (value != 0 && (text.empty() || (text[0] != '+' && text[0] != '-' && text[0] != '.' &&
                                      (text[0] < '0' || text[0] > '9'))))
    std::abort();
  return 0;
}
