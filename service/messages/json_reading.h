#pragma once
// Permissive JSON reading shared by every message node: a rejected text is
// reported as false, never thrown, and values of an unexpected kind read as
// absent instead of stopping the program.
#include <json/json.h>

#include <cstdint>
#include <string>

#include "websocket_string.h"

namespace lmws {
namespace json {

// Reads the first complete value of text; whatever follows it is ignored.
// Comments are accepted and the root may be any kind of value. Nesting deeper
// than the reader's limit counts as a rejected text.
bool parse(const std::string& text, Json::Value& root);
// As parse, on the text up to its first NUL byte (what node constructors see).
bool parseNodeText(const std::string& text, Json::Value& root);

// Member lookup that treats anything but an object as an object without members.
const Json::Value& member(const Json::Value& value, const char* key);
// Element lookup that treats anything but an array as an empty array.
const Json::Value& element(const Json::Value& value, Json::ArrayIndex index);
// Number of elements of an array, 0 for anything else.
Json::ArrayIndex size(const Json::Value& value);
// An array of exactly two elements: the shape of a socket.io event.
bool isEventArray(const Json::Value& root);

// Unguarded conversions; kinds the conversion does not accept read as null.
std::string asText(const Json::Value& value);
// The text up to its first NUL, as every node text holds it.
WebSocketString asWsText(const Json::Value& value);
int asInt(const Json::Value& value);
int64_t asInt64(const Json::Value& value);
bool asBool(const Json::Value& value);
double asDouble(const Json::Value& value);

// Guards for reads that keep their preset unless the type matches.
bool isText(const Json::Value& value);
bool isInteger(const Json::Value& value);    // whole number within 32 bits (3.0 counts)
bool isInteger64(const Json::Value& value);  // whole number within 64 bits
bool isNumber(const Json::Value& value);     // any integer or real

// The leading decimal number of text as atoi reads it (0 when there is none),
// without atoi's undefined behaviour for values out of range.
int leadingInt(const std::string& text);

// text with quotes, backslashes and control characters escaped for a JSON
// string literal (the quotes around it are not added).
std::string escape(const std::string& text);
std::string escape(const char* text);

}  // namespace json
}  // namespace lmws
