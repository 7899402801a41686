#pragma once
// `RtcEngineParameterImpl`: turns each typed set into a one-member JSON text
// for the engine's `setParameters` and each typed read into a one-key request
// through its `getParameters`. Holds nothing but the engine pointer, so any
// thread may use it; the engine serialises the work.
#include "json_wrapper.h"
#include "rtc_engine.h"
#include "rtc_engine_parameter.h"

namespace orvex::rtc {

class RtcEngineParameterImpl final : public IRtcEngineParameter {
public:
    explicit RtcEngineParameterImpl(IRtcEngineEx* engine) : engine_(engine) {}

    // Deletes a heap instance handed out by queryInterface.
    void release() override;
    int setBool(const char* key, bool value) override;
    int setInt(const char* key, int value) override;
    int setUInt(const char* key, unsigned int value) override;
    int setNumber(const char* key, double value) override;
    int setString(const char* key, const char* value) override;
    // {key: the parsed text}; -2 unless the text is exactly one JSON value.
    int setObject(const char* key, const char* value) override;
    int getBool(const char* key, bool& value) override;
    int getInt(const char* key, int& value) override;
    int getUInt(const char* key, unsigned int& value) override;
    int getNumber(const char* key, double& value) override;
    int getString(const char* key, IString*& value) override;
    int getObject(const char* key, IString*& value) override;
    int getArray(const char* key, IString*& value) override;
    int setParameters(const char* parameters) override;
    int setProfile(const char* profile, bool merge) override;
    int convertPath(const char* path, IString*& result) override;

    // Reads one key (with "key:argument" when `argument` is not empty) and
    // leaves a copy of its answer in `value`; -1 when the answer lacks it.
    int queryParameter(const char* key, const char* argument, commons::cjson::JsonWrapper& value);
    // {key: a copy of the array}; -2 for a null or empty key or a value that
    // is not an array.
    int setArray(const char* key, const commons::cjson::JsonWrapper& array);

private:
    // Takes `item`, sends {key: item}.
    int send(const char* key, cJSON* item);
    // Reads `key` and checks the answer's type; `item` stays valid while
    // `holder` lives.
    int queryTyped(const char* key, int type, commons::cjson::JsonWrapper& holder);
    int queryText(const char* key, int type, IString*& value);

    IRtcEngineEx* engine_;
};

// One parameter interface from the engine's queryInterface, released when
// the scope ends. `result()` is the query's code (-1 when it stored null).
class ParameterSession {
public:
    explicit ParameterSession(IRtcEngine* engine);
    ~ParameterSession();
    ParameterSession(const ParameterSession&) = delete;
    ParameterSession& operator=(const ParameterSession&) = delete;

    int result() const { return result_; }
    IRtcEngineParameter* operator->() const { return parameter_; }

private:
    IRtcEngineParameter* parameter_ = nullptr;
    int result_;
};

// The engine's getCallId once its guard passed: reads "rtc.call_id"
// through a parameter interface of `engine`. An empty id gives -1, a null
// output -2; the output is replaced (its old object released) only when an
// id is handed over, otherwise it is left as it was.
int readCallId(IRtcEngine* engine, IString** callId);

}  // namespace orvex::rtc
