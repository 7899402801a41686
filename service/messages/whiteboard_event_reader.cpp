#include "whiteboard_event_reader.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "whiteboard_data_action.h"

namespace lmws {

namespace {

// Deeper texts are left to the permissive reader (which refuses past 1000).
constexpr int kMaxDepth = 64;

// A number typed as the permissive reader types it: an integer token that
// fits 64 bits stays an integer (unsigned only above the signed range),
// anything else is a real.
struct Number {
    enum Kind { kInt, kUint, kReal } kind = kInt;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;

    double asDouble() const {
        switch (kind) {
            case kInt: return static_cast<double>(i);
            case kUint: return static_cast<double>(u);
            default: return d;
        }
    }
    // A whole number within 32 bits (3.0 counts).
    bool isInt32() const {
        switch (kind) {
            case kInt: return i >= INT_MIN && i <= INT_MAX;
            case kUint: return u <= static_cast<uint64_t>(INT_MAX);
            default:
                return std::isfinite(d) && d >= double(INT_MIN) && d <= double(INT_MAX) &&
                       std::trunc(d) == d;
        }
    }
    int asInt32() const {
        switch (kind) {
            case kInt: return static_cast<int>(i);
            case kUint: return static_cast<int>(u);
            default: return static_cast<int>(d);
        }
    }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first '"', '\\' or NUL at or after p, or end.
const char* plainRunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
            _mm_cmpeq_epi8(chunk, zero));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\' && *p != '\0') ++p;
    return p;
}

void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Strict JSON over [begin, end). Every read returns false when the text leaves
// strict JSON or holds something whose permissive reading this reader does
// not reproduce; nothing read so far is then used. A NUL byte counts as such:
// the permissive reader stops the text there.
class StrictReader {
public:
    StrictReader(const char* begin, const char* end) : p_(begin), end_(end) {}

    // The next byte after white space, '\0' at the end.
    char peek() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
        return p_ < end_ ? *p_ : '\0';
    }
    void advance() { ++p_; }

    // After a value: true with more set at ',' (taken) or cleared at ']' (taken).
    bool separator(bool& more) {
        const char c = peek();
        if (c != ',' && c != ']') return false;
        ++p_;
        more = c == ',';
        return true;
    }

    bool readNumber(Number& out) {
        const char* start = p_;
        const char* p = p_;
        const bool negative = p < end_ && *p == '-';
        if (negative) ++p;
        const char* digits = p;
        if (p < end_ && *p == '0') {
            ++p;
        } else if (p < end_ && *p >= '1' && *p <= '9') {
            while (p < end_ && isDigit(*p)) ++p;
        } else {
            return false;
        }
        const char* digitsEnd = p;
        bool real = false;
        if (p < end_ && *p == '.') {
            real = true;
            ++p;
            if (p == end_ || !isDigit(*p)) return false;
            while (p < end_ && isDigit(*p)) ++p;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            real = true;
            ++p;
            if (p < end_ && (*p == '+' || *p == '-')) ++p;
            if (p == end_ || !isDigit(*p)) return false;
            while (p < end_ && isDigit(*p)) ++p;
        }
        p_ = p;
        if (!real) {
            // Integers up to 2^64-1, or down to -2^63; beyond, a real.
            const uint64_t limit = negative ? (uint64_t(1) << 63) : UINT64_MAX;
            uint64_t value = 0;
            bool fits = true;
            for (const char* q = digits; q < digitsEnd; ++q) {
                const uint64_t digit = static_cast<uint64_t>(*q - '0');
                if (value > (limit - digit) / 10) {
                    fits = false;
                    break;
                }
                value = value * 10 + digit;
            }
            if (fits) {
                if (negative) {
                    out.kind = Number::kInt;
                    out.i = value == (uint64_t(1) << 63) ? INT64_MIN : -static_cast<int64_t>(value);
                } else if (value <= static_cast<uint64_t>(INT64_MAX)) {
                    out.kind = Number::kInt;
                    out.i = static_cast<int64_t>(value);
                } else {
                    out.kind = Number::kUint;
                    out.u = value;
                }
                return true;
            }
        }
        // Correctly rounded, as the permissive reader's stream conversion is;
        // overflow and underflow are left to it.
        double value = 0;
        const auto result = std::from_chars(start, p, value);
        if (result.ec != std::errc() || result.ptr != p) return false;
        out.kind = Number::kReal;
        out.d = value;
        return true;
    }

    // At '"'. out may be null to check the string without keeping it.
    bool readString(std::string* out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            p_ = plainRunEnd(p_, end_);
            if (out) out->append(run, static_cast<size_t>(p_ - run));
            if (p_ == end_ || *p_ == '\0') return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (end_ - p_ < 2) return false;
            const char escape = p_[1];
            p_ += 2;
            char plain;
            switch (escape) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    unsigned cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hexValue(p_[k]);
                        if (h < 0) return false;
                        cp = cp * 16 + static_cast<unsigned>(h);
                    }
                    p_ += 4;
                    // Surrogates are left to the permissive reader's own pairing rules.
                    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
                    if (out) appendUtf8(*out, cp);
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
    }

    // true or false; anything else is not a boolean.
    bool readLiteral(const char* word) {
        const size_t n = strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    bool skipValue(int depth) {
        if (depth > kMaxDepth) return false;
        switch (peek()) {
            case '"': return readString(nullptr);
            case 't': return readLiteral("true");
            case 'f': return readLiteral("false");
            case 'n': return readLiteral("null");
            case '[': {
                ++p_;
                if (peek() == ']') {
                    ++p_;
                    return true;
                }
                bool more = true;
                while (more) {
                    if (!skipValue(depth + 1) || !separator(more)) return false;
                }
                return true;
            }
            case '{': {
                ++p_;
                if (peek() == '}') {
                    ++p_;
                    return true;
                }
                for (;;) {
                    if (peek() != '"' || !readString(nullptr)) return false;
                    if (peek() != ':') return false;
                    ++p_;
                    if (!skipValue(depth + 1)) return false;
                    const char c = peek();
                    if (c != '}' && c != ',') return false;
                    ++p_;
                    if (c == '}') return true;
                }
            }
            default: {
                const char c = peek();
                if (c != '-' && !isDigit(c)) return false;
                Number ignored;
                return readNumber(ignored);
            }
        }
    }

    // A boolean element: true with value set; false (nothing read) for other kinds.
    bool peekBool(bool& value) {
        const char c = peek();
        if (c == 't' && readLiteral("true")) {
            value = true;
            return true;
        }
        if (c == 'f' && readLiteral("false")) {
            value = false;
            return true;
        }
        return false;
    }

private:
    const char* p_;
    const char* end_;
};

bool startsNumber(char c) { return c == '-' || isDigit(c); }

}  // namespace

std::atomic<bool> detail::strictEventReader{true};
std::atomic<unsigned long> detail::permissiveEventReads{0};

bool strictEventReaderEnabled() { return detail::strictEventReader.load(std::memory_order_relaxed); }
void countPermissiveEventRead() { detail::permissiveEventReads.fetch_add(1, std::memory_order_relaxed); }

}  // namespace lmws

using lmws::Number;
using lmws::StrictReader;
using lmws::startsNumber;

// What parseFromJson gives for a plain-JSON text, with the permissive reader's
// rules: a root other than a two-element array resets the position to 0; an
// action array of fewer than three numbers (or an id beyond int) resets it to
// -1; both keep name, text and parameters.
bool WhiteBoardDataAction::readEventStrict(const char* begin, const char* end) {
    StrictReader r(begin, end);
    const char first = r.peek();
    if (first != '[') {
        if (first == '\0' || !r.skipValue(0)) return false;
        resetPosition(0);
        return true;
    }
    r.advance();
    if (r.peek() == ']') {
        resetPosition(0);
        return true;
    }
    bool more = false;
    if (!r.skipValue(1) || !r.separator(more)) return false;
    if (!more) {
        resetPosition(0);
        return true;
    }

    // The action array, read into locals: nothing changes before the text is whole.
    Number position[3];
    int numbers = 0;  // leading elements that are numbers, up to three
    unsigned count = 0;
    bool hasName = false;
    std::string name;
    bool hasEnd3 = false, end3 = false, hasEnd5 = false, end5 = false;
    bool hasText = false;
    std::string text;
    std::vector<Param> list;
    if (r.peek() != '[') {
        if (!r.skipValue(1)) return false;
    } else {
        r.advance();
        bool moreItems = true;
        if (r.peek() == ']') {
            r.advance();
            moreItems = false;
        }
        for (; moreItems; ++count) {
            const char c = r.peek();
            if (count < 3 && startsNumber(c)) {
                if (!r.readNumber(position[count])) return false;
                if (numbers == static_cast<int>(count)) ++numbers;
            } else if (count == 3 && c == '"') {
                if (!r.readString(&name)) return false;
                hasName = true;
            } else if (count == 3 && r.peekBool(end3)) {
                hasEnd3 = true;
            } else if (count == 4 && c == '[') {
                r.advance();
                bool moreParams = true;
                if (r.peek() == ']') {
                    r.advance();
                    moreParams = false;
                }
                while (moreParams) {
                    const char p = r.peek();
                    Param param;
                    if (startsNumber(p)) {
                        Number n;
                        if (!r.readNumber(n)) return false;
                        if (n.isInt32()) {
                            param.setInt(n.asInt32());
                        } else {
                            param.setDouble(n.asDouble());
                        }
                    } else if (p == '"') {
                        std::string value;
                        if (!r.readString(&value)) return false;
                        param.setString(value.c_str());
                    } else if (!r.skipValue(3)) {
                        return false;
                    }
                    list.push_back(std::move(param));
                    if (!r.separator(moreParams)) return false;
                }
            } else if (count == 5 && r.peekBool(end5)) {
                hasEnd5 = true;
            } else if (count == 6 && c == '"') {
                if (!r.readString(&text)) return false;
                hasText = true;
            } else if (!r.skipValue(2)) {
                return false;
            }
            if (!r.separator(moreItems)) return false;
        }
    }
    if (!r.separator(more)) return false;
    if (more) {
        // More than two elements: read to the root's end so the text is known whole.
        while (more) {
            if (!r.skipValue(1) || !r.separator(more)) return false;
        }
        resetPosition(0);
        return true;
    }

    int id = 0;
    // The id passes through float, as on the permissive path.
    if (count < 3 || numbers < 3 ||
        !lmws::truncateToInt(lmws::toFloat(position[2].asDouble()), id)) {
        resetPosition(-1);
        return true;
    }
    x = lmws::toFloat(position[0].asDouble());
    y = lmws::toFloat(position[1].asDouble());
    actionId = id;
    actionName = hasName ? std::move(name) : std::string();
    texttoolText = hasText ? std::move(text) : std::string();
    isEnd = false;
    if (hasEnd3) isEnd = end3;
    if (hasEnd5) isEnd = end5;
    params.swap(list);  // empty without a parameter array
    return true;
}
