#pragma once
// The bytes of one report record: a bare ReportItem in Thrift's compact
// protocol, with no message envelope, as one report datagram carries it.
#include <cstddef>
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

// use(context, data, size) with the bytes encode_report gives, as they stand
// in the calling thread's encoding buffer (no copy): valid only during the
// call, which must not encode another record. (nullptr, 0) when Thrift
// refuses the record. Returns use's result.
using ReportBytesUse = int (*)(void* context, const char* data, size_t size);
template <class Member>
int use_report_bytes(int32_t uri, const Member& member, ReportBytesUse use, void* context);

}  // namespace io::orvex::ossar
