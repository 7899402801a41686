// The /proc texts of the CPU figures: any bytes parse or are refused, and a
// parsed machine time is never less than its busy part.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cpu_usage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint64_t ticks = 0, busy = 0, total = 0;
    orvex::commons::parse_process_stat(text, ticks);
    if (orvex::commons::parse_system_stat(text, busy, total) && busy > total) std::abort();
    return 0;
}
