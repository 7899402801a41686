// UTF-8 and UTF-16 conversions shared by the service library and the platform
// layers. Invalid input becomes U+FFFD; nothing here fails or reads past the end.
#pragma once

#include <string>

namespace suite_text {

inline bool isScalarValue(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

inline void appendUtf8(std::string& out, char32_t cp) {
    if (!isScalarValue(cp)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline void appendUtf16(std::u16string& out, char32_t cp) {
    if (!isScalarValue(cp)) cp = 0xFFFD;
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (cp >> 10));
        out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

// Calls emit(code point) for each character of UTF-8 text. A broken sequence
// gives one U+FFFD and decoding resumes at the byte that broke it; overlong
// forms and surrogates give U+FFFD.
template <typename Emit>
void forEachUtf8CodePoint(const std::string& text, Emit emit) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        char32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            emit(char32_t{0xFFFD});
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k <= extra; ++k) {
            if (i + k >= n || (s[i + k] & 0xC0) != 0x80) break;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (k <= extra) {
            emit(char32_t{0xFFFD});
            i += k;
            continue;
        }
        const bool overlong = (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
                              (extra == 3 && cp < 0x10000);
        emit(overlong || !isScalarValue(cp) ? char32_t{0xFFFD} : cp);
        i += extra + 1;
    }
}

// Calls emit(code point) for each character of UTF-16 text; a lone surrogate
// gives U+FFFD.
template <typename Emit>
void forEachUtf16CodePoint(const std::u16string& text, Emit emit) {
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        emit(cp);
    }
}

inline std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    forEachUtf8CodePoint(text, [&](char32_t cp) { appendUtf16(out, cp); });
    return out;
}

inline std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    forEachUtf16CodePoint(text, [&](char32_t cp) { appendUtf8(out, cp); });
    return out;
}

}  // namespace suite_text
