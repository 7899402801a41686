// Feeds outside bytes to the direct path as datagrams: the first byte picks
// the source (bit 0: the first rendezvous server, else the peer's address)
// and whether the path has joined that server and been introduced to a peer
// first (bit 1); the rest is one datagram, checked as the socket checks it.
// Sends are swallowed at the socket's seam.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "call_fixture.h"
#include "p2p_controller.h"
#include "p2p_packets.h"
#include "packet.h"
#include "policy_service.h"
#include "recording_p2p_controller.h"
#include "recording_service.h"
#include "transport_records.h"
#include "udp_socket.h"

namespace {

namespace ip = orvex::commons::ip;
namespace protocol = orvex::rtc::protocol;

ssize_t swallow(int, const void*, size_t length, int, const sockaddr*, socklen_t) { return ssize_t(length); }

void hand(orvex::rtc::P2PController& p2p, orvex::commons::packet& p, const ip::sockaddr_t& from) {
    orvex::commons::packer w;
    p.pack(w);
    orvex::commons::unpacker u(w.data(), w.length());
    u.set_position(2);
    p2p.onUdpPacket(from, u, p.service, p.uri);
}

struct Session {
    Session() {
        orvex::rtc::setPolicyServiceFactory([](orvex::rtc::CallContext& call, bool localOverride) {
            return orvex::rtc::PolicyService::idle(call, localOverride);
        });
        orvex::rtc::setRecordingServiceFactory(
            [](orvex::rtc::CallContext& call) { return orvex::rtc::RecordingService::idle(call); });
        orvex::commons::udp_calls().sendto = &swallow;
    }
    orvex::rtc::RealP2PScope real;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Session session;
    if (size < 1 + orvex::commons::kPacketHeaderSize) return 0;
    const uint8_t mode = data[0];
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    const uint16_t declared = uint16_t(bytes[0] | bytes[1] << 8);
    if (n > size_t(orvex::commons::udp_server::kMaxDatagramBytes) || n < declared) return 0;

    CallFixture call;
    call.set(R"({"rtc.channel_mode":3})");
    call.call->channelName = "room";
    call.begin();
    orvex::rtc::P2PController& p2p = *call.manager().p2pController;
    orvex::rtc::signal::UlnoEventData event;
    event.cid = 77;
    call.call->ulnoEventSignal(event);
    const ip::sockaddr_t server = p2p.iceServers().at(0).address;
    const ip::sockaddr_t peer = ip::to_address("127.0.0.1", 9);
    if (mode & 2) {
        protocol::p_join_ice3_reply reply;
        reply.resource = p2p.resource();
        reply.peer_id = p2p.peerId();
        reply.peers = {{p2p.peerId(), 1}, {"peer-2", 2}};
        hand(p2p, reply, server);
        protocol::p_start_stun3 start;
        start.resource = p2p.resource();
        start.peer_id = p2p.peerId();
        start.remote_peer_id = "peer-2";
        start.remote_addresses = {{"127.0.0.1", {9}}};
        start.uid = 1;
        start.remote_uid = 2;
        hand(p2p, start, server);
    }
    orvex::commons::unpacker u(reinterpret_cast<const char*>(bytes), declared);
    u.set_position(2);
    const uint16_t service = uint16_t(bytes[2] | bytes[3] << 8);
    const uint16_t uri = uint16_t(bytes[4] | bytes[5] << 8);
    p2p.onUdpPacket((mode & 1) ? server : peer, u, service, uri);
    call.advance(1000);
    return 0;
}
