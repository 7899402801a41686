/*
 * Provides MD5, Base64, the local time and text conversions. An MD5 runs as md5Init, then
 * md5Update as often as needed, md5Final and md5Hex, with the Md5Digest struct carrying everything
 * between the calls; getMd5Str runs that chain for one C string. Narrow text is handled as UTF-8
 * and converted by code point through suite_text. Nothing is kept between calls outside the
 * caller's own objects.
 */
#include "utilities.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "utf.h"

namespace {

// The position of a character is its 6-bit value; base64Value is the inverse and has to match it.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 1321 per-step shifts and sine-derived constants.
const uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined. The table's
// shifts run from 4 to 23.
uint32_t rotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Mixes one full 64-byte block into the running state, in four groups of 16 steps that differ in
// how f and the word index g are formed.
void md5Block(uint32_t state[4], const unsigned char block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Words are read low byte first, so the bytes 01 02 03 04 give 0x04030201. Shifting makes
        // this independent of the machine's byte order and of the block's alignment.
        m[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
               (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
               (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each group visits all 16 words once in its own order; this one starts with words 1,
            // 6, 11 and 0.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The values move round by one place. d is saved before it is overwritten, and b is
        // computed while a still holds its old value; another order would mix values of two steps.
        const uint32_t next = d;
        d = c;
        c = b;
        b = b + rotateLeft(a + f + kSine[i] + m[g], kShift[i]);
        a = next;
    }
    // The block's result is added to the state it started from; unsigned overflow wraps as the
    // algorithm requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Has to come before the first md5Update. It resets every field, so a finished context can be used
// again.
void md5Init(Md5Digest* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->bitCount = 0;
    std::memset(context->buffer, 0, sizeof(context->buffer));
    std::memset(context->digest, 0, sizeof(context->digest));
    context->finished = false;
}

// A text may be split over calls in any way, since bytes that do not fill a block wait in the
// buffer. On a new context 70 bytes hash one block and leave 6 waiting.
void md5Update(Md5Digest* context, const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The fill level is derived from bitCount, so it must be read before the count goes up.
    size_t used = static_cast<size_t>((context->bitCount / 8) % 64);
    context->bitCount += static_cast<uint64_t>(length) * 8;
    while (length > 0) {
        const size_t take = (64 - used < length) ? 64 - used : length;
        std::memcpy(context->buffer + used, bytes, take);
        used += take;
        bytes += take;
        length -= take;
        if (used == 64) {
            md5Block(context->state, context->buffer);
            used = 0;
        }
    }
}

void md5Final(Md5Digest* context) {
    // Saved first because the padding also goes through md5Update and raises bitCount, while the
    // trailer must hold the length of the text alone.
    const uint64_t bits = context->bitCount;
    const unsigned char pad = 0x80;
    md5Update(context, &pad, 1);
    // Zeros follow until 56 bytes of a block are used, which leaves 8 for the length. A 3-byte
    // text gets 0x80 and 52 zeros; a 56-byte text spills into a second block.
    const unsigned char zero = 0;
    while ((context->bitCount / 8) % 64 != 56) md5Update(context, &zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    // These 8 bytes complete the block, so md5Update hashes it and the state is final when the
    // digest is copied out.
    md5Update(context, length, 8);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            context->digest[i * 4 + k] = static_cast<unsigned char>(context->state[i] >> (8 * k));
        }
    }
    context->finished = true;
}

std::string md5Hex(const Md5Digest& context) {
    if (!context.finished) return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : context.digest) {
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

void getMd5Str(const char* text, char* out, unsigned size) {
    if (out == nullptr || size == 0) return;
    // 32 digits and the terminator need 33 bytes; the caller gets an empty text instead of a
    // shortened digest.
    if (size < 33) {
        out[0] = '\0';
        return;
    }
    Md5Digest context;
    md5Init(&context);
    // A null text gives the digest of an empty one.
    if (text != nullptr) md5Update(&context, text, std::strlen(text));
    md5Final(&context);
    const std::string hex = md5Hex(context);
    std::memcpy(out, hex.c_str(), hex.size() + 1);
}

std::string base64Encode(const unsigned char* data, unsigned length) {
    std::string out;
    if (data == nullptr) return out;
    // Rounds up to whole groups: 4 bytes need 2 groups, so 8 characters.
    out.reserve((length + 2) / 3 * 4);
    unsigned i = 0;
    // Runs while three bytes are left, so 0, 1 or 2 remain for the branches below.
    for (; i + 2 < length; i += 3) {
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (length - i == 1) {
        // One byte fills two characters, the second padded with zero bits: "M" becomes "TQ==".
        const uint32_t v = data[i] << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        // Two bytes fill three characters: "Ma" becomes "TWE=".
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64Decode(const std::string& text) {
    std::string out;
    int group[4];
    int count = 0;
    for (unsigned char c : text) {
        const int v = base64Value(c);
        if (v < 0) break;  // '=' and every non-alphabet byte end the text
        group[count++] = v;
        if (count == 4) {
            // Four 6-bit values are regrouped into three bytes; the masks remove the bits that
            // already went into the byte before.
            out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
            out += static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2));
            out += static_cast<char>(((group[2] & 3) << 6) | group[3]);
            count = 0;
        }
    }
    // An incomplete last group still counts: two characters give one byte and three give two. A
    // single one carries just 6 bits and yields nothing.
    if (count >= 2) out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
    if (count == 3) out += static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2));
    return out;
}

// Returns 0 on both paths, a null out included.
int getLocalTimeOfDay(TimeOfDay* out) {
    if (out == nullptr) return 0;
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    struct tm local;
    const time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    // The zone's offset turns UTC seconds into local ones; an hour ahead of UTC adds 3600.
    out->seconds = static_cast<int32_t>(now.tv_sec + local.tm_gmtoff);
    out->milliseconds = static_cast<int32_t>(now.tv_usec / 1000);
    return 0;
}

std::string intToString(int value) { return std::to_string(value); }

// Stores one wchar_t per code point, which keeps characters above U+FFFF whole where wchar_t has
// 32 bits, as on Linux.
std::wstring ansiToWide(const std::string& text) {
    std::wstring out;
    suite_text::forEachUtf8CodePoint(text, [&](char32_t cp) { out += static_cast<wchar_t>(cp); });
    return out;
}

std::string wideToAnsi(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    // Stops at the first zero character, so text behind an embedded zero is not converted.
    for (; *text; ++text) suite_text::appendUtf8(out, static_cast<char32_t>(*text));
    return out;
}

// Decodes and encodes again instead of copying the bytes; null gives an empty text.
std::string ansiToUtf8(const char* text) {
    if (text == nullptr) return std::string();
    const std::wstring wide = ansiToWide(text);
    return wideToAnsi(wide.c_str());
}

std::string utf8ToAnsi(const char* text) { return ansiToUtf8(text); }

std::u16string utf8ToUtf16(const std::string& text) { return suite_text::utf8ToUtf16(text); }

std::string utf16ToUtf8(const std::u16string& text) { return suite_text::utf16ToUtf8(text); }
