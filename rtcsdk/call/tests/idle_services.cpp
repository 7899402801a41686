// Linked into test programs whose call contexts are not about policies or
// recording: their services fetch nothing, start no timer and send no request.
#include <gtest/gtest.h>

#include "call_context.h"
#include "policy_service.h"
#include "recording_service.h"

namespace {

class IdleServices : public ::testing::Environment {
public:
    void SetUp() override {
        orvex::rtc::setPolicyServiceFactory(
            [](orvex::rtc::CallContext& call, bool localOverride) {
                return orvex::rtc::PolicyService::idle(call, localOverride);
            });
        orvex::rtc::setRecordingServiceFactory(
            [](orvex::rtc::CallContext& call) { return orvex::rtc::RecordingService::idle(call); });
    }
    void TearDown() override {
        orvex::rtc::setPolicyServiceFactory(nullptr);
        orvex::rtc::setRecordingServiceFactory(nullptr);
    }
};

[[maybe_unused]] ::testing::Environment* const g_idle = ::testing::AddGlobalTestEnvironment(new IdleServices);

}  // namespace
