#pragma once
// The program's operator new calls so far, so that a test can show a
// stretch of work that allocates nothing.
#include <cstdint>

uint64_t allocationCount();
