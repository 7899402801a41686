#pragma once
// The bytes of one report record: a bare ReportItem in Thrift's compact
// protocol, with no message envelope, as one report datagram carries it.
#include <string>

#include "report_types.h"

namespace io::orvex::ossar {

// The compact bytes of `item`; empty when Thrift refuses to write it (a
// record always takes at least its uri and stop).
std::string encode_report_item(const ReportItem& item);

}  // namespace io::orvex::ossar
