/*
 * Runs the UDP session with one media relay: login, keep-alive, sending, and turning received
 * packets into records for the call manager. join() stores the relay's address and ticket, and
 * login() opens the socket and sends a request that a timer repeats. A datagram is parsed first,
 * then passes accept(), which notes the receive time and may complete the login, and only then
 * reaches its handler. The joined flag gates most sends, while streamFlags decides which media is
 * sent, taken in or answered. Link changes go through setLinkState(), except for a deliberate
 * quit(), which tells the call manager alone.
 */
#include "zeb_client.h"

#include <utility>

#include "broadcast_packets.h"
#include "call_context.h"
#include "call_manager.h"
#include "call_parameters.h"
#include "call_stat.h"
#include "clock.h"
#include "log.h"
#include "media_engine.h"
#include "media_packet_convert.h"
#include "network_monitor.h"
#include "packet_caches.h"
#include "parameter_registry.h"
#include "peer_manager.h"
#include "rtc_context.h"
#include "system_helpers.h"
#include "video_profiles.h"
#include "zeb_packets.h"

namespace orvex::rtc {

namespace {

constexpr int kLogInfo = 1;
constexpr int kLogWarning = 2;
constexpr int kLogError = 4;
constexpr int kLogPing = 0x200;
constexpr int kLogStream = 0x800;
constexpr char kSdkVersionText[] = "1.6.2";
constexpr int32_t kDefaultMaxBitRate = 540000;
constexpr uint8_t kRetransmittedLocalFlag = 0x01;

// Moves `from` into `to` for the send and back when the scope ends.
template <class A, class B>
struct Lend {
    Lend(A& from, B& to) : from_(from), to_(to) { to_ = std::move(from_); }
    ~Lend() { from_ = std::move(to_); }
    A& from_;
    B& to_;
};

// Registers `handler` (packet, source) for the packets of class P.
template <class P, class F>
void addRoute(commons::event_dispatcher& dispatcher, F handler) {
    dispatcher.add_packet_handler<P>([handler](P& packet, const commons::ip::sockaddr_t* from, bool) {
        // A packet that comes without a source address is dropped, because the handlers need one
        // to compare with the relay's.
        if (from) handler(packet, *from);
    });
}

}  // namespace

ZebClient::ZebClient(CallContext* callContext, int id) : context(callContext), channelId(id) {
    if (context->parameters->videoEnabled.value()) streamFlags = kStreamAudio | kStreamHighVideo;
    // Without an engine context there is no socket, and send() then reports kSendFailed instead of
    // failing harder; the timers are likewise created only when that context exists.
    if (context->context) socket = std::make_unique<commons::udp_server>(context->context->eventEngine());
    qos = std::make_unique<ZebQos>(*this);
    context->leaveChannelSignal.connect(this, &ZebClient::onStopTransports);
    context->videoStreamRequestSignal.connect(this, &ZebClient::onVideoStreamRequested);
    context->localVideoSignal.connect(this, &ZebClient::onPreviewChanged);
    registerHandlers();
    commons::log(kLogInfo, "[ch%d] zeb initialized", channelId);
}

ZebClient::~ZebClient() {
    // Has to come first: quit() still sends a packet and resets qos, so the socket and qos must be
    // alive. It does nothing when the session isn't joined.
    quit(kNoAnswer);
    commons::log(kLogInfo, "[ch%d] zeb destroyed", channelId);
    loginRetryTimer.reset();
    keepAliveTimer.reset();
    ticket.clear();
    qos.reset();
    socket.reset();
    disconnect_all();
}

void ZebClient::registerHandlers() {
    using namespace protocol;
    using Source = commons::ip::sockaddr_t;
    // Each handler runs only on a packet that was read whole and accepted.
#define ZEB_ROUTE(Packet, call)                                          \
    addRoute<Packet>(dispatcher, [this](Packet& p, const Source& from) { \
        if (accept(from, p.uri)) call;                                   \
    })
    ZEB_ROUTE(PLoginZebRes_v2, onLoginRes(p));
    ZEB_ROUTE(PPong1_v3, onPong1(p));
    ZEB_ROUTE(PVideoData, onVideoData(p));
    ZEB_ROUTE(PVideoDataHigh, onLayeredVideoData(p, 0));
    ZEB_ROUTE(PVideoDataLow, onLayeredVideoData(p, 1));
    ZEB_ROUTE(PVideoDataMedium, onLayeredVideoData(p, 2));
    ZEB_ROUTE(PStreamMessage, onStreamMessage(p));
    ZEB_ROUTE(PStreamMessageRexferred, onStreamMessageRexferred(p));
    ZEB_ROUTE(PStreamMessageSync, onStreamMessageSync(p));
    ZEB_ROUTE(PStreamMessageNak, onStreamMessageNak(p));
    ZEB_ROUTE(PAudioRexferRes_v2, onAudioRexferRes(p));
    ZEB_ROUTE(PAudioRexferReq_v2, onAudioRexferReq(p));
    ZEB_ROUTE(PVideoRexferReq_v3, onVideoRexferReq(p));
    ZEB_ROUTE(PVideoSwitchStreamReq, onVideoSwitchStreamReq(p));
    ZEB_ROUTE(PBroadcastPacket, onBroadcastPacket(p));
    ZEB_ROUTE(PBroadcastPacket3, onBroadcastPacket3(p));
    ZEB_ROUTE(PTestCommand, onTestCommand(p));
    // Accepted and dropped.
    ZEB_ROUTE(PVideoBitrateRes, (void)p);
    ZEB_ROUTE(PStreamSubscriptionRes, (void)p);
#undef ZEB_ROUTE
    // The two reports are read by free functions instead of an unmarshall member, so they are
    // registered by hand and repeat the steps of ZEB_ROUTE. The truncation test stands before
    // accept(), so a broken report neither refreshes the receive time nor completes a login.
    dispatcher.add_handler(PSpeakerReport::kUri, [this](commons::unpacker& u, const Source* from, bool) {
        PSpeakerReport report;
        unmarshall_speaker_report(u, report);
        if (u.failed()) return commons::log_truncated_packet(kZebService, PSpeakerReport::kUri);
        if (from && accept(*from, PSpeakerReport::kUri)) qos->onSpeakerReport(report);
    });
    dispatcher.add_handler(PPresenterReport::kUri, [this](commons::unpacker& u, const Source* from, bool) {
        PPresenterReport report;
        unmarshall_presenter_report(u, report);
        if (u.failed()) return commons::log_truncated_packet(kZebService, PPresenterReport::kUri);
        if (from && accept(*from, PPresenterReport::kUri)) qos->onPresenterReport(report);
    });
}

bool ZebClient::isServer(const commons::ip::sockaddr_t& from) const { return from == server; }

// The gate between parsing and handling. Returning false means the packet must have no effect at
// all, so the receive time is updated only after the refusal above it. Callers are expected to
// call this once for a packet and to run their handler only on true.
bool ZebClient::accept(const commons::ip::sockaddr_t& from, uint16_t uri) {
    const bool fromServer = isServer(from);
    // A login result or a parameter change from anyone but the relay would let
    // any sender take the session down or reconfigure the engine.
    if (!fromServer && (uri == protocol::PLoginZebRes_v2::kUri || uri == protocol::PTestCommand::kUri)) {
        commons::log(kLogWarning, "[ch%d] uri %u from %s, not the server, dropped", channelId, unsigned(uri),
                     commons::ip::to_string(from).c_str());
        return false;
    }
    // Serves two purposes: the handlers copy it into their records as the receive time, and
    // onKeepAliveTimer() measures the silence of the link from it.
    lastReceiveTime = commons::tick_ms();
    // A server that already sends anything else has accepted the login.
    if (!joined && uri != protocol::PLoginZebRes_v2::kUri && fromServer) onLoginSucceeded();
    return true;
}

void ZebClient::onDatagram(const commons::ip::sockaddr_t& from, commons::unpacker& reader, uint16_t service,
                           uint16_t uri) {
    // Audio data and the two video data packets are read here directly and return before the
    // dispatcher, with the same order of checks as a routed packet: parse, test for truncation,
    // accept, handle.
    if (uri == protocol::PAudioData_v2::kUri) {
        protocol::PAudioData_v2 packet;
        packet.unmarshall(reader);
        if (reader.failed()) return commons::log_truncated_packet(service, uri);
        if (accept(from, uri)) onAudioData(packet);
        return;
    }
    if (uri == protocol::PVideoData3::kUri || uri == protocol::PVideoRexferRes_v3::kUri) {
        // The bodies are identical: read both with one class.
        protocol::PVideoData3 packet;
        packet.unmarshall(reader);
        if (reader.failed()) return commons::log_truncated_packet(service, uri);
        if (accept(from, uri)) onVideoData3(packet, uri == protocol::PVideoRexferRes_v3::kUri);
        return;
    }
    // A uri without a handler still shows that the link is alive, so it is accepted here. For the
    // others the handler calls accept() itself once the body has been read; doing it here too
    // would accept a packet before it is known to be complete.
    if (!dispatcher.has_handler(uri)) accept(from, uri);
    dispatcher.dispatch(&from, reader, service, uri, true);
}

int ZebClient::send(commons::packet& packet) {
    if (!socket) return commons::kSendFailed;
    return socket->send_message(server, packet);
}

// ---- session ----

int ZebClient::join(const commons::ip::sockaddr_t& address, const std::string& accessTicket, int attempts) {
    if (joined) return kAlreadyJoinedOrNoStream;
    server = address;
    ticket = accessTicket;
    loginAttemptsLeft = attempts;
    // The elapsed time in link events counts from this moment. A later login() leaves it alone, so
    // the figure covers the earlier attempts as well.
    loginStartTime = commons::tick_ms();
    // The -1 keeps the number of attempts stored just above, as login() replaces it only with a
    // positive one.
    return login(-1);
}

// Makes one attempt, which may cover several requests because sendLogin() starts the repeat timer.
// The attempt is used up whatever sendLogin() returns, but the early returns for a missing ticket
// or socket cost nothing. With one attempt left, this call goes through and the next returns
// kNoAttemptsLeft until a positive count is passed in.
int ZebClient::login(int attempts) {
    if (joined) return kAlreadyJoinedOrNoStream;
    if (attempts > 0) loginAttemptsLeft = attempts;
    if (loginAttemptsLeft < 1) return kNoAttemptsLeft;
    // An empty ticket is refused only in a running call that has no configured server list; in
    // other call states, or with configured servers, the login is sent without one.
    if (context->parameters->zebList.value().empty() && context->callState == kCallInCall && ticket.empty()) {
        commons::log(kLogError, "[ch%d] invalid ticket to login", channelId);
        return kInvalidTicket;
    }
    if (!socket) return kCannotBind;
    // The socket stays open between attempts, so a repeated login goes out from the same local
    // port and skips the buffer setup.
    if (!socket->is_open()) {
        const bool opened = socket->open(
            [this](commons::udp_server*, const commons::ip::sockaddr_t& from, commons::unpacker& reader,
                   uint16_t service, uint16_t uri) { onDatagram(from, reader, service, uri); },
            context->preferredFamily(), std::string(), 0, 1);
        if (!opened) {
            commons::log(kLogError, "[ch%d] cannot bind to socket, err=%d", channelId, socket->last_error());
            return kCannotBind;
        }
        // Linux caps the size silently; only a system without buffer space refuses.
        if (socket->set_socket_buffer_size(kSocketBufferBytes) == commons::kNoBufferSpace) {
            socket->set_socket_buffer_size(kSocketBufferFallbackBytes);
        }
    }
    qos->reset();
    const int result = sendLogin();
    --loginAttemptsLeft;
    return result;
}

// Sends one request and is also the body of each repeat. In connection state 2 the first call
// starts the repeat timer, in state 1 the request goes out once with no timer, and in other states
// nothing is sent.
int ZebClient::sendLogin() {
    if (context->connectionState == 2) {
        // The test for an existing timer matters because onLoginRetryTimer() calls back into this
        // method: without it each repeat would refill the countdown and the requests would never
        // end.
        if (!loginRetryTimer && context->context) {
            loginRetryCountdown = kLoginRequests;
            loginRetryTimer = context->context->createTimer([this] { onLoginRetryTimer(); }, kLoginRetryMs, true);
        }
    } else if (context->connectionState != 1) {
        return kNotConnectable;
    }
    protocol::PLoginZeb_v5 request;
    request.cid = context->cid;
    request.uid = context->uid;
    request.proto = kLoginProto;
    request.ts = commons::system_time_ms();
    auto& props = request.properties;
    props[1] = kSdkVersionText;
    const int networkType = context->networkType();
    // Properties whose value isn't known are left out rather than sent empty: the network type
    // here, and the local address of the preferred family below.
    if (networkType != -1) props[2] = commons::network_type_name(networkType);
    if (context->context) {
        props[3] = context->context->deviceInfo();
        const auto& info = context->context->networkMonitor()->current();
        const std::string& local = context->preferredFamily() == kFamilyIpv6 ? info.ipv6 : info.ipv4;
        if (!local.empty()) props[4] = local;
    } else {
        props[3] = "";
    }
    props[5] = context->callId;
    int32_t limit = context->parameters->videoBitrateLimit.value();
    // A configured limit of at least 1 wins. Otherwise the device profile supplies one, but only
    // if its audio-engine flag is set. If neither gives a positive value, property 10 is absent; a
    // limit of 300000 is sent as {"bitrateLimit":300000}.
    if (limit < 1 && context->context) {
        commons::cjson::JsonWrapper* profile = context->context->getProfile();
        if (profile && che::getAudioEngineAppFlag(*profile, false)) {
            limit = che::getMaxBitRateSupported(*profile, kDefaultMaxBitRate);
        }
    }
    if (limit >= 1) props[10] = "{\"bitrateLimit\":" + std::to_string(limit) + "}";
    props[11] = std::to_string(streamFlags);
    props[12] = std::to_string(context->parameters->channelProfile.value());
    props[13] = "5";
    props[14] = context->channelName;
    request.ticket = ticket;
    commons::log(kLogInfo, "[ch%d] Login ZEB (proto:%d, cid:%u, uid:%u, ts:%llu, ticket size:%u stream:%s) %d: %s",
                 channelId, int(kLoginProto), request.cid, request.uid, static_cast<unsigned long long>(request.ts),
                 unsigned(ticket.size()), streamText().c_str(), loginAttemptsLeft,
                 commons::ip::to_string(server).c_str());
    return send(request);
}

// Counts down before it sends, so the countdown includes the request that started the timer. Were
// kLoginRequests 3, the first request would be followed by two repeats, and the third tick would
// only remove the timer.
void ZebClient::onLoginRetryTimer() {
    if (!joined) {
        --loginRetryCountdown;
        if (loginRetryCountdown > 0) {
            sendLogin();
            return;
        }
    }
    loginRetryCountdown = 0;
    loginRetryTimer.reset();  // the timer allows its destruction inside its own tick
}

// Leaves on our own initiative. The quit packet is sent without waiting for an answer, and the
// counters are cleared whether or not it went out. Unlike setLinkState() this raises no
// zebEventSignal; the call manager is told the reason unless silent is set. The keep-alive timer
// is left to the caller.
int ZebClient::quit(int reason) {
    if (!joined) return kNotJoined;
    protocol::PQuitZeb packet;
    packet.cid = context->cid;
    packet.uid = context->uid;
    send(packet);
    loginCount = 0;
    joined = false;
    pingOutstanding = false;
    qos->reset();
    if (!silent && context->callManager) context->callManager->onLinkStateChanged(channelId, reason);
    return 0;
}

void ZebClient::onLoginRes(const protocol::PLoginZebRes_v2& reply) {
    // The difference is taken modulo 2^32 and then read as signed, so a relay clock 5000 ms behind
    // gives -5000 and not a huge number. It is used in the log line only.
    const int32_t sc = int32_t(uint32_t(reply.server_ts) - uint32_t(commons::system_time_ms()));
    commons::log(kLogInfo, "[ch%d] **ZEB response to login request (res %u elapsed %d, server ts %llu, s-c:%d) from %s",
                 channelId, reply.res, int32_t(commons::tick_ms() - context->joinStartMs),
                 static_cast<unsigned long long>(reply.server_ts), sc, commons::ip::to_string(server).c_str());
    if (reply.res != 0) {
        setLinkState(kRefused, int(reply.res));
        return;
    }
    onLoginSucceeded();
}

// Reached from a positive login reply or from accept(), when other traffic from the relay comes
// first. The count is raised before setLinkState() so that the event carries the new value. The
// ping has to follow setLinkState(), because sendPing1() refuses to send until joined is set.
void ZebClient::onLoginSucceeded() {
    ++loginCount;
    if (context->context) {
        keepAliveTimer = context->context->createTimer([this] { onKeepAliveTimer(); }, kKeepAliveMs, true);
    }
    loginRetryTimer.reset();
    loginRetryCountdown = 0;
    setLinkState(kLinkUp, 0);
    sendPing1(commons::tick_ms());
}

// The joined flag follows from the code, with kLinkUp as the only value that sets it. It is
// updated before anybody is told, so the call manager and the signal's listeners already see the
// new state. Quality figures restart at each change, and loginCount survives a lost link, whereas
// quit() clears it.
void ZebClient::setLinkState(int code, int detail) {
    joined = code == kLinkUp;
    qos->reset();
    if (context->callManager) context->callManager->onLinkStateChanged(channelId, code);
    signal::ZebEventData event;
    event.client = this;
    event.loginCount = loginCount;
    event.elapsed = int32_t(commons::tick_ms() - loginStartTime);
    event.code = code;
    event.detail = detail;
    context->zebEventSignal(event);
}

void ZebClient::onKeepAliveTimer() {
    const uint64_t now = commons::tick_ms();
    const int32_t sinceRx = int32_t(now - lastReceiveTime);
    // Tested before any ping is considered: once the silence exceeds the limit the timer removes
    // itself and reports kNoAnswer, and the next successful login creates a new one.
    if (sinceRx > kLinkLostMs) {
        const char* format = joined ? "[ch%d] lost zeb connection, diff %d ms" : "[ch%d] login zeb timeout, diff %d ms";
        commons::log(kLogError, format, channelId, sinceRx);
        keepAliveTimer.reset();  // allowed inside its own tick
        setLinkState(kNoAnswer, 0);
        return;
    }
    // A ping is due when the regular period has passed or when nothing has been received for
    // kQuietPingMs. Otherwise an unanswered ping is repeated on every tick until a pong clears
    // pingOutstanding, so one lost packet doesn't cost a whole period.
    if (now - lastPing1Time >= kPingPeriodMs || sinceRx >= kQuietPingMs) {
        sendPing1(now);
        // Repeats the subscription in case an earlier one was lost; syncStreamType() limits how
        // often it really goes out.
        if (streamFlags & kStreamVideo) syncStreamType();
    } else if (pingOutstanding) {
        sendPing1(now);
    }
}

int ZebClient::sendPing1(uint64_t now) {
    if (!joined) return kNotJoined;
    protocol::PPing1_v3 ping;
    ping.cid = context->cid;
    ping.uid = context->uid;
    // The sequence is shared with sendPing2(), so the numbers of one ping type alone have gaps.
    ping.seq = pingSeq++;
    ping.tx = qos->txCount;
    ping.send_time = now;
    lastPing1Time = now;
    // Set before the send, so a ping that fails locally also counts as unanswered and is repeated
    // at the next tick.
    pingOutstanding = true;
    if (commons::log_enabled(kLogPing)) {
        commons::log(kLogPing, "[ch%d] Ping1 (cid:%u, uid:%u): %s", channelId, ping.cid, ping.uid,
                     commons::ip::to_string(server).c_str());
    }
    return send(ping);
}

// Second step of a three-way exchange: our ping, the relay's pong, then a second ping that hands
// the relay's own server_time back to it. The answer is sent before qos processes the pong, so
// that work doesn't delay it.
void ZebClient::onPong1(const protocol::PPong1_v3& pong) {
    pingOutstanding = false;
    sendPing2(pong.server_time);
    qos->onPong(pong);
}

int ZebClient::sendPing2(uint64_t echo) {
    if (!joined) return kNotJoined;
    protocol::PPing2_v2 ping;
    ping.cid = context->cid;
    ping.uid = context->uid;
    ping.seq = pingSeq++;
    ping.echo = echo;
    if (commons::log_enabled(kLogPing)) {
        commons::log(kLogPing, "[ch%d] Ping2 (cid:%u, uid:%u): %s", channelId, ping.cid, ping.uid,
                     commons::ip::to_string(server).c_str());
    }
    return send(ping);
}

// Tells the relay which streams this client wants. Media handlers call it when a packet arrives
// for a stream that is switched off, which can happen for many packets in a row, hence the minimum
// period. A call that comes too early is dropped and not queued, and the period starts even if the
// send fails.
void ZebClient::syncStreamType() {
    const uint64_t now = commons::tick_ms();
    if (now - lastStreamSyncTime < kStreamSyncPeriodMs) return;
    commons::log(kLogStream, "[ch%d] sync stream type to %s", channelId, streamText().c_str());
    protocol::PStreamSubscriptionReq request;
    request.cid = context->cid;
    request.uid = context->uid;
    request.flags = streamFlags;
    send(request);
    lastStreamSyncTime = now;
}

void ZebClient::onPreviewChanged(bool started) {
    // Starting the preview adds the high stream and keeps the other bits, while stopping it clears
    // everything in the kStreamVideo mask. If that changes nothing, the relay isn't bothered.
    const uint32_t flags = started ? (streamFlags | kStreamHighVideo) : (streamFlags & ~kStreamVideo);
    if (flags == streamFlags) return;
    streamFlags = flags;
    syncStreamType();
}

void ZebClient::onStopTransports() {
    // Stopped before quit() so that no later tick can report the link as lost after a deliberate
    // leave.
    keepAliveTimer.reset();
    quit(kQuitByLeave);
}

// Gives the short form used in the logs: the audio bit alone reads "+A-V", and audio with both
// video layers reads "+A+VLH".
std::string ZebClient::streamText() const {
    std::string text = (streamFlags & kStreamAudio) ? "+A" : "-A";
    if (streamFlags & kStreamVideo) {
        text += "+V";
        if (streamFlags & kStreamLowVideo) text += "L";
        if (streamFlags & kStreamHighVideo) text += "H";
    } else {
        text += "-V";
    }
    return text;
}

// ---- sends ----

int ZebClient::sendAudioPacket(audio_packet_t& record) {
    if (!joined) return kNotJoined;
    if (!(streamFlags & kStreamAudio)) return kAlreadyJoinedOrNoStream;
    protocol::PAudioData_v2 packet;
    packet.cid = context->cid;
    packet.uid = context->uid;
    packet.seq = uint16_t(record.seq);
    packet.ts = uint16_t(record.ts);
    // The length field counts 7 more than the payload, so 160 bytes give 167. onAudioRexferReq()
    // computes the size of a resent packet the same way, and the two have to agree.
    packet.length = uint16_t(record.payload.size() + 7);
    packet.codec = record.kindByte;
    packet.audioWord = record.opaqueWord;
    // The payload is lent and not copied, and the caller's record has it back on return. The
    // lender must be declared after the packet: locals are destroyed in reverse order, so the
    // bytes return while the packet still exists.
    Lend lend(record.payload, packet.payload);
    const int result = send(packet);
    // Only audio that was sent successfully counts, and retransmissions don't. The total goes to
    // the relay in the next Ping1.
    if (result == 0) ++qos->txCount;
    return result;
}

int ZebClient::sendVideoPacket(video_packet_t& record) {
    if (!joined) return kNotJoined;
    if (!(streamFlags & kStreamVideo)) return kAlreadyJoinedOrNoStream;
    // The ids come from the call context, so the packet names this client whatever the record
    // holds.
    return sendConverted<protocol::PVideoData3>(record, context->cid, context->uid,
                                                [this](protocol::PVideoData3& p) { return send(p); });
}

int ZebClient::sendCountedBroadcast(commons::packet& packet) {
    int length = 0;
    // Uses send_packet() in place of send() because the statistics need the packed length. Failed
    // sends aren't counted, and each counted one also includes the fixed datagram overhead.
    const int result = socket ? socket->send_packet(&server, packet, length) : commons::kSendFailed;
    CallManager* manager = context->callManager.get();
    if (result == 0 && manager && manager->callStat) {
        manager->callStat->broadcastTxBytes += uint64_t(length) + commons::udp_server::kDatagramOverheadBytes;
    }
    return result;
}

int ZebClient::sendBroadcastPacket(std::vector<uint8_t>& payload) {
    if (!joined) return kNotJoined;
    protocol::PBroadcastPacket packet;
    packet.cid = context->cid;
    packet.uid = context->uid;
    Lend lend(payload, packet.payload);
    return sendCountedBroadcast(packet);
}

int ZebClient::sendBroadcastPacket3(rtc_packet_t& record) {
    if (!joined) return kNotJoined;
    return sendConverted<protocol::PBroadcastPacket3>(
        record, context->cid, context->uid, [this](protocol::PBroadcastPacket3& p) { return sendCountedBroadcast(p); });
}

int ZebClient::sendStreamMessage(data_stream_packet_t& record) {
    if (!joined) return kNotJoined;
    return sendConverted<protocol::PStreamMessage>(record, context->cid, context->uid,
                                                   [this](protocol::PStreamMessage& p) { return send(p); });
}

int ZebClient::sendStreamMessageSync(data_stream_sync_packet_t& record) {
    if (!joined) return kNotJoined;
    return sendConverted<protocol::PStreamMessageSync>(record, context->cid, context->uid,
                                                       [this](protocol::PStreamMessageSync& p) { return send(p); });
}

int ZebClient::sendUserReport(commons::packet& report) {
    if (!joined) return kNotJoined;
    protocol::PUserReport packet;
    packet.cid = context->cid;
    packet.uid = context->uid;
    packet.wrap(report);
    return send(packet);
}

int ZebClient::sendPacket(const std::string& packed) {
    if (!joined) return kNotJoined;
    if (!socket) return commons::kSendFailed;
    // The bytes are already packed and go out unchanged; no ids are filled in here.
    return socket->send_buffer(server, packed.data(), int(packed.size()));
}

int ZebClient::requestVideoRexfer(uint32_t uid, int count, const std::vector<uint16_t>& sequences) {
    protocol::PVideoRexferReq_v3 request;
    request.cid = context->cid;
    request.uid = context->uid;
    request.source_uid = uid;
    // Limits the count to what the vector holds: -1 gives 0, and 10 with four sequences gives 4.
    // Without this the range below could run past the end.
    const size_t n = count < 0 ? 0 : std::min(size_t(count), sequences.size());
    request.seqs.insert(sequences.begin(), sequences.begin() + long(n));
    return send(request);
}

int ZebClient::requestVideoStream(uint32_t uid, int streamType) {
    if (!joined) return kNotJoined;
    const uint64_t now = commons::tick_ms();
    // One period is shared by all users, so a request for one user can hold back a request for
    // another. deliverVideo() may ask again with every packet of the wrong type, which makes the
    // limit necessary. Zero means that nothing has been requested yet, and a failed send doesn't
    // start the period.
    if (lastStreamRequestTime != 0 && now - lastStreamRequestTime < kStreamRequestPeriodMs) {
        return kStreamRequestTooSoon;
    }
    commons::log(kLogStream, "[ch%d] request video stream %d for user %u", channelId, streamType, uid);
    protocol::PVideoBitrateReq request;
    request.cid = context->cid;
    request.uid = context->uid;
    request.peer_uid = uid;
    request.stream_type = uint32_t(streamType);
    const int result = send(request);
    if (result == 0) lastStreamRequestTime = now;
    return result;
}

int ZebClient::requestAudioRexfer(uint32_t uid, const std::set<uint16_t>& sequences) {
    if (!joined) return kNotJoined;
    if (!(streamFlags & kStreamAudio)) return kAlreadyJoinedOrNoStream;
    protocol::PAudioRexferReq_v2 request;
    request.cid = context->cid;
    request.uid = context->uid;
    request.source_uid = uid;
    request.seqs = sequences;
    return send(request);
}

// ---- receive handlers ----

void ZebClient::onAudioData(protocol::PAudioData_v2& packet) {
    if (!(streamFlags & kStreamAudio)) return;
    audio_packet_t record;
    makeAudioPacket(packet, record, channelId, lastReceiveTime);
    record.opaqueWord = packet.audioWord;
    record.kindByte = packet.codec;
    record.sourceFlag = 1;
    record.deliveryResult = 0;
    if (context->callManager) context->callManager->onRecvAudioPacket(record);
    // The receiving counterpart of txCount: directly sent audio is counted, while resent audio in
    // onAudioRexferRes() is not.
    ++qos->rxCount;
    deliverAudio(record);
}

void ZebClient::onAudioRexferRes(protocol::PAudioRexferRes_v2& packet) {
    if (!(streamFlags & kStreamAudio)) return;
    audio_packet_t record;
    record.uid = packet.uid;
    record.seq = packet.seq;
    record.ts = packet.ts;
    record.length = uint32_t(packet.payload.size());
    record.payload = std::move(packet.payload);
    record.receiveTime = lastReceiveTime;
    record.channel = channelId;
    record.opaqueWord = packet.info_word;
    record.kindByte = packet.info_byte;
    record.sourceFlag = 1;
    record.deliveryResult = 0;
    if (context->callManager) context->callManager->onRecvAudioPacket(record);
    deliverAudio(record);
}

// The loss check after a delivery: one request for the gap before this packet.
void ZebClient::deliverAudio(audio_packet_t& record) {
    std::set<uint16_t> missing;
    if (context->peerManager && context->peerManager->detectPacketLoss(record, lastAudioSeq, missing)) {
        requestAudioRexfer(record.uid, missing);
    }
    // Moved on only after the check, which needs the previous sequence number to see a gap.
    lastAudioSeq = uint16_t(record.seq);
}

void ZebClient::onAudioRexferReq(const protocol::RexferRequest& request) {
    // A request for audio we don't send suggests that the relay has outdated flags, so it gets the
    // current ones instead of an answer.
    if (!(streamFlags & kStreamAudio)) {
        syncStreamType();
        return;
    }
    CallManager* manager = context->callManager.get();
    if (!manager || !manager->audioPacketCache) return;
    for (uint16_t seq : request.seqs) {
        audio_packet_t cached;
        // Packets no longer in the cache are skipped without a reply; the others are answered one
        // by one.
        if (!manager->audioPacketCache->fetch(seq, cached)) continue;
        protocol::PAudioRexferRes_v2 answer;
        answer.cid = context->cid;
        answer.uid = context->uid;
        answer.seq = seq;
        answer.ts = uint16_t(cached.ts);
        answer.size = uint16_t(cached.payload.size() + 7);
        answer.info_byte = cached.kindByte;
        answer.info_word = cached.opaqueWord;
        answer.payload = std::move(cached.payload);
        send(answer);
    }
}

void ZebClient::onVideoRexferReq(const protocol::RexferRequest& request) {
    if (!(streamFlags & kStreamVideo)) return;
    CallManager* manager = context->callManager.get();
    if (!manager || !manager->videoPacketCache) return;
    for (uint16_t seq : request.seqs) {
        video_packet_t cached;
        if (!manager->videoPacketCache->fetch(seq, cached)) continue;
        // The answer is converted from the cached record, so this makes it carry exactly the
        // 16-bit number that was asked for.
        cached.seq = seq;
        sendConverted<protocol::PVideoRexferRes_v3>(cached, context->cid, context->uid,
                                                    [this](protocol::PVideoRexferRes_v3& p) { return send(p); });
    }
}

void ZebClient::onVideoData3(protocol::VideoData3Packet& packet, bool retransmitted) {
    // Video that arrives while it is switched off is dropped, and the relay is reminded of the
    // wanted streams.
    if (!(streamFlags & kStreamVideo)) {
        syncStreamType();
        return;
    }
    video_packet_t record = toVideoRecord(packet, lastReceiveTime, channelId);
    record.localFlags = retransmitted ? kRetransmittedLocalFlag : 0;
    deliverVideo(record);
}

// Shared by three packet types whose routes supply the stream type: 0 for high, 1 for low and 2
// for medium.
void ZebClient::onLayeredVideoData(protocol::VideoFramePacket& packet, uint8_t streamType) {
    if (!(streamFlags & kStreamVideo)) {
        syncStreamType();
        return;
    }
    video_packet_t record;
    record.uid = packet.uid;
    record.seq = packet.seq;
    record.ts = packet.ts;
    record.length = uint32_t(packet.payload.size());
    record.payload = std::move(packet.payload);
    record.receiveTime = lastReceiveTime;
    record.channel = channelId;
    record.frameWord = packet.frame;
    // Bit 0x80 takes precedence over 0x10, so flags 0x10 give kind 2 while 0x90 gives 0. The info2
    // value below depends on bit 0x08 alone: flags 0x18 give kind 2 and info2 1.
    record.kind = (packet.flags & 0x80) ? 0 : (packet.flags & 0x10) ? 2 : 0;
    record.streamType = streamType;
    record.info2 = (packet.flags & 0x08) ? 1 : 3;
    deliverVideo(record);
}

// Delivers, then asks for the stream the user wants when another one came.
void ZebClient::deliverVideo(video_packet_t& record) {
    // Both values are copied before the record is handed over, so the comparison below doesn't
    // depend on what the call manager does with the record.
    const uint32_t uid = record.uid;
    const uint8_t received = record.streamType;
    if (context->callManager) context->callManager->onRecvVideoPacket(record);
    uint8_t wanted = 0;
    if (context->peerManager && context->peerManager->getPeerVideoStreamType(uid, wanted) && wanted != received) {
        requestVideoStream(uid, wanted);
    }
}

void ZebClient::onVideoData(protocol::PVideoData& packet) {
    if (!(streamFlags & kStreamVideo)) return;
    video_packet_t record;
    record.uid = packet.uid;
    record.seq = packet.seq;
    record.ts = packet.ts;
    record.length = uint32_t(packet.payload.size());
    record.payload = std::move(packet.payload);
    record.receiveTime = lastReceiveTime;
    record.channel = channelId;
    // This packet type is given fixed values for frameWord and info2. It also goes straight to the
    // call manager, bypassing deliverVideo(), so it never triggers a request for another stream
    // type.
    record.frameWord = 1;
    record.info2 = 3;
    if (context->callManager) context->callManager->onRecvVideoPacket(record);
}

void ZebClient::onVideoSwitchStreamReq(const protocol::PVideoSwitchStreamReq& request) {
    // Requests addressed to another user are ignored.
    if (request.to_uid != context->uid) return;
    if (commons::log_enabled(kLogStream)) {
        commons::log(kLogStream, "[ch%d] receive key frame request from user %u to %u", channelId, request.from_uid,
                     request.to_uid);
    }
    if (context->mediaEngine) context->mediaEngine->switchVideoStream(request.from_uid, int(request.stream_type));
}

void ZebClient::onStreamMessage(protocol::PStreamMessage& packet) {
    data_stream_packet_t record = toStreamRecord(packet, lastReceiveTime, channelId);
    if (context->callManager) context->callManager->onRecvStreamMessage(record);
}

void ZebClient::onStreamMessageRexferred(protocol::PStreamMessageRexferred& packet) {
    data_stream_sync_packet_t record = toRexferredRecord(packet, lastReceiveTime, channelId);
    // A resent stream message takes the call manager's sync entry point, not the one used for
    // first deliveries in onStreamMessage().
    if (context->callManager) context->callManager->onRecvStreamMessageSync(record);
}

void ZebClient::onStreamMessageSync(const protocol::PStreamMessageSync& packet) {
    if (context->peerManager) context->peerManager->onDataStreamSequence(packet.uid, packet.stream_id, packet.sync);
}

void ZebClient::onStreamMessageNak(const protocol::PStreamMessageNak& nak) {
    CallManager* manager = context->callManager.get();
    if (!manager || !manager->dataStreamPacketCache) return;
    for (uint32_t seq : nak.seqs) {
        data_stream_packet_t cached;
        // The cache is searched by stream and sequence number together, and a missing packet is
        // passed over.
        if (!manager->dataStreamPacketCache->fetch(nak.stream_id, seq, cached)) continue;
        protocol::PStreamMessageRexferred answer;
        answer.cid = context->cid;
        answer.uid = context->uid;
        answer.stream_id = nak.stream_id;
        answer.seq = seq;
        answer.ts = uint32_t(cached.ts);
        answer.payload = std::move(cached.payload);
        // Hands the requester's own time back with each resent packet of this request.
        answer.tag = nak.request_time;
        send(answer);
    }
}

void ZebClient::addBroadcastRx() {
    if (!context->context || !context->callManager || !context->callManager->callStat) return;
    // Reads the size of the last datagram received, so it must be called while that packet is
    // still being handled, before another one comes in.
    context->callManager->callStat->broadcastRxBytes += context->context->traffic().last_received_size;
}

void ZebClient::onBroadcastPacket(protocol::PBroadcastPacket& packet) {
    // A broadcast without a sender id is dropped before it is counted, so it doesn't show up in
    // the statistics either.
    if (packet.uid == 0) return;
    addBroadcastRx();
    rtc_packet_t record;
    record.uid = packet.uid;
    record.payload = std::move(packet.payload);
    record.channel = channelId;
    if (context->callManager) context->callManager->handleBroadcastPacket(record, false);
}

void ZebClient::onBroadcastPacket3(protocol::PBroadcastPacket3& packet) {
    if (packet.uid == 0) return;
    addBroadcastRx();
    rtc_packet_t record = toBroadcastRecord(packet, lastReceiveTime, channelId);
    if (context->callManager) context->callManager->onRecvBroadcastPacket(record);
}

void ZebClient::onTestCommand(const protocol::PTestCommand& command) {
    context->parameterRegistry.setParameters(command.command, false, true);
}

}  // namespace orvex::rtc
