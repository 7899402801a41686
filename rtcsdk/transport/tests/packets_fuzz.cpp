// Datagrams as a lookup server, a media server, an ICE server or a peer
// sends them: the header picks every class of that service and uri (two for
// uri 25 and uri 100), each reads the rest. A reader stops at the end of the
// bytes with no side effect; what it accepted packs again and reads back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "packet.h"
#include "packet_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvex::rtc::testing;
    uint16_t service = 0;
    uint16_t uri = 0;
    {
        orvex::commons::unpacker u(data, size);
        if (!orvex::commons::parse_packet_header(u, service, uri)) return 0;
    }
    for (const PacketKind& k : packetKinds()) {
        if (k.service != service || k.uri != uri) continue;
        orvex::commons::unpacker u(data, size);
        orvex::commons::parse_packet_header(u, service, uri);
        auto first = k.make();
        first->unmarshall(u);
        if (u.failed()) continue;
        const std::vector<uint8_t> bytes = packed(*first);
        auto second = k.make();
        if (bytes.empty() || !readWhole(bytes, *second) || packed(*second) != bytes) std::abort();
    }
    return 0;
}
