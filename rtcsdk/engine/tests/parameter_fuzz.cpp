// Feeds outside bytes to the parameter registry as set texts and read
// requests, with cells, a prefix owner and a fallback registered, then hands
// what was kept pending to a later owner.
#include <cstddef>
#include <cstdint>
#include <string>

#include "parameter_helpers.h"
#include "parameter_registry.h"

namespace {

using namespace orvex::rtc;
using orvex::commons::cjson::JsonWrapper;

// Takes "che." keys and answers them with the argument it was given.
class Echo : public IRtcParameter {
public:
    int setValue(const std::string& key, const JsonWrapper& value, bool& handled) override {
        if (key.size() > 8) handled = false;
        return value.toString(false).empty() ? -2 : 0;
    }
    int getValue(const std::string&, const char* argument, JsonWrapper& value) override {
        value.setString(argument ? argument : "");
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ParameterRegistry registry(nullptr);
    Echo echo;
    registry.registerParameter("che.", &echo);
    registry.setFallbackHandler(&echo);
    {
        ParameterHelper<bool> flag(registry, "rtc.b", false);
        ParameterHelper<unsigned short> port(registry, "rtc.u", 0);
        ParameterHelperWithFilter2<int, bool> pair(registry, "rtc.p", 0, false);
        ListParameterHelper<std::list<std::string>> list(registry, "rtc.l");
        ParameterHelper<JsonWrapper> json(registry, "rtc.j", JsonWrapper());
        TriggerParameterHelperWithSink<std::string> trigger(registry, "rtc.t");
        registry.setParameters(text, true, false);
        registry.setParameters(text, false, true);
        JsonWrapper answer;
        registry.getParameters(text, answer);
        (void)answer.toString(false);
    }
    registry.setFallbackHandler(nullptr);
    registry.unregisterParameter("che.");
    Echo later;
    registry.registerParameter("rtc.", &later);
    return 0;
}
