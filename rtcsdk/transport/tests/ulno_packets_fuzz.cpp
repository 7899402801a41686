// Lookup replies and requests as a lookup server or a client sends them: the
// reader must stop at the end of the bytes with no side effect.
#include <cstddef>
#include <cstdint>

#include "packet.h"
#include "ulno_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvex::commons::unpacker u(data, size);
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!orvex::commons::parse_packet_header(u, service, uri)) return 0;
    if (uri == orvex::rtc::protocol::kUriCreateChannelResV4) {
        orvex::rtc::protocol::PCreateChannelAndGetAddrs_Res_v4 reply;
        reply.unmarshall(u);
        if (!u.failed()) orvex::rtc::protocol::mapCreateChannelCode(reply.code);
    } else {
        orvex::rtc::protocol::PCreateChannelAndGetAddrs_v4 request;
        request.unmarshall(u);
    }
    return 0;
}
