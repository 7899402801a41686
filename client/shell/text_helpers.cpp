/*
 * Converts text between UTF-8 and UTF-16 and judges validity by converting back and comparing; the
 * replacement edits its text in place.
 */
#include "text_helpers.h"

#include <cstring>

#include "utf.h"

std::string WideToAnsi(const std::u16string& text) { return suite_text::utf16ToUtf8(text); }

std::string AnsiToUtf8(const char* text) {
  if (text == nullptr) return std::string();
  // The byte FF, for example, becomes U+FFFD and then EF BF BD, which differs from the input.
  std::string out = suite_text::utf16ToUtf8(suite_text::utf8ToUtf16(text));
  // Text that does not read back unchanged was not valid: the conversion failed.
  return out == text ? out : std::string();
}

std::string Utf8ToAnsi(const char* text) { return AnsiToUtf8(text); }

char16_t* AnsiToWideAlloc(const char* text) {
  if (text == nullptr) return nullptr;
  const std::u16string wide = suite_text::utf8ToUtf16(text);
  // The extra unit holds the terminator, which memcpy does not copy.
  auto* buffer = new char16_t[wide.size() + 1];
  std::memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
  buffer[wide.size()] = u'\0';
  return buffer;
}

bool AnsiToWideStr(const std::string& text, std::u16string& out) {
  out = suite_text::utf8ToUtf16(text);
  // Valid UTF-8 survives the round trip unchanged; anything that was replaced does not.
  return suite_text::utf16ToUtf8(out) == text;
}

bool WideToAnsiStr(const std::u16string& text, std::string& out) {
  out = suite_text::utf16ToUtf8(text);
  return suite_text::utf8ToUtf16(out) == text;
}

int ReplaceAllW(std::u16string& text, const std::u16string& find, const std::u16string& replacement) {
  // An empty find text matches at every position, so the loop below could run without end.
  if (find.empty()) return -1;
  std::u16string::size_type pos = 0;
  while ((pos = text.find(find, pos)) != std::u16string::npos) {
    text.replace(pos, find.size(), replacement);
    // Replacing "a" by "aa" in "aXa" moves pos from 0 to 2; the next match is at 3 and pos ends at
    // 5.
    pos += replacement.size();
  }
  return -1;
}
