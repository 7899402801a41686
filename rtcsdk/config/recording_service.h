#pragma once
// The cloud-recording client as far as the call session uses it: the three
// requests and their immediate results. The requests themselves come with
// the recording service's own part; until then the service is never ready.
//
// Lives on the engine thread with its call context.
#include <string>

namespace orvex::rtc {

class CallContext;

class RecordingService {
public:
    static constexpr int kEmptyKey = -2;
    static constexpr int kNotReady = -3;
    static constexpr int kAnswerFollows = -20;

    explicit RecordingService(CallContext& context);
    virtual ~RecordingService();
    RecordingService(const RecordingService&) = delete;
    RecordingService& operator=(const RecordingService&) = delete;

    // -2 for an empty key, -3 while not ready, else -20 (the answer follows
    // as an event).
    int start(const std::string& key);
    int stop(const std::string& key);
    // -3 while not ready, else -20.
    int queryStatus();
    bool ready() const { return false; }

private:
    CallContext& context_;
};

}  // namespace orvex::rtc
