#include "soui/types.h"

#include <cstdio>

namespace SOUI {

SStringW SStringW::FromUtf8(const std::string& s) {
  SStringW out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1F; len = 2; }
    else if ((c >> 4) == 0xE) { cp = c & 0x0F; len = 3; }
    else if ((c >> 3) == 0x1E) { cp = c & 0x07; len = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    if (i + len > s.size()) { out.push_back(0xFFFD); break; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { out.push_back(0xFFFD); ++i; continue; }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string SStringW::ToUtf8() const {
  std::string out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    char32_t cp = (*this)[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < size() && (*this)[i + 1] >= 0xDC00 && (*this)[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + ((*this)[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) { out.push_back(static_cast<char>(0xC0 | (cp >> 6))); out.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
    else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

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
  int r, g, b, a = 255;
  if (std::sscanf(s.c_str(), "rgba(%d,%d,%d,%d)", &r, &g, &b, &a) == 4 ||
      std::sscanf(s.c_str(), "rgb(%d,%d,%d)", &r, &g, &b) == 3) {
    *out = RGBA(r, g, b, a);
    return true;
  }
  return false;
}

static thread_local std::string tLastError;
const std::string& GetLastUiError() { return tLastError; }
void SetLastUiError(const std::string& message) {
  tLastError = message;
  std::fprintf(stderr, "[soui] %s\n", message.c_str());
}

}  // namespace SOUI
