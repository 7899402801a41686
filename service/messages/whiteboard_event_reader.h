#pragma once
// The one-pass reader of "whiteboard data" events (whiteboard_event_reader.cpp),
// the hot path of the signalling channel. WhiteBoardDataAction::parseFromJson
// tries it first; it decides only texts that are plain JSON, where its result
// is the permissive JsonCpp reader's to the bit, and leaves every other text
// (comments, trailing commas, a NUL, surrogate escapes, numbers out of range,
// deep nesting) to that reader.
#include <climits>
#include <limits>

namespace lmws {

// The conversions both readers share.
// A coordinate beyond float's range saturates to infinity.
inline float toFloat(double value) {
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// Truncation toward zero into an int; false when the value does not fit.
inline bool truncateToInt(double value, int& out) {
    if (!(value > double(INT_MIN) - 1.0 && value < double(INT_MAX) + 1.0)) return false;
    out = static_cast<int>(value);
    return true;
}

// Tests and the differential fuzz target read with the permissive reader only
// (false) to compare both. Process-wide; on by default.
void useStrictEventReaderForTesting(bool on);
bool strictEventReaderEnabled();
// Event texts read by the permissive reader so far (process-wide), so tests
// can tell which reader decided a text.
void countPermissiveEventRead();
unsigned long permissiveEventReadsForTesting();

}  // namespace lmws
