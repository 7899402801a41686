// Decodes arbitrary bytes as UTF-8 and as UTF-16 and checks the results
// against a strict validator written apart from the decoders: what they
// produce is always well formed, and well-formed input survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utf.h"

namespace {

// Well-formed UTF-8 per the Unicode standard's table of byte sequences.
bool validUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        size_t extra;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + extra >= n && extra > 0) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char b = s[i + k];
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
        }
        i += extra + 1;
    }
    return true;
}

bool validUtf16(const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::u16string wide = suite_text::utf8ToUtf16(bytes);
    check(validUtf16(wide));
    const std::string narrow = suite_text::utf16ToUtf8(wide);
    check(validUtf8(narrow));
    if (validUtf8(bytes)) check(narrow == bytes);
    // Once decoded, text keeps its form.
    check(suite_text::utf8ToUtf16(narrow) == wide);

    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    const std::string fromUnits = suite_text::utf16ToUtf8(units);
    check(validUtf8(fromUnits));
    const std::u16string back = suite_text::utf8ToUtf16(fromUnits);
    check(validUtf16(back));
    if (validUtf16(units)) check(back == units);
    return 0;
}
