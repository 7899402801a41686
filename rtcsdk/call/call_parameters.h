#pragma once
// The call's "rtc." parameter cells. Holds for now the quality group's two
// switches that the engine notification reads; the other cells join it with
// their users.
#include "parameter_helpers.h"

namespace orvex::rtc {

class CallParameters {
public:
    explicit CallParameters(ParameterRegistry& registry)
        : audioQualityIndication(registry, "rtc.audio_quality_indication", true),
          transportQualityIndication(registry, "rtc.transport_quality_indication", false) {}

    ParameterHelper<bool> audioQualityIndication;
    ParameterHelper<bool> transportQualityIndication;
};

}  // namespace orvex::rtc
