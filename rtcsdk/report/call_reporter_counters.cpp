// Counter reports of the data streams and the video path.
#include "call_reporter.h"

namespace orvex::rtc {

void CallReporter::onVideoStats(const PVideoStats&) {}

void CallReporter::onDataStreamReceiveStat(uint32_t, uint16_t, const simple_receive_stat_data&) {}

void CallReporter::onDataStreamEvent(const DataStreamEventData&) {}

}  // namespace orvex::rtc
