// Feeds kernel-shaped bytes through the netlink readers: route dumps, change
// notifications and the nl80211 replies. The first byte picks the reader;
// no reader may read outside the input.
#include <cstdint>
#include <vector>

#include "network_netlink.h"

using namespace orvex::commons::network::netlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
    switch (data[0] % 5) {
        case 0: {
            std::vector<default_route> routes;
            read_route_dump(p, bytes.size(), routes);
            break;
        }
        case 1: has_network_change(p, bytes.size()); break;
        case 2: {
            nl80211_interface_info out;
            read_nl80211_interface(p, bytes.size(), out);
            break;
        }
        case 3: {
            nl80211_bss_info out;
            read_nl80211_bss(p, bytes.size(), out);
            break;
        }
        default: {
            nl80211_station_info out;
            read_nl80211_station(p, bytes.size(), out);
            break;
        }
    }
    return 0;
}
