// Feeds outside bytes to the worker's command dispatcher with every command's
// handler; a command that unmarshalled whole must pack again within limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_commands.h"

namespace {

using namespace orvex::commons;
using namespace orvex::rtc::protocol;

template <class T>
void route(event_dispatcher& d) {
    d.add_packet_handler<T>([](T& command, const ip::sockaddr_t*, bool) {
        packer p;
        command.pack(p);
        if (p.failed()) std::abort();
    });
}

event_dispatcher& dispatcher() {
    static event_dispatcher* d = [] {
        auto* made = new event_dispatcher;
        route<CmdStartService>(*made);
        route<CmdStopService>(*made);
        route<CmdJoinChannel>(*made);
        route<CmdLeaveChannel>(*made);
        route<CmdSetParameters>(*made);
        route<CmdGetParameters>(*made);
        route<CmdEchoTest>(*made);
        route<CmdCallRate>(*made);
        route<CmdSetProfile>(*made);
        route<CmdGetProfile>(*made);
        route<CmdNetworkInfo>(*made);
        route<CmdSetVideoCanvas>(*made);
        route<CmdStreamMessage>(*made);
        route<CmdReportMessage>(*made);
        route<CmdWebAgentVideoStats>(*made);
        return made;
    }();
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy so that any over-read leaves the allocation.
    auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);
    unpacker u(copy, size, true);
    uint16_t service = 0;
    uint16_t uri = 0;
    if (parse_packet_header(u, service, uri)) dispatcher().dispatch(nullptr, u, service, uri, true);
    return 0;
}
