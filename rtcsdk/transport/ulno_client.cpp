/*
 * Asks a pool of lookup servers either to create a channel or to list media servers, and passes
 * replies and time-outs to the ulnoEventSignal listener. A signal starts a job, runJob fills the
 * allowed number of requests in flight, and a periodic timer collects time-outs and sends more
 * until a good reply clears pending_. Requests go out over UDP, with at most one TCP link held
 * beside it that repeats the request once connected; both transports feed the same dispatcher.
 * createMode_ records which kind of job was started last, so that a network change or a late TCP
 * connect resumes the right one. A listener may destroy the client during an event, so code after
 * emit must check its result before touching members.
 */
#include "ulno_client.h"

#include <arpa/inet.h>

#include "call_context.h"
#include "clock.h"
#include "deployment.h"
#include "log.h"
#include "network_monitor.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace {

constexpr char kCountryChina[] = "CN";
constexpr uint32_t kAllBits = 0xFFFFFFFFu;

// An IPv6 address that embeds an IPv4 one counts as IPv4 here. That decides whether selectServer
// opens a TCP link and which request version goes over it.
bool isV4OrEmbedded(const commons::ip::sockaddr_t& address) {
    return address.family() == commons::ip::kFamilyIPv4 || commons::ip::is_ipv4_embedded(address);
}

std::string bytesToText(const std::vector<uint8_t>& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (bytes.size() == 4) return ::inet_ntop(AF_INET, bytes.data(), text, sizeof(text)) ? text : "";
    if (bytes.size() == 16) return ::inet_ntop(AF_INET6, bytes.data(), text, sizeof(text)) ? text : "";
    return {};
}

// The list reply's own codes; 10 and 13 (key expiry) belong to create-channel replies.
int mapListCode(uint32_t serverCode) {
    // Server codes 5 and 7 have event codes of their own; any other non-zero code, 10 and 13
    // included, falls through to 105.
    if (serverCode == 5) return 101;
    if (serverCode == 7) return 102;
    return 105;
}

}  // namespace

UlnoClient::UlnoClient(CallContext* context, const UlnoClientSignals& signals)
    : context_(context), signals_(signals) {
    initServers();
    // Each signal is optional. The ones supplied also steer restartIfIdle, which restarts a job
    // only if the signal for its kind exists.
    if (signals_.joinChannelSignal) signals_.joinChannelSignal->connect(this, &UlnoClient::lookupChannel);
    if (signals_.lookupRequestSignal) signals_.lookupRequestSignal->connect(this, &UlnoClient::relookup);
    if (signals_.testLookupSignal) signals_.testLookupSignal->connect(this, &UlnoClient::startZebListJob);
    if (signals_.networkChangedSignal) signals_.networkChangedSignal->connect(this, &UlnoClient::onNetworkChange);
    // Replies are handled by type, whichever transport carried them; viaUdp serves only to mark
    // the log lines.
    dispatcher_.add_packet_handler<protocol::PCreateChannelAndGetAddrs_Res_v3>(
        [this](auto& reply, const commons::ip::sockaddr_t* from, bool viaUdp) {
            onCreateChannelResV3(reply, from, viaUdp);
        });
    dispatcher_.add_packet_handler<protocol::PCreateChannelAndGetAddrs_Res_v4>(
        [this](auto& reply, const commons::ip::sockaddr_t* from, bool viaUdp) {
            onCreateChannelResV4(reply, from, viaUdp);
        });
    dispatcher_.add_packet_handler<protocol::PGetZeb_Res_v1>(
        [this](auto& reply, const commons::ip::sockaddr_t* from, bool viaUdp) { onGetZebResV1(reply, from, viaUdp); });
    dispatcher_.add_packet_handler<protocol::PGetZeb_Res_v2>(
        [this](auto& reply, const commons::ip::sockaddr_t* from, bool viaUdp) { onGetZebResV2(reply, from, viaUdp); });
    // The sink is registered under this as its owner, which lets the destructor release its own
    // registration and no other.
    context_->parameters->renewChannelKey.bindSink([this](const std::string& key) { renewChannelKey(key); }, this);
    commons::log(1, "[ulno] ulno initialized");
}

// The flag goes down first, because the destructor may run inside a listener called from emit,
// which reads the flag through its own shared reference once the listener returns.
UlnoClient::~UlnoClient() {
    *alive_ = false;
    // A client made later holds the hook now; its sink stays.
    context_->parameters->renewChannelKey.releaseSink(this);
    // The callbacks of these objects capture this or call back into it, so they are dropped while
    // the members they use still exist.
    dnsRequest_.reset();
    timer_.reset();
    tcpLink_.reset();
    udp_.reset();
    disconnect_all();
}

// Fills the pool from configuration or, failing that, starts a DNS query whose answer arrives
// later in onDnsResolved. Until then the pool works with the servers it already has.
void UlnoClient::initServers() {
    const auto& list = context_->parameters->ulnoList.value();
    if (!list.empty()) {
        // A configured list replaces the pool's content and no name is resolved. With port 0 the
        // pool gets bare hosts; otherwise the one port is paired with each host, so two hosts and
        // port 9000 give two entries, both on 9000.
        pool_.clear();
        const uint16_t port = context_->parameters->ulnoPort.value();
        if (port == 0) {
            pool_.addHosts(std::vector<std::string>(list.begin(), list.end()));
        } else {
            std::vector<std::pair<std::string, uint16_t>> pairs;
            for (const auto& host : list) pairs.emplace_back(host, port);
            pool_.addAddresses(pairs);
        }
        return;
    }
    // Drops an earlier query before a new one starts, as happens when reset calls this again.
    dnsRequest_.reset();
    const std::string host = deployment::ulnoHostName();
    if (host.empty()) {
        // Resolving "" would ask the name servers for the root.
        commons::log(1, "[ulno] no lookup host name, nothing to resolve");
        return;
    }
    if (!context_->context) return;
    dnsRequest_ = context_->context->queryDns(
        context_->context->newDnsKey(), host,
        [this](int error, const std::vector<std::string>& addresses) { onDnsResolved(error, addresses); }, true);
}

void UlnoClient::onDnsResolved(int error, const std::vector<std::string>& addresses) {
    // A failed query changes nothing, so the servers already in the pool stay usable.
    if (error == 0) pool_.addResolvedHosts(addresses);
}

// Keeps the join parameters as members because later requests, from the timer, a relookup or a TCP
// connect, are built from them rather than from the command.
void UlnoClient::lookupChannel(const protocol::CmdJoinChannel& command) {
    commons::log(1, "[ulno] lookup channel...");
    key_ = command.channelKey;
    channel_ = command.channelName;
    info_ = command.info;
    uid_ = command.uid;
    successCount_ = 0;
    jobStart_ = commons::tick_ms();
    createMode_ = true;
    runJob(Kind::kCreate);
}

// Continues with the stored join parameters. jobStart_ and successCount_ are left alone, so the
// elapsed time and sequence numbers in events still count from the last lookupChannel or
// startZebListJob.
void UlnoClient::relookup() { runJob(Kind::kCreate); }

void UlnoClient::startZebListJob() {
    successCount_ = 0;
    jobStart_ = commons::tick_ms();
    createMode_ = false;
    runJob(Kind::kList);
}

void UlnoClient::onNetworkChange(bool familyChanged, int, int) {
    // Sockets opened for the old family are of no use after a change. selectServer reopens the UDP
    // socket with the family preferred at that time and makes a new TCP link when it needs one.
    if (familyChanged) {
        if (udp_) udp_->close();
        tcpLink_.reset();
    }
    restartIfIdle();
}

void UlnoClient::reset() {
    // The built-in servers come back first, so that initServers can still replace them with a
    // configured list. The other order would discard that list.
    pool_.resetToBuiltIn();
    initServers();
    if (udp_) udp_->close();
    tcpLink_.reset();
    restartIfIdle();
}

void UlnoClient::restartIfIdle() {
    // A pending job needs no restart: its timer goes on sending, and the next request reopens
    // whatever was closed.
    if (pending_) return;
    if (signals_.lookupRequestSignal && createMode_) {
        runJob(Kind::kCreate);
    } else if (signals_.testLookupSignal && !createMode_) {
        startZebListJob();
    }
}

void UlnoClient::renewChannelKey(const std::string& key) {
    if (key.empty()) {
        commons::log(4, "[ulno] invalid dynamic key to renew");
        return;
    }
    // Nothing is sent here. key_ is read when a request is built, so the new key takes effect with
    // the next create request, including retries of a job under way. An empty key is refused and
    // the old one stays.
    key_ = key;
}

// Tops up the requests in flight to a limit set by the connection state. With a limit of 3 and one
// request in flight, two more go out if the pool has candidates for them. The loop relies on
// pool_.select moving a server from the candidates to those in flight; otherwise it would not end.
int UlnoClient::runJob(Kind kind) {
    size_t limit = 0;
    if (context_->connectionState == 1) limit = kInFlightLost;
    else if (context_->connectionState == 2) limit = kInFlightNormal;
    else return -20;
    // Set only after the state check, so a call in another state returns -20 without starting a
    // job. It stays set when a request below fails, which lets a timer that already runs try
    // again.
    pending_ = true;
    while (pool_.inFlightCount() < limit && pool_.candidateCount() != 0) {
        const int result = kind == Kind::kCreate ? createChannel() : requestZebList();
        if (result != 0) return result;
    }
    return 0;
}

void UlnoClient::ensureTimer(Kind kind) {
    // One timer serves the whole job, so calling this before each request does not restart the
    // period.
    if (timer_ || !context_->context) return;
    timer_ = context_->context->createTimer([this, kind] { onTimer(kind); }, kJobPeriodMs, true);
}

int UlnoClient::createChannel() {
    // Name and key are checked before the timer and the server selection, so an incomplete request
    // neither starts a timer nor uses up a candidate.
    if (channel_.empty()) {
        commons::log(4, "[ulno] invalid channel name to create channel");
        return -102;
    }
    if (key_.empty()) {
        commons::log(4, "[ulno] invalid app ID or channel key to create channel");
        return -101;
    }
    ensureTimer(Kind::kCreate);
    const bool ipv4 = context_->isIpv4Network();
    commons::ip::sockaddr_t address;
    if (const int result = selectServer(address, ipv4)) return result;
    // Version 3 is used on an IPv4 network and also for an embedded IPv4 address on an IPv6 one;
    // version 4 is left for plain IPv6 servers.
    return sendCreateChannel(ipv4 || commons::ip::is_ipv4_embedded(address) ? 3 : 4, &address);
}

int UlnoClient::requestZebList() {
    if (!context_->context || context_->context->appId().empty()) {
        commons::log(4, "[ulno] app id must be specified");
        return -101;
    }
    ensureTimer(Kind::kList);
    const bool ipv6Only = !context_->isIpv4Network();
    commons::ip::sockaddr_t address;
    if (const int result = selectServer(address, !ipv6Only)) return result;
    // Unlike the create request, the version here follows the network alone: an IPv6-only network
    // gets version 2 even if the chosen address embeds an IPv4 one.
    return sendGetZeb(ipv6Only ? 2 : 1, &address);
}

// Takes a server from the pool and makes sure there is a socket to reach it. The UDP socket is
// opened before the pool is asked, so a failed bind does not use up a candidate. A TCP link is an
// extra: failing to start one still returns 0, and the request goes by UDP.
int UlnoClient::selectServer(commons::ip::sockaddr_t& address, bool preferIpv4) {
    if (pool_.candidateCount() == 0) {
        commons::log(4, "[ulno] no available ulno to be selected");
        return -103;
    }
    if (!context_->context) return -7;
    if (!udp_) udp_ = std::make_unique<commons::udp_server>(context_->context->eventEngine());
    // The object outlives close, which onNetworkChange and reset call, so an existing server may
    // still need to be opened again.
    if (!udp_->is_open()) {
        const bool opened = udp_->open(
            [this](commons::udp_server*, const commons::ip::sockaddr_t& from, commons::unpacker& reader,
                   uint16_t service, uint16_t uri) { onUdpPacket(from, reader, service, uri); },
            context_->preferredFamily(), "", 0, 1);
        if (!opened) {
            commons::log(4, "[ulno] cannot bind to socket, err=%d", udp_->last_error());
            return -13;
        }
    }
    if (!pool_.select(address, preferIpv4)) {
        commons::log(4, "[ulno] no available ulno");
        return -103;
    }
    // In state 1 requests go by UDP alone; the TCP link below is only for state 2.
    if (context_->connectionState == 1) return 0;
    if (context_->connectionState != 2) return -20;
    // A live link is kept even if it leads to another server than the one just selected. A closed
    // one, as on_error leaves behind, is replaced.
    if (tcpLink_ && !tcpLink_->is_closed()) return 0;
    if (!isV4OrEmbedded(address)) return 0;
    tcpLink_ = std::make_unique<commons::tcp_client>(context_->context->eventEngine(), address, this, true);
    if (!tcpLink_->connect()) tcpLink_.reset();
    return 0;
}

// A non-null address means UDP to that server; null means the current TCP link, with -3 if there
// is none. The result of the send is returned, and a non-zero one ends the loop in runJob.
int UlnoClient::sendCreateChannel(int version, const commons::ip::sockaddr_t* to) {
    protocol::PCreateChannelAndGetAddrs_v3 v3;
    protocol::PCreateChannelAndGetAddrs_v4 v4;
    // Both versions live in this function so that the reference to the shared base stays valid
    // until the send, while the fields are filled in one place.
    protocol::CreateChannelRequest& request =
        version == 3 ? static_cast<protocol::CreateChannelRequest&>(v3) : static_cast<protocol::CreateChannelRequest&>(v4);
    request.ts = commons::system_time_ms();
    request.key = key_;
    request.channel = channel_;
    request.info = info_;
    request.uid = uid_;
    const char* tag = version == 3 ? "[ulno]" : "[ulno/6]";
    const auto ts = static_cast<unsigned long long>(request.ts);
    if (to) {
        commons::log(1, "%s creating channel with %s, ts %llu.......", tag, commons::ip::to_string(*to).c_str(), ts);
        return udp_->send_message(*to, request);
    }
    if (!tcpLink_) return -3;
    commons::log(1, "%s tcp - creating channel with %s, ts %llu.......", tag, tcpLink_->remote_address().c_str(), ts);
    return tcpLink_->send_message(request);
}

int UlnoClient::sendGetZeb(int version, const commons::ip::sockaddr_t* to) {
    protocol::PGetZeb_v1 v1;
    protocol::PGetZeb_v2 v2;
    protocol::GetZebRequest& request =
        version == 1 ? static_cast<protocol::GetZebRequest&>(v1) : static_cast<protocol::GetZebRequest&>(v2);
    const char* tag = version == 1 ? "[ulno]" : "[ulno/6]";
    request.app_id = context_->context ? context_->context->appId() : std::string();
    if (request.app_id.empty()) {
        commons::log(4, "%s app id must be specified", tag);
        return -101;
    }
    if (to) {
        commons::log(1, "%s request zeb list.......", tag);
        return udp_->send_message(*to, request);
    }
    if (!tcpLink_) return -3;
    commons::log(1, "%s tcp - request zeb list.......", tag);
    return tcpLink_->send_message(request);
}

void UlnoClient::on_connect(commons::tcp_client* link, bool connected) {
    // Ignores a link that connects after the job has finished or after another link took its
    // place; otherwise a completed lookup would be sent again.
    if (!pending_ || !tcpLink_ || link != tcpLink_.get()) return;
    commons::log(1, "[ulno/t] tcp %s %s with %p", createMode_ ? "create channel" : "find zeb",
                 connected ? "connected" : "disconnected", static_cast<void*>(link));
    if (!connected) {
        link->close();
        return;
    }
    const commons::ip::sockaddr_t& remote = link->remote();
    const bool v4 = isV4OrEmbedded(remote);
    const bool v6 = !v4 && remote.family() == commons::ip::kFamilyIPv6;
    if (!v4 && !v6) return;
    // The UDP request to this server has normally gone out already. This repeats it over TCP, and
    // the first good reply from either transport ends the job.
    if (createMode_) sendCreateChannel(v4 ? 3 : 4, nullptr);
    else sendGetZeb(v4 ? 1 : 2, nullptr);
}

void UlnoClient::on_packet(commons::tcp_client* link, commons::unpacker& reader, uint16_t service, uint16_t uri) {
    if (!tcpLink_ || link != tcpLink_.get()) return;
    // A copy: a successful reply destroys the link that carried it.
    const commons::ip::sockaddr_t from = link->remote();
    dispatcher_.dispatch(&from, reader, service, uri, false);
}

void UlnoClient::on_keep_alive(commons::tcp_client*) {}

// Only closes the link and keeps the object, since this call comes from the link itself. The next
// selectServer finds it closed and replaces it.
void UlnoClient::on_error(commons::tcp_client* link) {
    commons::log(4, "[ulno] socket error on tcp link %p", static_cast<void*>(link));
    link->close();
}

void UlnoClient::onUdpPacket(const commons::ip::sockaddr_t& from, commons::unpacker& reader, uint16_t service,
                             uint16_t uri) {
    // A copy keeps the address valid for the whole dispatch, even if a listener closes the socket
    // or destroys the client.
    const commons::ip::sockaddr_t sender = from;
    dispatcher_.dispatch(&sender, reader, service, uri, true);
}

// Drives the job between replies. With nothing in flight it either sends again or, once the job is
// done, drops the link and the timer. With requests in flight it collects the expired ones first,
// which frees room for runJob to ask other servers.
void UlnoClient::onTimer(Kind kind) {
    if (pool_.inFlightCount() == 0) {
        if (pending_) {
            runJob(kind);
            return;
        }
        commons::log(0x800, "[ulno] job done, timer canceled");
        tcpLink_.reset();
        timer_.reset();  // the timer allows its destruction inside its own tick
        return;
    }
    std::vector<commons::ip::sockaddr_t> timedOut;
    const int n = pool_.collectTimedOut(kRequestTimeoutMs, &timedOut);
    // After a good reply the remaining requests still expire here, but silently: the listener
    // hears of time-outs only while the job is pending.
    if (n > 0 && pending_) {
        commons::log(1, "[ulno] waiting for response timeout, size %d", n);
        signal::UlnoEventData event;
        event.code = 104;
        // Points to a local vector, so the listener must copy the addresses if it needs them after
        // the call.
        event.timedOut = &timedOut;
        if (!emit(event)) return;
    }
    // pending_ is read again because the listener may have changed the state of the job during the
    // event.
    if (pending_) runJob(kind);
}

void UlnoClient::onCreateChannelResV3(protocol::PCreateChannelAndGetAddrs_Res_v3& reply,
                                      const commons::ip::sockaddr_t* from, bool viaUdp) {
    if (!from) return;
    std::vector<signal::ZebServerAddress> servers;
    for (const auto& server : reply.servers) {
        signal::ZebServerAddress address;
        address.ip = commons::ip::ipv4_to_string(server.ip);
        address.port = server.port;
        address.ticket = server.ticket;
        servers.push_back(std::move(address));
    }
    handleCreateChannelResult({reply.code, reply.cid, reply.uid, reply.server_ts, &reply.detail}, std::move(servers),
                              *from, viaUdp);
}

// Entries with unusable address bytes are skipped one by one. If none is left, the reply counts as
// one without servers and gives code 103.
void UlnoClient::onCreateChannelResV4(protocol::PCreateChannelAndGetAddrs_Res_v4& reply,
                                      const commons::ip::sockaddr_t* from, bool viaUdp) {
    if (!from) return;
    std::vector<signal::ZebServerAddress> servers;
    for (const auto& server : reply.servers) {
        signal::ZebServerAddress address;
        address.ip = bytesToText(server.ip);
        if (address.ip.empty()) continue;  // neither 4 nor 16 address bytes
        address.port = server.port;
        address.ticket = server.ticket;
        servers.push_back(std::move(address));
    }
    handleCreateChannelResult({reply.code, reply.cid, reply.uid, reply.server_ts, &reply.detail}, std::move(servers),
                              *from, viaUdp);
}

// Time since the join began, used in log lines only. Events carry the time since jobStart_
// instead.
uint32_t UlnoClient::sinceJoin() const { return static_cast<uint32_t>(commons::tick_ms() - context_->joinStartMs); }

// Both create replies end here. The pool learns the outcome before the listener runs, so a lookup
// started from the event sees the updated pool. An error or an empty result leaves pending_ set,
// and the timer goes on to other servers. The address is taken by value, since event.server points
// to it during the event.
void UlnoClient::handleCreateChannelResult(const CreateReply& reply, std::vector<signal::ZebServerAddress> servers,
                                           commons::ip::sockaddr_t from, bool viaUdp) {
    if (from.family() == commons::ip::kFamilyIPv6 && context_->context) {
        context_->context->networkMonitor()->getIpv6Address(commons::ip::to_ip_string(from));
    }
    if (!signals_.ulnoEventSignal) return;
    const uint64_t now = commons::tick_ms();
    const char via = viaUdp ? 'u' : 't';
    const std::string fromText = commons::ip::to_string(from);
    const auto serverTs = static_cast<unsigned long long>(reply.serverTs);

    signal::UlnoEventData event;
    event.cid = reply.cid;
    event.uid = reply.uid;
    event.server = &from;
    event.servers = std::move(servers);
    // Unsigned 64-bit ticks are subtracted before narrowing: a job started at tick 1000 and
    // answered at 1250 reports 250.
    event.elapsed = static_cast<uint32_t>(now - jobStart_);
    event.serverCode = static_cast<int32_t>(reply.code);
    if (reply.code != 0) {
        commons::log(4, "[ulno/%c] responsed from %s with error: %d, elapsed: %d, server ts: %llu", via,
                     fromText.c_str(), int(reply.code), int(sinceJoin()), serverTs);
        pool_.reportFailure(from, static_cast<int>(reply.code));
        event.code = protocol::mapCreateChannelCode(reply.code);
    } else if (event.servers.empty()) {
        commons::log(4, "[ulno/%c] responsed from %s without zeb, elapsed: %d, server ts: %llu", via, fromText.c_str(),
                     int(sinceJoin()), serverTs);
        // The server reported success but named no media server; -1 tells the pool of this, as
        // there is no server code to pass. This test looks at the reply alone, so configured
        // servers do not rescue an empty one.
        pool_.reportFailure(from, -1);
        event.code = 103;
    } else {
        const auto uip = reply.detail->find("uip");
        const std::string rawUip = uip != reply.detail->end() ? uip->second : std::string();
        if (!rawUip.empty()) event.wanIp = commons::ip::normalize_ip_literal(rawUip);
        commons::log(1, "[ulno/%c] **responsed from %s, %u zeb, elapsed %d, server ts %llu, wan ip %s", via,
                     fromText.c_str(), unsigned(event.servers.size()), int(sinceJoin()), serverTs, rawUip.c_str());
        pool_.reportSuccess(from);
        // Requests to several servers can be in flight, so more than one good reply may arrive:
        // the first has seq 1, the next 2. This lets the listener tell the first result from later
        // ones.
        event.seq = ++successCount_;
        event.code = 0;
        const auto country = reply.detail->find("country");
        // The flag is only ever raised here; a later reply with another country does not lower it.
        if (country != reply.detail->end() && country->second == kCountryChina) context_->regionFlag = 1;
        pending_ = false;
        context_->serverTs = reply.serverTs;
        // The local tick belongs to the same reply as serverTs, so the two must be updated
        // together.
        context_->serverTsLocalMs = now;
        auto configured = configuredZebServers(context_->parameters->zebPort.value());
        // Configured servers replace those of the reply and carry no ticket.
        if (!configured.empty()) event.servers = std::move(configured);
        // Joining with uid 0 adopts the uid from the reply, so a later relookup asks with that uid
        // instead of 0 again. A uid chosen by the caller is kept.
        if (uid_ == 0) uid_ = reply.uid;
    }
    if (!emit(event)) return;
    // The link may be the one that delivered this reply, so it is dropped last, and only if the
    // client still exists.
    if (event.code == 0) tcpLink_.reset();
}

void UlnoClient::onGetZebResV1(protocol::PGetZeb_Res_v1& reply, const commons::ip::sockaddr_t* from, bool viaUdp) {
    if (!from) return;
    std::vector<commons::address_info_v2> servers;
    // Brings the reply into the form of version 2, with one port per address. handleZebList uses
    // only the address and sets the port itself.
    for (const auto& server : reply.servers) servers.push_back({commons::ip::ipv4_to_string(server.ip), {server.port}});
    handleZebList(reply.code, servers, *from, viaUdp);
}

void UlnoClient::onGetZebResV2(protocol::PGetZeb_Res_v2& reply, const commons::ip::sockaddr_t* from, bool viaUdp) {
    if (!from) return;
    handleZebList(reply.code, reply.servers, *from, viaUdp);
}

// Counterpart of handleCreateChannelResult for list jobs, with the same order: update the pool,
// emit, then drop the link. Only a non-empty list with code 0 ends the job.
void UlnoClient::handleZebList(uint32_t code, const std::vector<commons::address_info_v2>& servers,
                               commons::ip::sockaddr_t from, bool viaUdp) {
    if (!signals_.ulnoEventSignal) return;
    const char via = viaUdp ? 'u' : 't';
    const std::string fromText = commons::ip::to_string(from);
    signal::UlnoEventData event;
    // A list reply carries neither cid nor uid, so both are filled with 4294967295.
    event.cid = kAllBits;
    event.uid = kAllBits;
    event.server = &from;
    event.serverCode = static_cast<int32_t>(code);
    if (code != 0) {
        commons::log(4, "[ulno/%c] responsed from %s with error: %d, elapsed: %d", via, fromText.c_str(), int(code),
                     int(sinceJoin()));
        pool_.reportFailure(from, static_cast<int>(code));
        event.code = mapListCode(code);
    } else if (servers.empty()) {
        commons::log(4, "[ulno/%c] responsed from %s without zeb, elapsed: %d", via, fromText.c_str(), int(sinceJoin()));
        pool_.reportFailure(from, -1);
        event.code = 103;
    } else {
        commons::log(1, "[ulno/%c] **responsed from %s, %u zeb refreshed", via, fromText.c_str(),
                     unsigned(servers.size()));
        pool_.reportSuccess(from);
        ++successCount_;
        event.elapsed = static_cast<uint32_t>(commons::tick_ms() - jobStart_);
        event.code = 0;
        pending_ = false;
        // Configured servers take precedence; the servers of the reply are used only if no
        // configured entry qualifies. Both get the same fixed port, whatever port the reply gave.
        event.servers = configuredZebServers(kListServerPort);
        if (event.servers.empty()) {
            for (const auto& server : servers) {
                signal::ZebServerAddress address;
                address.ip = commons::ip::normalize_ip_literal(server.ip);
                address.port = kListServerPort;
                event.servers.push_back(std::move(address));
            }
        }
    }
    if (!emit(event)) return;
    if (event.code == 0) tcpLink_.reset();
}

std::vector<signal::ZebServerAddress> UlnoClient::configuredZebServers(uint16_t port) const {
    std::vector<signal::ZebServerAddress> out;
    for (const auto& text : context_->parameters->zebList.value()) {
        // Host names are skipped, as nothing here resolves them. If no literal is left the result
        // is empty, and callers then keep the servers of the reply.
        if (!commons::ip::is_ip_literal(text)) continue;
        signal::ZebServerAddress address;
        address.ip = text;
        address.port = port;
        out.push_back(std::move(address));
    }
    return out;
}

// Returns false if a listener destroyed the client. The local shared pointer keeps the flag alive
// past the destructor, so the last line reads no member of an object that may be gone.
bool UlnoClient::emit(const signal::UlnoEventData& event) {
    const std::shared_ptr<bool> alive = alive_;
    (*signals_.ulnoEventSignal)(event);
    return *alive;
}

}  // namespace orvex::rtc
