// Text conversions at the client's boundaries. The "ANSI code page" is UTF-8
// here; UTF-16 (what the UI holds) is real. Broken sequences become U+FFFD.
#pragma once

#include <string>

std::string WideToAnsi(const std::u16string& text);
// A null text, or one that is not valid UTF-8, gives an empty string; valid
// text comes back unchanged ("ANSI" and UTF-8 are the same code set).
std::string AnsiToUtf8(const char* text);
std::string Utf8ToAnsi(const char* text);
// A new zero-terminated buffer the caller frees with delete[]; null for a null text.
char16_t* AnsiToWideAlloc(const char* text);
// Always fills out; false when the text was not valid UTF-8, so out holds
// U+FFFD in place of what could not be read.
// Converts exactly (as many units as the text needs, no padding).
bool AnsiToWideStr(const std::string& text, std::u16string& out);
// Converts exactly; false for a lone surrogate, which out holds as U+FFFD.
bool WideToAnsiStr(const std::u16string& text, std::string& out);
// Replaces every occurrence, left to right, never searching inside an inserted
// replacement. An empty find text changes nothing. Returns -1, as the
// callers expect.
int ReplaceAllW(std::u16string& text, const std::u16string& find, const std::u16string& replacement);
