/*
 * Lets tests set the strict-reader switch and read the permissive-read counter, both process-wide
 * atomics.
 */
#include "whiteboard_event_reader_testing.h"

namespace lmws {

void useStrictEventReaderForTesting(bool on) { detail::strictEventReader.store(on); }
unsigned long permissiveEventReadsForTesting() { return detail::permissiveEventReads.load(); }

}  // namespace lmws
