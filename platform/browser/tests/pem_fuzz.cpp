// Feeds bytes as a trust file: the certificate blocks found must lie inside
// the text, each a whole BEGIN ... END block.
#include "trust_store.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (const std::string& c : browser_internal::PemCertificates(text)) {
        if (c.rfind("-----BEGIN CERTIFICATE-----", 0) != 0) abort();
        if (c.find("-----END CERTIFICATE-----") == std::string::npos) abort();
        total += c.size() - 1;  // each block gets a newline of its own
    }
    if (total > text.size()) abort();
    return 0;
}
