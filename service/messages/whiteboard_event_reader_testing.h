#pragma once
// Tests only (lmws_testing): which reader decides whiteboard events. Not part
// of the library's exports.
#include "whiteboard_event_reader.h"

namespace lmws {

// Reads with the permissive reader only (false) to compare both readers, or
// with the strict one first again (true, the default). Process-wide.
void useStrictEventReaderForTesting(bool on);
// Event texts read by the permissive reader so far (process-wide).
unsigned long permissiveEventReadsForTesting();

}  // namespace lmws
