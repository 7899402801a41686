#pragma once
#include <cstdint>
#include <string>

#include "lmws_export.h"

struct TimeOfDay {
    int32_t seconds;       // seconds since 1970-01-01 00:00 on the local clock
    int32_t milliseconds;  // millisecond part of the local time
};

// RFC 1321 context.
struct Md5Digest {
    uint32_t state[4];
    uint64_t bitCount;
    unsigned char buffer[64];
    unsigned char digest[16];
    bool finished;
};

void md5Init(Md5Digest* context);
void md5Update(Md5Digest* context, const void* data, size_t length);
void md5Final(Md5Digest* context);
// 32 lower-case hex digits, or "" before the digest is finished.
std::string md5Hex(const Md5Digest& context);

// MD5 of text as 32 lower-case hex digits. A buffer smaller than 33 bytes
// receives an empty text (nothing is written past size).
LMWS_API void getMd5Str(const char* text, char* out, unsigned size);

LMWS_API std::string base64Encode(const unsigned char* data, unsigned length);
// Stops at the first '=' or character outside the alphabet.
LMWS_API std::string base64Decode(const std::string& text);

LMWS_API int getLocalTimeOfDay(TimeOfDay* out);
LMWS_API std::string intToString(int value);

// The "ANSI code page" is UTF-8 here; UTF-16 conversions are real.
LMWS_API std::wstring ansiToWide(const std::string& text);
LMWS_API std::string ansiToUtf8(const char* text);
LMWS_API std::string utf8ToAnsi(const char* text);
LMWS_API std::string wideToAnsi(const wchar_t* text);
LMWS_API std::u16string utf8ToUtf16(const std::string& text);
LMWS_API std::string utf16ToUtf8(const std::u16string& text);
