#pragma once
// The policy service as far as the call session uses it: the local-override
// byte that the parameter override file sets, and the application of a
// policy document's parameters. Fetching and caching documents come with the
// policy service's own part.
//
// Lives on the engine thread with its call context.
#include <cstdint>
#include <string>

namespace orvex::rtc {

class CallContext;

class PolicyService {
public:
    PolicyService(CallContext& context, bool localOverride);
    virtual ~PolicyService();
    PolicyService(const PolicyService&) = delete;
    PolicyService& operator=(const PolicyService&) = delete;

    bool localOverride() const { return localOverride_ != 0; }
    void setLocalOverride(bool on) { localOverride_ = on ? 1 : 0; }

    // A document's parameters, due to be applied: quietly through the
    // registry (kept pending for owners to come), unless the local file won.
    void applyParameters(const std::string& params);

private:
    CallContext& context_;
    uint8_t localOverride_;
};

}  // namespace orvex::rtc
