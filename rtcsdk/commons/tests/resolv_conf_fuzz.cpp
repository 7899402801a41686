// Feeds arbitrary text through the resolv.conf reader: every kept entry must
// be an IP literal, whatever the lines hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ip_address.h"
#include "network_info_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& server : orvex::commons::network::parse_resolv_conf(text)) {
        if (orvex::commons::ip::normalize_ip_literal(server).empty()) std::abort();
    }
    return 0;
}
