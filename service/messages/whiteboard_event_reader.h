#pragma once
// The one-pass reader of "whiteboard data" events (whiteboard_event_reader.cpp),
// the hot path of the signalling channel. WhiteBoardDataAction::parseFromJson
// tries it first; it decides only texts that are plain JSON, where its result
// is the permissive JsonCpp reader's to the bit, and leaves every other text
// (comments, trailing commas, a NUL, surrogate escapes, numbers out of range,
// deep nesting) to that reader.
#include <atomic>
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

// Whether the strict reader goes first. Process-wide; on unless tests and the
// differential fuzz target turned it off to compare both readers
// (whiteboard_event_reader_testing.h).
bool strictEventReaderEnabled();
// Counts an event text read by the permissive reader (process-wide), so tests
// can tell which reader decided a text.
void countPermissiveEventRead();

namespace detail {
extern std::atomic<bool> strictEventReader;
extern std::atomic<unsigned long> permissiveEventReads;
}  // namespace detail

}  // namespace lmws
