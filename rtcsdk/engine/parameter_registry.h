#pragma once
// The engine-wide table of parameter owners. A set text is one JSON object
// of full dotted keys; a read request is a JSON array of keys, each
// optionally followed by ':' and an argument; an answer is a JSON object with
// one member per answered key. Values nobody takes may be kept pending and
// handed to the owner that registers later.
//
// Lives on the engine thread; takes no lock.
#include <string>
#include <unordered_map>

#include "json_wrapper.h"

namespace orvex::rtc {

class RtcEngineNotification;

// An owner of parameters. Owners are destroyed through their own types.
class IRtcParameter {
public:
    // `value` is a view of one JSON item (copy what is kept). A handler that
    // does not recognise the key clears `handled`.
    virtual int setValue(const std::string& key, const commons::cjson::JsonWrapper& value, bool& handled) = 0;
    // `argument` is the text after ':' of a read request, or null; `value` is
    // empty on entry and holds an owned answer when 0 is returned.
    virtual int getValue(const std::string& key, const char* argument, commons::cjson::JsonWrapper& value) = 0;

protected:
    ~IRtcParameter() = default;
};

class ParameterRegistry {
public:
    // No handler took the key (reported).
    static constexpr int kNotTaken = -1;
    // Kept in, or dropped on the way to, the pending values; never reported.
    static constexpr int kPending = -20;

    // `notification` receives the API-call reports and holds the quiet flag;
    // null reports nothing.
    explicit ParameterRegistry(RtcEngineNotification* notification);

    // A text that does not parse is ignored without a trace.
    void setParameters(const std::string& text, bool keepPending, bool quiet);
    // A document that is not an object is ignored without a trace.
    void applyJson(const commons::cjson::JsonWrapper& document, bool keepPending, bool quiet);
    // A request that does not parse or is not an array leaves `answer` alone.
    void getParameters(const std::string& request, commons::cjson::JsonWrapper& answer);

    // False for an empty key, a null handler or a key already present.
    bool registerParameter(const std::string& prefix, IRtcParameter* handler);
    bool registerParameterEx(const std::string& key, IRtcParameter* handler);
    bool unregisterParameter(const std::string& prefix);
    bool unregisterParameterEx(const std::string& key);
    // Hands pending values of the key (or of every key under the prefix) to
    // the handler; those it takes with 0 leave the pending values. Silent.
    void bindParameter(const std::string& key, IRtcParameter* handler, bool exact);
    bool setFallbackHandler(IRtcParameter* handler);

    const commons::cjson::JsonWrapper& pendingValues() const { return pendingValues_; }

private:
    IRtcParameter* findPrefixHandler(const std::string& key) const;
    void keepPending(const char* name, const cJSON* value);

    RtcEngineNotification* notification_;
    std::unordered_map<std::string, IRtcParameter*> keyHandlers_;
    std::unordered_map<std::string, IRtcParameter*> prefixHandlers_;
    IRtcParameter* fallbackHandler_ = nullptr;
    commons::cjson::JsonWrapper pendingValues_;
};

}  // namespace orvex::rtc
