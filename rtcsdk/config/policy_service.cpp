#include "policy_service.h"

#include "call_context.h"
#include "log.h"

namespace orvex::rtc {

PolicyService::PolicyService(CallContext& context, bool localOverride)
    : context_(context), localOverride_(localOverride ? 1 : 0) {}

PolicyService::~PolicyService() = default;

void PolicyService::applyParameters(const std::string& params) {
    commons::log(1, "[ps] start to apply");
    if (localOverride()) return;
    context_.parameterRegistry.setParameters(params, true, true);
}

}  // namespace orvex::rtc
