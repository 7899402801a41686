// Text helpers shared inside the layer.
#pragma once

#include <string>

namespace browser_internal {

// Invalid input becomes U+FFFD; never fails.
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);
void AppendCodePoint(std::u16string& out, char32_t cp);

std::string Base64Encode(const std::string& bytes);
// False on a character outside the alphabet.
bool Base64Decode(const std::string& text, std::string& out);

}  // namespace browser_internal
