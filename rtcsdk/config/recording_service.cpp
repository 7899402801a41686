#include "recording_service.h"

namespace orvex::rtc {

RecordingService::RecordingService(CallContext& context) : context_(context) { (void)context_; }

RecordingService::~RecordingService() = default;

int RecordingService::start(const std::string& key) {
    if (key.empty()) return kEmptyKey;
    return ready() ? kAnswerFollows : kNotReady;
}

int RecordingService::stop(const std::string& key) {
    if (key.empty()) return kEmptyKey;
    return ready() ? kAnswerFollows : kNotReady;
}

int RecordingService::queryStatus() { return ready() ? kAnswerFollows : kNotReady; }

}  // namespace orvex::rtc
