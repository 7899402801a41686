/*
 * Wraps each typed set in a one-member JSON object and passes its text to the engine, and answers
 * each typed read by asking for one key and copying its member out of the reply. Setters check
 * their arguments, build a cJSON item and meet in send(). Typed getters go through queryTyped(),
 * which adds a type check to queryParameter(), and write their output only on success.
 * ParameterSession holds such an interface for one scope, and readCallId() uses it to fetch the
 * call id.
 */
#include "engine_parameter.h"

#include <cjson/cJSON.h>

#include <string>

#include "rtc_string.h"

namespace orvex::rtc {

namespace cjson = commons::cjson;

namespace {

// Returned for a refused argument, before the engine is asked, and also when an answer has a
// different JSON type than the getter wants.
constexpr int kInvalidArgument = -2;
constexpr int kNotAnswered = -1;

bool has_text(const char* text) { return text && *text; }

}  // namespace

void RtcEngineParameterImpl::release() { delete this; }

// setInt("k", 5) arrives here as a number item and leaves as an object whose only member is k with
// value 5. The object owns the item once it is added, so callers must not delete it.
int RtcEngineParameterImpl::send(const char* key, cJSON* item) {
    cjson::JsonWrapper object;
    object.setObject();
    // The key becomes a member name, escaped when printed: it cannot end
    // the object early and add members of its own.
    cJSON_AddItemToObject(object.node(), key, item);
    return engine_->setParameters(object.toString(false).c_str());
}

int RtcEngineParameterImpl::setBool(const char* key, bool value) {
    if (!has_text(key)) return kInvalidArgument;
    return send(key, cJSON_CreateBool(value));
}

int RtcEngineParameterImpl::setInt(const char* key, int value) {
    if (!has_text(key)) return kInvalidArgument;
    return send(key, cJSON_CreateNumber(value));
}

int RtcEngineParameterImpl::setUInt(const char* key, unsigned int value) {
    if (!has_text(key)) return kInvalidArgument;
    // A double holds each 32-bit unsigned value exactly, so 4294967295 is sent as itself and not
    // as -1.
    return send(key, cJSON_CreateNumber(static_cast<double>(value)));
}

int RtcEngineParameterImpl::setNumber(const char* key, double value) {
    if (!has_text(key)) return kInvalidArgument;
    return send(key, cJSON_CreateNumber(value));
}

int RtcEngineParameterImpl::setString(const char* key, const char* value) {
    // Only a null value is refused; an empty string is a valid value and is sent.
    if (!has_text(key) || !value) return kInvalidArgument;
    return send(key, cJSON_CreateString(value));
}

// Despite the name, a number or an array passes too: the text 5 sends key with the number 5.
int RtcEngineParameterImpl::setObject(const char* key, const char* value) {
    if (!has_text(key) || !value) return kInvalidArgument;
    // The value is parsed on its own and must be the whole text: a text
    // such as `1,"other.key":2` cannot smuggle in a second parameter.
    cJSON* parsed = cJSON_ParseWithOpts(value, nullptr, true);
    if (!parsed) return kInvalidArgument;
    return send(key, parsed);
}

int RtcEngineParameterImpl::setArray(const char* key, const cjson::JsonWrapper& array) {
    if (!has_text(key) || !array.isArray()) return kInvalidArgument;
    // send() takes ownership of what it gets, so it is handed a clone and the caller keeps its
    // array.
    return send(key, array.clone());
}

int RtcEngineParameterImpl::setParameters(const char* parameters) {
    if (!has_text(parameters)) return kInvalidArgument;
    return engine_->setParameters(parameters);
}

int RtcEngineParameterImpl::setProfile(const char* profile, bool merge) {
    if (!has_text(profile)) return kInvalidArgument;
    return engine_->setProfile(profile, merge);
}

// Turns C:\a\b into C:/a/b. A refused path leaves result untouched.
int RtcEngineParameterImpl::convertPath(const char* path, IString*& result) {
    if (!has_text(path)) return kInvalidArgument;
    std::string converted(path);
    for (char& c : converted) {
        if (c == '\\') c = '/';
    }
    replace_string(result, new RtcString(std::move(converted)));
    return 0;
}

// The request is an array with one string: key "k" with argument "7" asks for "k:7", but the
// answer is looked up under plain "k".
int RtcEngineParameterImpl::queryParameter(const char* key, const char* argument, cjson::JsonWrapper& value) {
    cjson::JsonWrapper request;
    request.setArray();
    if (key) {
        std::string entry(key);
        if (has_text(argument)) entry.append(":").append(argument);
        request.pushBackString(entry.c_str());
    }
    const int result = engine_->getParameters(request.toString(false).c_str(), value);
    if (result != 0) return result;
    const cJSON* member = key && value.isObject() ? value.getItem(key) : nullptr;
    if (!member) return kNotAnswered;
    // Copied before the answer it belongs to is let go.
    value.setNode(cJSON_Duplicate(member, true));
    return 0;
}

int RtcEngineParameterImpl::queryTyped(const char* key, int type, cjson::JsonWrapper& holder) {
    const int result = queryParameter(key, nullptr, holder);
    if (result != 0) return result;
    int found = cjson::type_of(holder.node());
    // cJSON has separate types for true and false. Folding true into false lets getBool() ask for
    // one type and accept both.
    if (found == cjson::kTypeTrue) found = cjson::kTypeFalse;
    return found == type ? 0 : kInvalidArgument;
}

int RtcEngineParameterImpl::getBool(const char* key, bool& value) {
    cjson::JsonWrapper holder;
    const int result = queryTyped(key, cjson::kTypeFalse, holder);
    // The output is written only on success, so a caller can preset a default and keep it when the
    // read fails.
    if (result == 0) value = cJSON_IsTrue(holder.node());
    return result;
}

int RtcEngineParameterImpl::getInt(const char* key, int& value) {
    cjson::JsonWrapper holder;
    const int result = queryTyped(key, cjson::kTypeNumber, holder);
    if (result == 0) value = holder.asInt(0);
    return result;
}

int RtcEngineParameterImpl::getUInt(const char* key, unsigned int& value) {
    cjson::JsonWrapper holder;
    const int result = queryTyped(key, cjson::kTypeNumber, holder);
    if (result == 0) value = holder.asUInt(0);
    return result;
}

int RtcEngineParameterImpl::getNumber(const char* key, double& value) {
    cjson::JsonWrapper holder;
    const int result = queryTyped(key, cjson::kTypeNumber, holder);
    if (result == 0) value = holder.asDouble(0);
    return result;
}

int RtcEngineParameterImpl::queryText(const char* key, int type, IString*& value) {
    cjson::JsonWrapper holder;
    const int result = queryTyped(key, type, holder);
    if (result != 0) return result;
    // A string is handed over as its bare characters, without JSON quotes; an object or array is
    // printed back as JSON text.
    std::string text = type == cjson::kTypeString ? std::string(holder.asString("")) : holder.toString(false);
    replace_string(value, new RtcString(std::move(text)));
    return 0;
}

int RtcEngineParameterImpl::getString(const char* key, IString*& value) {
    return queryText(key, cjson::kTypeString, value);
}

int RtcEngineParameterImpl::getObject(const char* key, IString*& value) {
    return queryText(key, cjson::kTypeObject, value);
}

int RtcEngineParameterImpl::getArray(const char* key, IString*& value) {
    return queryText(key, cjson::kTypeArray, value);
}

ParameterSession::ParameterSession(IRtcEngine* engine) {
    void* out = nullptr;
    result_ = engine->queryInterface(kInterfaceParameter, &out);
    // On failure parameter_ stays null, so the destructor releases nothing. Check result() before
    // using the arrow operator, which would return that null.
    if (result_ != 0) return;
    parameter_ = static_cast<IRtcEngineParameter*>(out);
    if (!parameter_) result_ = kNotAnswered;
}

ParameterSession::~ParameterSession() {
    if (parameter_) parameter_->release();
}

int readCallId(IRtcEngine* engine, IString** callId) {
    if (!callId) return kInvalidArgument;
    ParameterSession parameter(engine);
    if (parameter.result() != 0) return parameter.result();
    // Read into a local first, so that an empty id can be dropped without touching the caller's
    // object.
    IString* fresh = nullptr;
    const int result = parameter->getString("rtc.call_id", fresh);
    if (result != 0) return result;
    if (fresh->empty()) {
        // No call: nothing to hand over, and the caller's object stays.
        fresh->release();
        return kNotAnswered;
    }
    replace_string(*callId, fresh);
    return 0;
}

}  // namespace orvex::rtc
