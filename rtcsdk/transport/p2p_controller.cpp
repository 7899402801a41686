/*
 * Runs the control side of the direct path to the other peer. A lookup event supplies the channel
 * id, which picks the rendezvous servers; the path then binds its own UDP socket, starts a
 * repeating tick and asks those servers to let it join. Join replies and pongs bring peer lists
 * that are merged by uid, and an accepted join reply passes its peers on to the probing. Incoming
 * datagrams must pass a service check before audio is decoded on the spot and the rest goes to the
 * dispatcher. Leaving the channel resets the path, while a network or peer address change resets
 * it and opens it again.
 */
#include "p2p_controller.h"

#include <cstring>
#include <utility>

#include "call_context.h"
#include "call_manager.h"
#include "call_parameters.h"
#include "clock.h"
#include "deployment.h"
#include "json_wrapper.h"
#include "log.h"
#include "network_monitor.h"
#include "rtc_context.h"
#include "transport_records.h"

namespace orvex::rtc {

namespace {

// Each level is a single bit, because the code below tests commons::log_filter() with &. A new
// level needs a bit of its own.
constexpr int kLogInfo = 1;
constexpr int kLogWarning = 2;
constexpr int kLogError = 4;
constexpr int kLogProbe = 0x200;
constexpr int kLogVerbose = 0x800;

// Set by the first open of the process, kept for every later call.
std::string& processPeerIdStorage() {
    // Built on first use and returned by reference, so open() can fill it in place while it is
    // still empty.
    static std::string id;
    return id;
}

// Splits at commas and drops empty items, so "a,,b" gives {"a", "b"} and an empty text gives an
// empty list, which buildIceServerList() takes as its cue to use the built-in addresses.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The test is <= so that a trailing comma is handled: for "a," start becomes 2, the size of
    // the text, where substr still yields an empty item and the loop then ends.
    while (start <= text.size()) {
        const size_t end = text.find(',', start);
        const std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty()) out.push_back(item);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// A colon marks the literal as IPv6, since dotted IPv4 text has none. Text that is neither form
// gives a default-constructed address instead of an error, and the server stays in the list.
commons::ip::sockaddr_t serverAddress(const std::string& literal, uint16_t port) {
    if (literal.find(':') != std::string::npos) return commons::ip::to_address(literal, port);
    if (commons::ip::is_ipv4(literal)) return commons::ip::to_address_v4(literal, port);
    return commons::ip::sockaddr_t();
}

bool mobile(int type) { return type == 3 || type == 4 || type == 5; }

std::string joinAddresses(const std::vector<commons::address_info_v2>& list, const char* separator) {
    std::string out;
    for (const auto& a : list) {
        if (!out.empty()) out += separator;
        out += commons::ip::to_string_of(a);
    }
    return out;
}

// The uri's service: the probes are 201, the media 1, the rest 200.
uint16_t serviceOf(uint16_t uri) {
    // onUdpPacket() drops a packet whose service differs from the one returned here. A new media
    // packet therefore needs a case in this switch as well as a handler; otherwise it falls to the
    // default and is expected under the ICE service.
    switch (uri) {
    case protocol::p_ping_peer2::kUri:
    case protocol::p_pong_peer2::kUri:
        return protocol::kPeerService;
    case protocol::PAudioData_p2p::kUri:
    case protocol::PVideoDataHigh::kUri:
    case protocol::PBroadcastPacket3::kUri:
    case protocol::PVideoData3::kUri:
    case protocol::PStreamMessage::kUri:
        return protocol::kZebService;
    default:
        return protocol::kIceService;
    }
}

}  // namespace

// Returns a copy, which is empty until some controller of the process has called open().
std::string P2PController::processPeerId() { return processPeerIdStorage(); }

// Keeps the first four characters and stars the rest up to the first dash, or up to the end
// without one: "abcdef" becomes "abcd**". A part of four characters or fewer is left as it is, so
// "abc-room" is unchanged.
std::string P2PController::maskResource(const std::string& resource) {
    std::string out = resource;
    const size_t dash = out.find('-');
    const size_t end = dash == std::string::npos ? out.size() : dash;
    for (size_t i = 4; i < end; ++i) out[i] = '*';
    return out;
}

// Without an RTC context there is no event engine and so no socket; open() then returns
// kCannotBind, and the other methods test socket_ before they use it. The three signals drive the
// whole life cycle: lookup starts the path, leaving resets it, and a network change may restart
// it.
P2PController::P2PController(CallContext& context, int channelIndex) : context_(context), channelIndex_(channelIndex) {
    if (context_.context) socket_ = std::make_unique<commons::udp_server>(context_.context->eventEngine());
    registerHandlers();
    context_.ulnoEventSignal.connect(this, &P2PController::onLookupEvent);
    context_.leaveChannelSignal.connect(this, &P2PController::reset);
    context_.networkChangedSignal.connect(this, &P2PController::onNetworkChanged);
}

P2PController::P2PController(CallContext& context, int channelIndex, Inert)
    : context_(context), channelIndex_(channelIndex) {}

// The timer and socket callbacks capture this, so both are stopped before the members go away, and
// the slots are cut last. No quit packet is sent from here; that is done by reset().
P2PController::~P2PController() {
    stopTimer();
    if (socket_) socket_->close();
    disconnect_all();
}

void P2PController::registerHandlers() {
    using namespace protocol;
    using Source = commons::ip::sockaddr_t;
// Registers a lambda that runs the given call with the decoded packet as p and its source as
// sender. A packet dispatched without a source address is ignored. The cast to void keeps handlers
// that don't use sender free of an unused-variable warning.
#define P2P_ROUTE(Packet, call)                                                            \
    dispatcher_.add_packet_handler<Packet>([this](Packet& p, const Source* from, bool) {   \
        if (from) {                                                                        \
            const Source& sender = *from;                                                  \
            (void)sender;                                                                  \
            call;                                                                          \
        }                                                                                  \
    })
    // PAudioData_p2p has no route here because onUdpPacket() decodes it before the dispatcher is
    // reached.
    P2P_ROUTE(p_quit_ice_reply, onQuitIceReply(p));
    P2P_ROUTE(p_pong_ice2, onPongIce(p, sender));
    P2P_ROUTE(p_join_ice3_reply, onJoinIceReply(p, sender));
    P2P_ROUTE(p_start_stun3, onStartStun(p));
    P2P_ROUTE(p_peer_change_addr, onPeerChangeAddr(p));
    P2P_ROUTE(p_ping_peer2, onPingPeer(p, sender));
    P2P_ROUTE(p_pong_peer2, onPongPeer(p, sender));
    P2P_ROUTE(PVideoDataHigh, onVideoDataHigh(p));
    P2P_ROUTE(PBroadcastPacket3, onBroadcastPacket3(p));
    P2P_ROUTE(PVideoData3, onVideoData3(p));
    P2P_ROUTE(PStreamMessage, onStreamMessage(p));
#undef P2P_ROUTE
}

// ---- life cycle ----

void P2PController::onLookupEvent(const signal::UlnoEventData& event) {
    // A channel id of 0 means that no call is bound to the path. The first event sets it and later
    // ones are ignored until reset() clears it. The id must be set before the list is built, since
    // both the parameter key and the port come from it.
    if (channelId_ != 0) return;
    channelId_ = event.cid;
    buildIceServerList();
    open();
}

// Spreads channels over server groups and ports by their id. For channel 12345 the key is "ice46"
// (12345 % 100 + 1) and the port is 3001 (3000 + (12345 & 3)). The built-in addresses get the same
// port rule.
void P2PController::buildIceServerList() {
    iceServers_.clear();
    const std::string key = "ice" + std::to_string(channelId_ % 100 + 1);
    commons::log(kLogInfo, "ice :%s", key.c_str());
    std::string value;
    if (context_.parameters) {
        const commons::cjson::JsonWrapper& list = context_.parameters->iceList2.value();
        if (list.hasString(key.c_str())) value = list.getStringValue(key.c_str(), "");
    }
    std::vector<std::string> literals = splitList(value);
    const uint16_t port = uint16_t(kFirstIcePort + (channelId_ & 3));
    if (literals.empty()) literals = deployment::iceBuiltInAddresses();
    const uint64_t now = commons::tick_ms();
    for (const std::string& literal : literals) {
        IceServer server;
        server.address = serverAddress(literal, port);
        // Starting the silence clock at creation gives a server that has not answered yet the full
        // kSilenceMs before checkIce() reports it.
        server.lastHeard = now;
        iceServers_.push_back(std::move(server));
    }
}

// Returns 0 when the path is open or already was, else kIpv6Only or kCannotBind. opened_ is set
// only after the last failure exit, so a failed open can be tried again.
int P2PController::open() {
    if (opened_) return 0;
    std::string& shared = processPeerIdStorage();
    // The first open in the process fixes the id from its join start time, for example "peer-1700"
    // for 1700; later calls reuse it whatever their own start time.
    if (shared.empty()) shared = "peer-" + std::to_string(context_.joinStartMs);
    const std::string appId = context_.context ? context_.context->appId() : std::string();
    resource_ = appId + "-" + context_.channelName;
    peerId_ = shared;
    commons::log(kLogProbe, "[p2p] open p2p channel...");
    // The open signal goes out before the socket is tried, so it is sent even when binding fails.
    // A retry does not repeat it, because openedAt_ stays set until reset().
    if (openedAt_ == 0) {
        context_.p2pOpenSignal();
        openedAt_ = commons::system_time_ms();
    }
    if (!socket_) return kCannotBind;
    if (!socket_->is_open()) {
        NetworkMonitor* monitor = context_.context ? context_.context->networkMonitor() : nullptr;
        // The socket below is bound as IPv4, so a network with IPv6 only is turned away before a
        // bind is attempted.
        if (monitor && NetworkMonitor::isIpv6Only(monitor->current())) return kIpv6Only;
        const bool bound = socket_->open(
            [this](commons::udp_server*, const commons::ip::sockaddr_t& from, commons::unpacker& reader,
                   uint16_t service, uint16_t uri) { onUdpPacket(from, reader, service, uri); },
            commons::ip::kFamilyIPv4, std::string(), 0, 1);
        if (!bound) {
            commons::log(kLogError, "[ch%d] cannot bind to socket, err=%d", channelIndex_, socket_->last_error());
            return kCannotBind;
        }
        const commons::ip::sockaddr_t& local = socket_->local_address();
        const uint16_t port = local.host_port();
        const std::string boundText = commons::ip::to_ip_string(local);
        localAddresses_.clear();
        // The wildcard address says nothing about where this client can be reached, so in that
        // case the network monitor's interface address is advertised with the port that was really
        // bound.
        if (!boundText.empty() && boundText != "0.0.0.0") {
            localAddresses_.push_back({boundText, {protocol::networkOrderPort(port)}});
        } else if (monitor) {
            const auto& info = monitor->current();
            const std::string text = NetworkMonitor::isIpv6Only(info) ? info.ipv6 : info.ipv4;
            if (!text.empty()) {
                std::string normalised = commons::ip::strip_zone_index(text);
                if (!commons::ip::is_ip_literal(normalised)) normalised.clear();
                if (normalised.empty()) {
                    // Text that isn't an IP literal still leaves one entry, with an empty address
                    // and port 0, so the list sent in the join is not empty in this case.
                    localAddresses_.push_back({std::string(), {0}});
                } else {
                    localAddresses_.push_back({normalised, {protocol::networkOrderPort(port)}});
                }
            }
        }
    }
    lastReceiveTime_ = commons::tick_ms();
    // Any earlier timer is dropped first, so only one tick runs for the controller. The join
    // follows at once rather than waiting for the first round of checkIce().
    stopTimer();
    if (context_.context) tickTimer_ = context_.context->createTimer([this] { onTick(); }, kTickMs, true);
    opened_ = 1;
    joinIce();
    return 0;
}

void P2PController::stopTimer() { tickTimer_.reset(); }

void P2PController::reset() {
    // Quitting has to come first: the quit packets need the open socket as well as resource_ and
    // peerId_, and all of these are closed or cleared below.
    quitIce();
    if (socket_) socket_->close();
    stopTimer();
    opened_ = 0;
    multiPeer_ = 0;
    // With openedAt_ back at 0, the next open() emits the open signal again and takes a new start
    // time.
    openedAt_ = firstJoinAt_ = stunAt_ = peerReachedAt_ = sendStartedAt_ = 0;
    context_.p2pSwitchSignal(uint16_t{0});
    pathBlock_ = 0;
    pathMode_ = 0;
    bytesSent_ = 0;
    // Releases the guard in onLookupEvent(), so the next lookup event can bind the path to a
    // channel.
    channelId_ = 0;
    resource_.clear();
    peerId_.clear();
    localAddresses_.clear();
    rtt_ = 0;
    delayThreshold_ = 0;
    switched_ = 0;
    // The channel index stays: log lines and the link-state calls keep
    // naming this path, never a media-server channel.
    publicAddressText_.clear();
    lastReceiveTime_ = 0;
    candidates_.clear();
    connecting_.clear();
    connected_.clear();
    dead_.clear();
    pendingPeers_.clear();
    if (context_.callManager) context_.callManager->onLinkStateChanged(channelIndex_, kClosed);
}

// Decides whether a change is worth a restart. A changed IPv6-only state always is. Otherwise
// moves among types 3, 4 and 5 are ignored, as are a current type of 0 or -1 and an unchanged
// type; so 3 to 4 keeps the path, while 2 to 4 restarts it.
void P2PController::onNetworkChanged(bool ipv6OnlyChanged, int previousType, int currentType) {
    if (!ipv6OnlyChanged) {
        if (mobile(previousType) && mobile(currentType)) return;
        if (currentType == 0 || currentType == -1) return;
        if (previousType == currentType) return;
    }
    // reset() must run before open(), which returns at once while opened_ is set.
    reset();
    open();
}

// A missing or closed socket gives kSendFailed, which lets the join, ping and quit loops run
// without checking the socket themselves.
int P2PController::send(const commons::ip::sockaddr_t& to, commons::packet& packet) {
    if (!socket_ || !socket_->is_open()) return commons::kSendFailed;
    return socket_->send_message(to, packet);
}

// Asks every server that has not accepted this client yet. checkIce() calls it again in each
// round, which serves as the retry for a lost join or an error reply. Nothing is sent while the
// uid is 0.
void P2PController::joinIce() {
    if (context_.uid == 0) return;
    const std::string appId = context_.context ? context_.context->appId() : std::string();
    for (IceServer& server : iceServers_) {
        if (server.joined) continue;
        protocol::p_join_ice3 join;
        join.app_id = appId;
        join.resource = resource_;
        join.peer_id = peerId_;
        join.uid = context_.uid;
        join.addresses = localAddresses_;
        send(server.address, join);
        const std::string to = commons::ip::to_string(server.address);
        commons::log(kLogProbe, "[ch%d] join ice %s '%s' '%s' with local addresses %s to %s", channelIndex_, to.c_str(),
                     maskResource(resource_).c_str(), peerId_.c_str(), joinAddresses(localAddresses_, ";").c_str(),
                     to.c_str());
    }
}

void P2PController::pingIce() {
    if (context_.uid == 0) return;
    for (IceServer& server : iceServers_) {
        if (!server.joined) continue;
        protocol::p_ping_ice2 ping;
        ping.resource = resource_;
        ping.peer_id = peerId_;
        ping.uid = context_.uid;
        // The counter belongs to the server entry and is 16 bits wide, so it wraps from 65535 to
        // 0.
        ping.seq = ++server.pingSeq;
        // The filter is tested first so that the address and masked resource strings aren't built
        // when verbose logging is off.
        if (commons::log_filter() & kLogVerbose) {
            commons::log(kLogVerbose, "[ch%d] ping ice %s '%s' '%s' seq %u", channelIndex_,
                         commons::ip::to_string(server.address).c_str(), maskResource(resource_).c_str(),
                         peerId_.c_str(), unsigned(ping.seq));
        }
        send(server.address, ping);
    }
}

void P2PController::quitIce() {
    for (IceServer& server : iceServers_) {
        // Servers that have not accepted a join hold no membership to end, so they get no quit.
        if (!server.joined) continue;
        protocol::p_quit_ice quit;
        quit.resource = resource_;
        quit.peer_id = peerId_;
        quit.uid = context_.uid;
        send(server.address, quit);
        commons::log(kLogInfo, "[ch%d] quit ice %s '%s' '%s'", channelIndex_,
                     commons::ip::to_string(server.address).c_str(), maskResource(resource_).c_str(), peerId_.c_str());
    }
}

// One clock reading serves both steps, so server timeouts and peer probing judge the same moment.
void P2PController::onTick() {
    const uint64_t now = commons::tick_ms();
    checkIce(now);
    processCandidates(now);
}

void P2PController::checkIce(uint64_t now) {
    // The tick comes about once a second, but a round runs only in seconds divisible by five: at
    // 15000 to 15999 ms it does, at 16000 it doesn't.
    if ((now / 1000) % 5 != 0) return;
    // A server takes part in one of the two calls according to its joined flag: unjoined ones get
    // a join, joined ones a ping whose pong refreshes lastHeard.
    joinIce();
    pingIce();
    for (IceServer& server : iceServers_) {
        // Silence counts from exactly 30000 ms; 29999 still passes. The second test covers a
        // lastHeard later than now, where the unsigned difference would wrap to a huge value.
        if (now - server.lastHeard <= kSilenceMs - 1 || now < server.lastHeard) continue;
        // Clearing the flag makes the next round send a join instead of a ping. lastHeard is left
        // alone, so the report repeats each round until a pong arrives.
        server.joined = 0;
        if (context_.callManager) context_.callManager->onLinkStateChanged(channelIndex_, kIceSilent);
        commons::log(kLogInfo, "[ch%d] %s ice connection timeout %llu now %llu", channelIndex_,
                     commons::ip::to_string(server.address).c_str(), static_cast<unsigned long long>(server.lastHeard),
                     static_cast<unsigned long long>(now));
    }
}

void P2PController::onUdpPacket(const commons::ip::sockaddr_t& from, commons::unpacker& reader, uint16_t service,
                                 uint16_t uri) {
    // Taken before any check, so even a datagram that is dropped below counts as received.
    lastReceiveTime_ = commons::tick_ms();
    if (service != serviceOf(uri)) {
        commons::log(kLogWarning, "[ch%d] service %u uri %u from %s dropped", channelIndex_, unsigned(service),
                     unsigned(uri), commons::ip::to_string(from).c_str());
        return;
    }
    if (uri == protocol::PAudioData_p2p::kUri) {
        protocol::PAudioData_p2p packet;
        packet.unmarshall(reader);
        // A short packet shows only after unmarshalling, so the reader is checked before any of
        // the decoded fields are used.
        if (reader.failed()) return commons::log_truncated_packet(service, uri);
        onAudioData(packet);
        return;
    }
    dispatcher_.dispatch(&from, reader, service, uri, true);
}

// Compares family, port and address bytes rather than whole structures. The pointer refers into
// iceServers_ and is valid only until buildIceServerList() refills it.
IceServer* P2PController::findIceServer(const commons::ip::sockaddr_t& address) {
    for (IceServer& server : iceServers_) {
        const commons::ip::sockaddr_t& a = server.address;
        if (a.family() != address.family()) continue;
        if (a.family() == commons::ip::kFamilyIPv4) {
            if (a.v4.port == address.v4.port && std::memcmp(a.v4.addr, address.v4.addr, 4) == 0) return &server;
        } else if (a.family() == commons::ip::kFamilyIPv6) {
            if (a.v6.port == address.v6.port && std::memcmp(a.v6.addr, address.v6.addr, 16) == 0) return &server;
        } else {
            // Other families have no fields compared here, so an equal family is enough and the
            // first such entry is returned.
            return &server;
        }
    }
    return nullptr;
}

// Ties a packet to the current call by resource, peer id and uid, and stops at the first
// difference. Once reset() has cleared resource_, a late packet still carrying the old one fails
// the first test.
bool P2PController::checkIdentity(const std::string& resource, const std::string& peerId, uint32_t uid) {
    if (resource != resource_) {
        commons::log(kLogWarning, "[ch%d] resource '%s' mismatch '%s'", channelIndex_, maskResource(resource_).c_str(),
                     resource.c_str());
        return false;
    }
    if (peerId != peerId_) {
        commons::log(kLogWarning, "[ch%d] peer id '%s' mismatch '%s'", channelIndex_, peerId_.c_str(), peerId.c_str());
        return false;
    }
    if (uid != context_.uid) {
        commons::log(kLogWarning, "[ch%d] peer uid %u mismatch %u", channelIndex_, unsigned(context_.uid),
                     unsigned(uid));
        return false;
    }
    return true;
}

void P2PController::onJoinIceReply(const protocol::p_join_ice3_reply& reply, const commons::ip::sockaddr_t& from) {
    IceServer* server = findIceServer(from);
    const int elapsed = int(commons::tick_ms() - context_.joinStartMs);
    const std::string publicText = commons::ip::to_string_of(reply.public_address);
    if (!server) {
        commons::log(kLogWarning, "[ch%d] join ice3 %s '%s' '%s' reply code %u peers %u public address %s, elapsed %d",
                     channelIndex_, commons::ip::to_string(from).c_str(), maskResource(reply.resource).c_str(),
                     reply.peer_id.c_str(), unsigned(reply.code), unsigned(reply.peers.size()), publicText.c_str(),
                     elapsed);
        return;
    }
    commons::log(kLogProbe, "[ch%d] join ice3 '%s' '%s' reply code %u peers %u public address %s, elapsed %d",
                 channelIndex_, maskResource(reply.resource).c_str(), reply.peer_id.c_str(), unsigned(reply.code),
                 unsigned(reply.peers.size()), publicText.c_str(), elapsed);
    // An error reply leaves joined at 0, so the next round of checkIce() asks this server again.
    if (reply.code != 0) {
        commons::log(kLogWarning, "[ch%d] joining ice server reply error: %d", channelIndex_, int(reply.code));
        return;
    }
    // The call's own uid is passed in, so the uid test can't fail here; only the resource and peer
    // id of the reply are checked.
    if (!checkIdentity(reply.resource, reply.peer_id, context_.uid)) return;
    // Only the reply that completes a join sets the peer list. A repeated reply leaves it alone,
    // and later changes come with the pongs.
    if (!server->joined) {
        server->peers = reply.peers;
        rebuildPendingPeers();
        server->joined = 1;
    }
    publicAddress_ = commons::ip::to_address_of(reply.public_address);
    publicAddressText_ = commons::ip::to_ip_string(publicAddress_);
    server->publicAddress = reply.public_address;
    // With more than kMaxPendingPeers distinct uids across the servers, the join is neither
    // reported nor handed to the probing.
    if (!fewPeersPending()) return;
    if (firstJoinAt_ == 0) firstJoinAt_ = commons::system_time_ms();
    AddressInfoMap external;
    // Maps each server's own address and port to the public address it saw for this client.
    // Entries whose public address isn't an IP literal are left out.
    for (const IceServer& s : iceServers_) {
        if (!commons::ip::is_ip_literal(s.publicAddress.ip)) continue;
        commons::address_info_v2 own{commons::ip::to_ip_string(s.address),
                                     {protocol::networkOrderPort(s.address.host_port())}};
        external[own] = s.publicAddress;
    }
    context_.p2pJoinIceSignal(reply.report, openedAt_, external, localAddresses_);
    resetCandidates(reply.peers);
}

void P2PController::onPongIce(const protocol::p_pong_ice2& pong, const commons::ip::sockaddr_t& from) {
    IceServer* server = findIceServer(from);
    auto peersText = [&pong] {
        std::string out;
        for (const auto& p : pong.peers) {
            if (!out.empty()) out += ",";
            out += p.peer_id + " " + std::to_string(p.uid);
        }
        return out;
    };
    if (!server) {
        if (commons::log_filter() & kLogWarning) {
            commons::log(kLogWarning, "[ch%d] pong ice %s '%s' '%s' seq %u '%s'", channelIndex_,
                         commons::ip::to_string(from).c_str(), maskResource(pong.resource).c_str(),
                         pong.peer_id.c_str(), unsigned(pong.seq), peersText().c_str());
        }
        return;
    }
    if (commons::log_filter() & kLogProbe) {
        commons::log(kLogProbe, "[ch%d] pong ice '%s' '%s' seq %u '%s'", channelIndex_,
                     maskResource(pong.resource).c_str(), pong.peer_id.c_str(), unsigned(pong.seq),
                     peersText().c_str());
    }
    server->peers = pong.peers;
    // Among the handlers here only a pong moves this time forward; a join reply doesn't, so pongs
    // are what hold off the silence timeout.
    server->lastHeard = commons::tick_ms();
    rebuildPendingPeers();
}

// Merges the servers' lists by uid, keeping the first entry found. Lists of 5, 7 and 7, 9 give 5,
// 7, 9: three peers, which is above the limit that fewPeersPending() allows.
void P2PController::rebuildPendingPeers() {
    std::vector<protocol::peer_info> pending;
    for (const IceServer& server : iceServers_) {
        for (const protocol::peer_info& peer : server.peers) {
            bool seen = false;
            for (const auto& p : pending) seen = seen || p.uid == peer.uid;
            if (!seen) pending.push_back(peer);
        }
    }
    pendingPeers_ = std::move(pending);
}

void P2PController::onQuitIceReply(const protocol::p_quit_ice_reply&) {
    lastReceiveTime_ = commons::tick_ms();
    commons::log(kLogInfo, "[ch%d] quit ice '%s' '%s'", channelIndex_, maskResource(resource_).c_str(),
                 peerId_.c_str());
    stopTimer();
}

void P2PController::onPeerChangeAddr(const protocol::p_peer_change_addr& notice) {
    // The check comes first because what follows tears the whole path down; a notice for another
    // resource, peer id or uid must not do that.
    if (!checkIdentity(notice.resource, notice.peer_id, notice.uid)) return;
    commons::log(kLogInfo, "onPeerChangeAddr %s %s %d", maskResource(notice.resource).c_str(), notice.peer_id.c_str(),
                 int(notice.uid));
    reset();
    open();
}

}  // namespace orvex::rtc
