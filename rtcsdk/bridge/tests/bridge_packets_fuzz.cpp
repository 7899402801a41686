// Feeds outside bytes to the bridge's two packets as a receiver would: the
// header check, then the packet's unmarshall. A packet read whole must pack
// back to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bridge_packets.h"

namespace {

using namespace orvex::commons;
using namespace orvex::rtc::protocol;

template <class T>
void readAndRepack(const uint8_t* data, size_t size) {
    unpacker u(data, size);
    uint16_t service = 0, uri = 0;
    if (!parse_packet_header(u, service, uri)) return;
    T packet;
    packet.unmarshall(u);
    if (u.failed()) {
        if (u.remaining() != 0) std::abort();
        return;
    }
    packer p;
    packet.pack(p);
    if (p.failed() || p.length() != u.position()) std::abort();
    // Bytes 0-1 are the declared length, which may exceed what was read.
    if (std::memcmp(p.data() + 2, data + 2, p.length() - 2) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy so that any over-read leaves the allocation.
    auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);
    readAndRepack<PAudioReport_v4>(copy, size);
    readAndRepack<broadcast::PVideoRtcp>(copy, size);
    std::free(copy);
    return 0;
}
