#include "call_context.h"

#include <cctype>

#include "rtc_context.h"

namespace orvex::rtc {

namespace {
constexpr int kWrongState = -5;
}  // namespace

CallContext::CallContext(RtcContext* context, ParameterRegistry& registry)
    : TaskContextBase<2>(context), parameterRegistry(registry), parameters(std::make_unique<CallParameters>(registry)) {
    parameters->encryptionMode.bindFilter([this](std::string& mode) { return filterEncryptionMode(mode); });
    registry.setFallbackHandler(this);
}

CallContext::~CallContext() {
    parameterRegistry.setFallbackHandler(nullptr);
    parameters->encryptionMode.bindFilter(nullptr);
}

int CallContext::filterEncryptionMode(std::string& mode) {
    if (callState == kCallInCall) return kWrongState;
    std::string lower = mode;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.empty() && lower != "aes-128-xts" && lower != "aes-256-xts") return parameter_codes::kWrongType;
    mode = std::move(lower);
    return 0;
}

bool CallContext::isPacketEncryptionEnabled() const {
    return (context && context->packetObserver()) || !parameters->encryptionMasterKey.value().empty();
}

int CallContext::setValue(const std::string&, const commons::cjson::JsonWrapper&, bool& handled) {
    handled = false;
    return parameter_codes::kWrongType;
}

int CallContext::getValue(const std::string&, const char*, commons::cjson::JsonWrapper&) {
    return parameter_codes::kWrongType;
}

}  // namespace orvex::rtc
