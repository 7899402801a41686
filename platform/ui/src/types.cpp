/*
 * Converts strings between UTF-8 and UTF-16, parses color text and keeps the last UI error
 * separately for each thread.
 */
#include "soui/types.h"

#include <cstdio>

#include "utf.h"

namespace SOUI {

SStringW SStringW::FromUtf8(const std::string& s) {
  SStringW out;
  // A code point never takes more UTF-16 units than UTF-8 bytes, so the byte count is enough.
  out.reserve(s.size());
  suite_text::forEachUtf8CodePoint(s, [&](char32_t cp) { suite_text::appendUtf16(out, cp); });
  return out;
}

std::string SStringW::ToUtf8() const { return suite_text::utf16ToUtf8(*this); }

SStringW SStringW::MakeLower() const {
  SStringW r(*this);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return r;
}

static int HexVal(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Leaves *out untouched on failure. "#FF8000" gives 255, 128, 0 with alpha 255; in "#FF800080" the
// last pair sets alpha to 128.
bool ParseColor(const SStringW& text, COLORREF* out) {
  if (text.size() >= 7 && text[0] == u'#' && (text.size() == 7 || text.size() == 9)) {
    int v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 1; i < text.size(); ++i) {
      v[i - 1] = HexVal(text[i]);
      if (v[i - 1] < 0) return false;
    }
    int r = v[0] * 16 + v[1], g = v[2] * 16 + v[3], b = v[4] * 16 + v[5];
    int a = text.size() == 9 ? v[6] * 16 + v[7] : 255;
    *out = RGBA(r, g, b, a);
    return true;
  }
  std::string s = text.ToUtf8();
  // For "rgb(...)" the first pattern stops at the letter a before storing a number, so alpha keeps
  // 255.
  int r, g, b, a = 255;
  if (std::sscanf(s.c_str(), "rgba(%d,%d,%d,%d)", &r, &g, &b, &a) == 4 ||
      std::sscanf(s.c_str(), "rgb(%d,%d,%d)", &r, &g, &b) == 3) {
    *out = RGBA(r, g, b, a);
    return true;
  }
  return false;
}

// An error set on one thread is not seen from another.
static thread_local std::string tLastError;
const std::string& GetLastUiError() { return tLastError; }
void SetLastUiError(const std::string& message) {
  tLastError = message;
  std::fprintf(stderr, "[soui] %s\n", message.c_str());
}

}  // namespace SOUI
