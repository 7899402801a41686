#pragma once
// The last-mile probe as far as the call session uses it: it announces
// itself, asks for a test lookup, reports the quality it measured (6 while
// nothing was measured) and keeps two result words for the call report. The
// measuring itself comes with the transports.
//
// Lives on the engine thread with its call context.
#include <cstdint>

#include "sigslot.h"

namespace orvex::rtc {

class CallContext;
namespace signal {
struct UlnoEventData;
}

class LastMileTest : public sigslot::has_slots<> {
public:
    // Quality while no measurement ran.
    static constexpr uint32_t kUnknownQuality = 6;

    explicit LastMileTest(CallContext& context);
    virtual ~LastMileTest();
    LastMileTest(const LastMileTest&) = delete;
    LastMileTest& operator=(const LastMileTest&) = delete;

    // The last quality reported (0 to 6) and the second result word.
    uint32_t quality() const { return quality_; }
    uint32_t resultWord() const { return resultWord_; }

    // End of a measuring window: logs and reports the quality.
    void reportQuality();

private:
    void onLookupEvent(const signal::UlnoEventData& event);

    CallContext& context_;
    uint32_t quality_ = kUnknownQuality;
    uint32_t resultWord_ = 0;
};

}  // namespace orvex::rtc
