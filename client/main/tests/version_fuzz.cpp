// Version texts from the update description: any two compare without fault,
// and the order is antisymmetric and reflexive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "main_dlg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    const std::string a = text.substr(0, cut);
    const std::string b = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    const int ab = SOUI::CompareVersions(a, b);
    if (ab != -SOUI::CompareVersions(b, a) || SOUI::CompareVersions(a, a) != 0) std::abort();
    return 0;
}
