/*
 * Wraps the JSON reader so that message nodes can read untidy replies without exceptions or type
 * checks of their own. A text goes through parse into a root value, member and element then walk
 * down it, and the conversions turn the value found into a plain type. Failed lookups yield one
 * shared null value, which the conversions read as empty, 0 or false, so lookups can be chained
 * without testing each step. The is... guards serve callers that must tell a real value from such
 * a default.
 */
#include "json_reading.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lmws {
namespace json {

namespace {

// The reader's default mode: comments allowed, any root, trailing text ignored.
std::unique_ptr<Json::CharReader> makeReader() {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    // Needed for texts that carry more data behind the first value; with true they would be
    // rejected.
    builder["failIfExtra"] = false;
    // A repeated key is accepted, and its last value counts.
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    builder["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Lookups return references, so the null value must outlive them; a function-local static lasts
// until the program ends.
const Json::Value& nullValue() {
    static const Json::Value kNull;
    return kNull;
}

// Both bounds are inclusive. 3.0 passes and 3.5 fails, because truncating changes it; infinity and
// NaN fail the finite test first.
bool isWholeReal(const Json::Value& value, double low, double high) {
    if (value.type() != Json::realValue) return false;
    const double real = value.asDouble();
    return std::isfinite(real) && real >= low && real <= high && std::trunc(real) == real;
}

}  // namespace

bool parse(const std::string& text, Json::Value& root) {
    // Each thread builds its reader once and reuses it, so parsing needs no lock and the settings
    // are not set up again per text.
    thread_local std::unique_ptr<Json::CharReader> reader = makeReader();
    // Reset before and after a failure, so root is null whenever false is returned and holds no
    // half-read tree.
    root = Json::Value();
    try {
        const char* begin = text.data();
        if (!reader->parse(begin, begin + text.size(), &root, nullptr)) {
            root = Json::Value();
            return false;
        }
    } catch (const std::exception&) {
        // Nesting beyond the reader's stack limit.
        root = Json::Value();
        return false;
    }
    return true;
}

bool parseNodeText(const std::string& text, Json::Value& root) {
    const size_t nul = text.find('\0');
    if (nul == std::string::npos) return parse(text, root);
    return parse(text.substr(0, nul), root);
}

// The returned reference points into value or to the shared null, so the parsed root has to stay
// alive and unchanged while it is used. Looking up with find adds no member for a missing key.
const Json::Value& member(const Json::Value& value, const char* key) {
    if (!value.isObject()) return nullValue();
    const Json::Value* found = value.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : nullValue();
}

const Json::Value& element(const Json::Value& value, Json::ArrayIndex index) {
    // The bounds test comes first, so an index past the end reads as null.
    if (!value.isArray() || index >= value.size()) return nullValue();
    return value[index];
}

Json::ArrayIndex size(const Json::Value& value) { return value.isArray() ? value.size() : 0; }

bool isEventArray(const Json::Value& root) { return root.isArray() && root.size() == 2; }

std::string asText(const Json::Value& value) {
    switch (value.type()) {
        case Json::stringValue:
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
        case Json::booleanValue:
            // Numbers and booleans become their text, such as "true". Arrays and objects take the
            // default branch, because asString would throw on them.
            return value.asString();
        default:
            return std::string();
    }
}

WebSocketString asWsText(const Json::Value& value) {
    return WebSocketString(asText(value).c_str());
}

int asInt(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
            // A number beyond 32 bits, such as 4000000000, reads as 0 instead of wrapping or
            // throwing.
            return value.isInt() ? value.asInt() : 0;
        case Json::realValue: {
            const double real = value.asDouble();
            // The fraction is cut off, so the open bounds lie one beyond the int range:
            // 2147483647.9 still gives 2147483647, but 2147483648.0 gives 0. Casting a real out of
            // range would be undefined.
            if (std::isfinite(real) && real > double(INT_MIN) - 1.0 && real < double(INT_MAX) + 1.0)
                return static_cast<int>(real);
            return 0;
        }
        case Json::booleanValue:
            return value.asBool() ? 1 : 0;
        default:
            return 0;
    }
}

int64_t asInt64(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
            // Unsigned values above the signed 64-bit maximum read as 0.
            return value.isInt64() ? static_cast<int64_t>(value.asInt64()) : 0;
        case Json::realValue: {
            const double real = value.asDouble();
            // 2^63 is exactly representable; anything below it in magnitude fits.
            if (std::isfinite(real) && real >= -9223372036854775808.0 && real < 9223372036854775808.0)
                return static_cast<int64_t>(real);
            return 0;
        }
        case Json::booleanValue:
            return value.asBool() ? 1 : 0;
        default:
            return 0;
    }
}

// Any number other than zero is true. Texts are not interpreted, so the string "true" reads as
// false.
bool asBool(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
        case Json::booleanValue:
            return value.asBool();
        default:
            return false;
    }
}

double asDouble(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            return value.asDouble();
        case Json::booleanValue:
            return value.asBool() ? 1.0 : 0.0;
        default:
            return 0.0;
    }
}

bool isText(const Json::Value& value) { return value.isString(); }

// Stricter than asInt, which turns 3.5 into 3 and true into 1; both are refused here.
bool isInteger(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
            return value.isInt();
        case Json::realValue:
            return isWholeReal(value, double(INT_MIN), double(INT_MAX));
        default:
            return false;
    }
}

bool isInteger64(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
            return value.isInt64();
        case Json::realValue:
            // The upper bound is inclusive, so it is the largest double below 2^63, which is 2^63
            // - 1024. 2^63 itself would not fit.
            return isWholeReal(value, -9223372036854775808.0, 9223372036854774784.0);
        default:
            return false;
    }
}

bool isNumber(const Json::Value& value) {
    const Json::ValueType type = value.type();
    return type == Json::intValue || type == Json::uintValue || type == Json::realValue;
}

int leadingInt(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    errno = 0;
    // Reading stops at the first character that is no digit: "12abc" gives 12. strtoll stops at
    // the ends of the long long range, and the tests below narrow that to int, so "99999999999"
    // gives INT_MAX.
    const long long value = std::strtoll(p, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        // With a signed char, bytes from 0x80 up would be negative and count as control
        // characters. Unsigned, they reach the else branch and UTF-8 text passes through
        // unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char code[8];
                    std::snprintf(code, sizeof(code), "\\u%04x", c);
                    out += code;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// Tests for null first, because building a std::string from a null pointer is undefined.
std::string escape(const char* text) { return text ? escape(std::string(text)) : std::string(); }

}  // namespace json
}  // namespace lmws
