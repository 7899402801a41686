#include "outside_data.h"

#include <glib.h>

#include <cstring>

#include "utf.h"

namespace SOUI {
namespace {

std::u16string FromUtf16(const unsigned char* b, size_t n, bool bigEndian) {
  std::u16string units;
  for (size_t i = 0; i + 1 < n; i += 2) {
    const char16_t u = static_cast<char16_t>(bigEndian ? (b[i] << 8) | b[i + 1] : b[i] | (b[i + 1] << 8));
    if (u == 0) break;  // the terminator
    units.push_back(u);
  }
  // Lone surrogates become U+FFFD.
  std::u16string out;
  suite_text::forEachUtf16CodePoint(units, [&](char32_t cp) { suite_text::appendUtf16(out, cp); });
  return out;
}

bool ValidUtf8(const std::string& s) { return suite_text::utf16ToUtf8(suite_text::utf8ToUtf16(s)) == s; }

// Some code unit before the terminator is a Latin-1 character in UTF-16LE
// (low byte set, high byte NUL), as the ASCII scheme of every link is.
bool HasLatin1UnitLe(const unsigned char* b, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    if (b[i] == 0 && b[i + 1] == 0) return false;
    if (b[i] != 0 && b[i + 1] == 0) return true;
  }
  return false;
}

}  // namespace

std::u16string DecodeMozUrl(const unsigned char* b, size_t n) {
  if (n == 0 || b == nullptr) return {};
  if (n % 2 == 0 && b[0] == 0xFF && b[1] == 0xFE) return FromUtf16(b + 2, n - 2, false);
  if (n % 2 == 0 && b[0] == 0xFE && b[1] == 0xFF) return FromUtf16(b + 2, n - 2, true);
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    b += 3;
    n -= 3;
  }
  // UTF-8 text holds no NUL but its terminator; UTF-16 of an even-length
  // UTF-8 link with a terminator is no UTF-16, so valid UTF-8 wins.
  size_t text = n;
  while (text > 0 && b[text - 1] == 0) --text;
  const std::string utf8(reinterpret_cast<const char*>(b), text);
  const bool innerNul = std::memchr(b, 0, text) != nullptr;
  if (!innerNul && ValidUtf8(utf8)) return suite_text::utf8ToUtf16(utf8);
  if (n % 2 == 0 && HasLatin1UnitLe(b, n)) return FromUtf16(b, n, false);
  // Neither: what stands before the first NUL, broken sequences replaced.
  return suite_text::utf8ToUtf16(utf8.substr(0, utf8.find('\0')));
}

std::vector<std::u16string> FilesFromUris(const char* const* uris) {
  std::vector<std::u16string> files;
  for (const char* const* u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);  // local files only
    if (path) files.push_back(SStringW::FromUtf8(path));
    g_free(path);
  }
  return files;
}

}  // namespace SOUI
