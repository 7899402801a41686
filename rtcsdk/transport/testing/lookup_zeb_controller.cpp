#include "lookup_zeb_controller.h"

#include "call_context.h"
#include "call_manager.h"
#include "clock.h"
#include "log.h"
#include "rtc_context.h"
#include "udp_server.h"
#include "ulno_packets.h"
#include "zeb_controller_factory.h"

namespace orvex::rtc {

namespace {

constexpr int kFamilyV4 = 2;

}  // namespace

LookupZebController::LookupZebController(CallContext& context) : ZebController(context), call_(context) {
    call_.joinChannelSignal.connect(this, &LookupZebController::onLookupJoin);
}

LookupZebController::~LookupZebController() { socket_.reset(); }

void LookupZebController::install() {
    joinDelayMs.store(-1);
    setZebControllerFactory(
        [](CallContext& context) -> std::unique_ptr<ZebController> { return std::make_unique<LookupZebController>(context); });
}

void LookupZebController::uninstall() {
    setZebControllerFactory(nullptr);
    joinDelayMs.store(kDefaultJoinDelayMs);
}

void LookupZebController::onLookupJoin(const protocol::CmdJoinChannel& command) {
    if (!call_.context || call_.parameters->ulnoList.value().empty()) {
        commons::log(4, "[ulno] no lookup server to ask");
        return;
    }
    server_ = commons::ip::to_address_v4(call_.parameters->ulnoList.value().front(),
                                         call_.parameters->ulnoPort.value());
    socket_ = std::make_unique<commons::udp_server>(call_.context->eventEngine());
    const bool opened = socket_->open(
        [this](commons::udp_server*, const commons::ip::sockaddr_t& from, commons::unpacker& u, uint16_t,
               uint16_t uri) { onDatagram(from, u, uri); },
        kFamilyV4, "127.0.0.1", 0, 1);
    if (!opened) {
        commons::log(4, "[ulno] cannot open the lookup socket");
        return;
    }
    protocol::PCreateChannelAndGetAddrs_v4 request;
    request.ts = commons::system_time_ms();
    request.key = command.channelKey;
    request.channel = command.channelName;
    request.info = command.info;
    request.uid = command.uid;
    commons::log(1, "[ulno] lookup channel...");
    socket_->send_message(server_, request);
}

void LookupZebController::onDatagram(const commons::ip::sockaddr_t& from, commons::unpacker& u, uint16_t uri) {
    if (answered_ || from != server_ || uri != protocol::kUriCreateChannelResV4) return;
    protocol::PCreateChannelAndGetAddrs_Res_v4 reply;
    reply.unmarshall(u);
    if (u.failed()) return;
    answered_ = true;

    signal::UlnoEventData event;
    event.cid = reply.cid;
    event.uid = reply.uid;
    event.server = &server_;
    event.code = protocol::mapCreateChannelCode(reply.code);
    event.serverCode = static_cast<int32_t>(reply.code);
    const auto uip = reply.detail.find("uip");
    if (uip != reply.detail.end()) event.wanIp = uip->second;
    for (const auto& server : reply.servers) {
        signal::ZebServerAddress address;
        address.reserved = server.reserved;
        address.port = server.port;
        address.ticket = server.ticket;
        if (server.ip.size() == 4) {
            address.ip = std::to_string(server.ip[0]) + "." + std::to_string(server.ip[1]) + "." +
                         std::to_string(server.ip[2]) + "." + std::to_string(server.ip[3]);
        }
        event.servers.push_back(std::move(address));
    }
    if (event.code == 0) {
        call_.serverTs = reply.server_ts;
        call_.serverTsLocalMs = commons::tick_ms();
        const auto country = reply.detail.find("country");
        if (country != reply.detail.end() && country->second == "CN") call_.regionFlag = 1;
    }
    call_.ulnoEventSignal(event);
    if (event.code != 0 || event.servers.empty()) return;

    if (call_.cid == 0 && reply.cid != 0) call_.cid = reply.cid;
    if (call_.uid == 0 && reply.uid != 0) call_.uid = reply.uid;
    joined = true;
    loggedIn = 1;
    if (!call_.callManager) return;
    call_.callManager->onLinkStateChanged(0, 0);
    call_.callManager->onChannelJoined(0);
}

}  // namespace orvex::rtc
