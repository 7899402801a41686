#pragma once
// Symbols of LMWebSocket that the suite's programs link against.
#define LMWS_API __attribute__((visibility("default")))
