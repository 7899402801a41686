// Every log line passes through the redactor, replies and frames from the
// network included: no text may make it crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string once = lmws::redactSecrets(text);
    // A masked text has nothing left to mask.
    if (lmws::redactSecrets(once) != once) __builtin_trap();
    return 0;
}
