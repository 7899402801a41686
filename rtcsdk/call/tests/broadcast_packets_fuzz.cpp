// Feeds outside bytes to the broadcast packets as a member of a call
// receives them: each packet class's reader (a packet read whole packs back
// to the bytes it came from), and the call manager's dispatch through the
// receive chain and as a media server relays them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "broadcast_packets.h"
#include "call_context.h"
#include "call_manager.h"
#include "peer_manager.h"

namespace {

using namespace orvex::commons;
using namespace orvex::rtc;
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
    if (std::memcmp(p.data() + 2, data + 2, p.length() - 2) != 0) std::abort();
}

struct Call {
    Call() : registry(nullptr), context(nullptr, registry) {
        context.callState = kCallInCall;
        context.uid = 1;
        context.peerManager = std::make_unique<PeerManager>(context);
        context.callManager = std::make_unique<CallManager>(context);
    }
    ParameterRegistry registry;
    CallContext context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Call call;
    // An exact-size copy so that any over-read leaves the allocation.
    auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);
    readAndRepack<broadcast::PNetOb>(copy, size);
    readAndRepack<broadcast::PPeerState>(copy, size);
    readAndRepack<broadcast::PUnsupportedAudioCodec>(copy, size);
    readAndRepack<PAudioData_v2>(copy, size);
    readAndRepack<PVideoBilling_v2>(copy, size);
    std::free(copy);

    rtc_packet_t packet;
    packet.uid = 5;
    packet.payload.assign(data, data + size);
    call.context.callManager->handleBroadcastPacket(packet, false);
    packet.payload.assign(data, data + size);
    packet.payload.shrink_to_fit();
    call.context.callManager->onRecvBroadcastPacket(packet);
    return 0;
}
