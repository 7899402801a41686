#pragma once
// A media-server controller for tests that asks a channel-lookup server (the
// stand-in testing/rtc/lookup_server.py) for the channel: on the call's join
// signal it sends a version-4 create-channel request from a UDP socket on the
// engine's loop to the first address of "rtc.ulno_list" at "rtc.ulno_port".
// A reply is published as the call's lookup event; a successful one sets the
// call's identity and joins the channel as a media server's login would, a
// refusal joins nothing. Media never flows.
//
// Lives on the engine thread with its call context.
#include <memory>

#include "engine_commands.h"
#include "ip_address.h"
#include "packet.h"
#include "zeb_controller.h"

namespace orvex::commons {
class udp_server;
}

namespace orvex::rtc {

class LookupZebController final : public ZebController {
public:
    explicit LookupZebController(CallContext& context);
    ~LookupZebController() override;

    // Makes every later call use this controller and turns off the built-in
    // delayed login. Any thread, while no call begins.
    static void install();
    static void uninstall();

private:
    void onLookupJoin(const protocol::CmdJoinChannel& command);
    void onDatagram(const commons::ip::sockaddr_t& from, commons::unpacker& u, uint16_t uri);

    CallContext& call_;
    std::unique_ptr<commons::udp_server> socket_;
    commons::ip::sockaddr_t server_;
    bool answered_ = false;
};

}  // namespace orvex::rtc
