#pragma once
// The bytes of one report record: a bare ReportItem in Thrift's compact
// protocol, with no message envelope, as one report datagram carries it.
#include <cstdint>
#include <string>

#include "report_types.h"

namespace io::orvex::ossar {

// The compact bytes of `item`; empty when Thrift refuses to write it (a
// record always takes at least its uri and stop).
std::string encode_report_item(const ReportItem& item);

// The bytes encode_report_item gives for a ReportItem holding only `uri` and
// `member` (its member of that type, marked set). A ReportItem carries every
// member's fields, so building one costs more than encoding the record: a
// reporter builds only the member. Defined for each member type of ReportItem.
template <class Member>
std::string encode_report(int32_t uri, const Member& member);

}  // namespace io::orvex::ossar
