// Text conversions at the client's boundaries. The "ANSI code page" is UTF-8
// here; UTF-16 (what the UI holds) is real. Broken sequences become U+FFFD.
#pragma once

#include <string>

std::string WideToAnsi(const std::u16string& text);
// A null text gives an empty string.
std::string AnsiToUtf8(const char* text);
std::string Utf8ToAnsi(const char* text);
// A new zero-terminated buffer the caller frees with delete[]; null for a null text.
char16_t* AnsiToWideAlloc(const char* text);
// Always fills out; false when the text was not valid UTF-8, so out holds
// U+FFFD in place of what could not be read.
bool AnsiToWideStr(const std::string& text, std::u16string& out);
// Replaces every occurrence, left to right, never searching inside an inserted
// replacement. An empty find text changes nothing.
void ReplaceAllW(std::u16string& text, const std::u16string& find, const std::u16string& replacement);
