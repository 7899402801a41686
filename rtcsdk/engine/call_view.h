#pragma once
// What the engine reads of the call context, which sits above it (in the call
// session's library): its signals, the fields the application's events carry
// and the running call's report counters. The call context implements it.
#include <cstdint>
#include <vector>

#include "call_context_signals.h"

namespace orvex::rtc {

class CallView : public CallContextSignals {
public:
    // The call's fields as the notification's events carry them. `channel`
    // points into the call context and holds until its channel name changes.
    struct Fields {
        const char* channel = "";
        uint32_t uid = 0;
        uint64_t joinStartMs = 0;  // SDK clock when the application called join
        bool linkUp = false;
        bool audioQualityIndication = false;      // "rtc.audio_quality_indication"
        bool transportQualityIndication = false;  // "rtc.transport_quality_indication"
    };
    virtual Fields viewFields() const = 0;
    // The running call's reporter counters; null outside a call or when the
    // call does not report.
    virtual std::vector<int32_t>* reportCounters() = 0;

protected:
    ~CallView() = default;
};

}  // namespace orvex::rtc
