// Feeds outside bytes to a media-server session as datagrams from its relay:
// the first byte picks the source (bit 0: another address) and whether the
// session is logged in first (bit 1); the rest is one datagram, checked as the
// socket checks it. Sends are swallowed at the socket's seam.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "call_fixture.h"
#include "packet.h"
#include "policy_service.h"
#include "recording_service.h"
#include "udp_socket.h"
#include "zeb_client.h"
#include "zeb_packets.h"

namespace {

ssize_t swallow(int, const void*, size_t length, int, const sockaddr*, socklen_t) { return ssize_t(length); }

struct Session {
    Session() {
        // Services that fetch nothing and send no request.
        orvex::rtc::setPolicyServiceFactory([](orvex::rtc::CallContext& call, bool localOverride) {
            return orvex::rtc::PolicyService::idle(call, localOverride);
        });
        orvex::rtc::setRecordingServiceFactory(
            [](orvex::rtc::CallContext& call) { return orvex::rtc::RecordingService::idle(call); });
        orvex::commons::udp_calls().sendto = &swallow;
        call.set(R"({"rtc.video.enabled":true,"rtc.channel_profile":1})");
        call.begin();
        call.manager().composeDataStreamSendChain();
    }
    CallFixture call;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ip = orvex::commons::ip;
    static Session session;
    if (size < 1 + orvex::commons::kPacketHeaderSize) return 0;
    const uint8_t mode = data[0];
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    const uint16_t declared = uint16_t(bytes[0] | bytes[1] << 8);
    if (n > size_t(orvex::commons::udp_server::kMaxDatagramBytes) || n < declared) return 0;

    const ip::sockaddr_t relay = ip::to_address("127.0.0.51", 9);
    const ip::sockaddr_t other = ip::to_address("127.0.0.53", 9);
    orvex::rtc::ZebClient client(session.call.call.get(), 0);
    client.streamFlags = 7;
    if (client.join(relay, "ticket", 1) != 0) return 0;
    if (mode & 2) {
        orvex::rtc::protocol::PLoginZebRes_v2 reply;
        orvex::commons::packer w;
        reply.pack(w);
        orvex::commons::unpacker u(w.data(), w.length());
        u.set_position(2);
        client.onDatagram(relay, u, reply.service, reply.uri);
    }
    orvex::commons::unpacker reader(bytes, n);
    reader.set_position(2);
    const uint16_t service = uint16_t(bytes[2] | bytes[3] << 8);
    const uint16_t uri = uint16_t(bytes[4] | bytes[5] << 8);
    session.call.context->traffic().last_received_size = uint16_t(n + 28);
    client.onDatagram((mode & 1) ? other : relay, reader, service, uri);
    session.call.advance(700);  // one keep-alive tick
    return 0;
}
