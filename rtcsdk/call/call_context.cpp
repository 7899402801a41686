#include "call_context.h"

namespace orvex::rtc {

CallContext::CallContext(RtcContext* context, ParameterRegistry& registry)
    : TaskContextBase<2>(context), parameters(std::make_unique<CallParameters>(registry)) {}

CallContext::~CallContext() = default;

int CallContext::setValue(const std::string&, const commons::cjson::JsonWrapper&, bool& handled) {
    handled = false;
    return parameter_codes::kWrongType;
}

int CallContext::getValue(const std::string&, const char*, commons::cjson::JsonWrapper&) {
    return parameter_codes::kWrongType;
}

}  // namespace orvex::rtc
