// Differential: every text must read the same through the one-pass
// "whiteboard data" reader as through the permissive JsonCpp reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "whiteboard_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const whiteboardcompare::Readings r = whiteboardcompare::readBoth(text);
    if (r.permissive != r.strict) {
        std::fprintf(stderr, "readers differ\n  jsoncpp:  %s\n  one-pass: %s\n",
                     r.permissive.c_str(), r.strict.c_str());
        std::abort();
    }
    return 0;
}
