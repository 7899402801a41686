#include "last_mile_test.h"

#include "call_context.h"
#include "log.h"
#include "rtc_context.h"

namespace orvex::rtc {

LastMileTest::LastMileTest(CallContext& context) : context_(context) {
    commons::log(1, "[nettest] last mile test enabled");
    context_.ulnoEventSignal.connect(this, &LastMileTest::onLookupEvent);
    context_.testLookupSignal();
}

LastMileTest::~LastMileTest() = default;

void LastMileTest::reportQuality() {
    commons::log(1, "ontimer for report quality:%u, lost:%u jitter:%u delay:%u", quality_, 0u, 0u, 0u);
    // Straight to the notification, not through the call's quality signal.
    if (context_.context) context_.context->notification()->forwardEvent12(int(quality_));
}

void LastMileTest::onLookupEvent(const signal::UlnoEventData&) {}

}  // namespace orvex::rtc
