// Outside bytes as a fetched policy body: the document, its masked deflate
// parameters and the device index they may hold either fail cleanly or
// decode; decoded parameters encode and decode to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache_types.h"
#include "policy_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using orvex::rtc::PolicyService;
    const std::string body(reinterpret_cast<const char*>(data), size);
    orvex::rtc::cache::PolicyDocument document;
    std::string text;
    if (!PolicyService::parseDocument(document, body) || !PolicyService::decodeParams(text, document.params)) return 0;
    PolicyService::deviceTypeFor(text, "Maker/Box-2/x64/Linux 6.1.0");
    if (text.empty()) return 0;
    orvex::rtc::cache::PolicyDocument again;
    std::string back;
    if (!PolicyService::encodeParams(again, text) || !PolicyService::decodeParams(back, again.params) || back != text)
        std::abort();
    return 0;
}
