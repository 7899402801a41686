#pragma once
// The English text of each error and warning number the library reports.

namespace orvex::rtc {

// The text of a positive code; an empty text for a code without a row
// (negative results as returned by the operations included). Constant, owned
// by the library; any thread, at any time.
const char* getErrorDescription(int code);

}  // namespace orvex::rtc
