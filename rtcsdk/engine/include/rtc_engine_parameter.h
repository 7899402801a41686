#pragma once
// The typed face of the engine's parameters (queryInterface id 3): one key
// set or read with a C type instead of a JSON text. The order of the virtual
// operations is the contract with the application.
#include "rtc_engine.h"

namespace orvex::rtc {

class IRtcEngineParameter {
public:
    virtual void release() = 0;
    // Setters: 0 once the one-member text is queued; -2 for a null or empty
    // key or a null value text.
    virtual int setBool(const char* key, bool value) = 0;
    virtual int setInt(const char* key, int value) = 0;
    virtual int setUInt(const char* key, unsigned int value) = 0;
    virtual int setNumber(const char* key, double value) = 0;
    virtual int setString(const char* key, const char* value) = 0;
    // `value` is the text of one JSON value.
    virtual int setObject(const char* key, const char* value) = 0;
    // Getters: -1 when nobody answered the key, -2 when the answer has another
    // JSON type; the output is written only on 0. A string output holds null
    // or a string object on entry; a replaced one is released.
    virtual int getBool(const char* key, bool& value) = 0;
    virtual int getInt(const char* key, int& value) = 0;
    virtual int getUInt(const char* key, unsigned int& value) = 0;
    virtual int getNumber(const char* key, double& value) = 0;
    virtual int getString(const char* key, IString*& value) = 0;
    virtual int getObject(const char* key, IString*& value) = 0;
    virtual int getArray(const char* key, IString*& value) = 0;
    virtual int setParameters(const char* parameters) = 0;
    virtual int setProfile(const char* profile, bool merge) = 0;
    // Every backslash becomes a slash.
    virtual int convertPath(const char* path, IString*& result) = 0;

protected:
    ~IRtcEngineParameter() = default;
};

}  // namespace orvex::rtc
