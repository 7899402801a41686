// Reads of JSON that comes from outside the process (the browser, the page
// process, the host): a member of a value that is not an object, or a value
// of another type than the one asked for, reads as absent. JsonCpp's own
// conversions throw on a type mismatch, and an exception on a reader thread
// ends the program.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace browser_internal {

inline const Json::Value& Field(const Json::Value& v, const char* key) {
    if (!v.isObject()) return Json::Value::nullSingleton();
    const Json::Value* found = v.find(key, key + std::strlen(key));
    return found ? *found : Json::Value::nullSingleton();
}

inline std::string Text(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }
// Whole numbers only (3.0 counts); anything else is `otherwise`.
inline int Int(const Json::Value& v, int otherwise = 0) { return v.isInt() ? v.asInt() : otherwise; }
inline uint32_t UInt(const Json::Value& v) { return v.isUInt() ? v.asUInt() : 0; }
inline int64_t Int64(const Json::Value& v) { return v.isInt64() ? v.asInt64() : 0; }
inline bool Bool(const Json::Value& v) { return v.isBool() && v.asBool(); }

}  // namespace browser_internal
