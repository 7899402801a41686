// The direct path's peers: asking the rendezvous servers to introduce them,
// probing them, the delay estimate, readiness, and the media both ways.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "call_context.h"
#include "call_manager.h"
#include "clock.h"
#include "log.h"
#include "media_packet_convert.h"
#include "p2p_controller.h"
#include "peer_manager.h"

namespace orvex::rtc {

namespace {

constexpr int kLogWarning = 2;
constexpr int kLogProbe = 0x200;
constexpr int kLogVerbose = 0x800;

// A decimal option value; anything else leaves `value` as it was.
void readDecimalOption(const protocol::options& options, uint32_t key, int& value) {
    // strtol takes leading blanks and a sign and stops at the first character it can't use, so the
    // end check is what rejects "12x" or "7 ", while "-3" passes. A missing key, empty text or a
    // number outside 32 bits also leaves the old setting in force.
    const auto it = options.find(key);
    if (it == options.end()) return;
    const std::string& text = it->second;
    if (text.empty()) return;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would make
    // a good number look bad.
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || parsed < INT32_MIN || parsed > INT32_MAX) return;
    value = int(parsed);
}

std::string addressesText(const std::vector<commons::address_info_v2>& list) {
    std::string out = "[";
    // Each entry brings its own comma: two addresses print as [a,b,] and an empty list as [].
    for (const auto& a : list) out += commons::ip::to_string_of(a) + ",";
    return out + "]";
}

std::string tableText(const std::unordered_map<uint32_t, PeerCandidate>& table) {
    std::string out;
    for (const auto& [uid, r] : table) {
        if (!out.empty()) out += " ";
        out += std::to_string(uid) + ":id: " + r.peerId + ", uid: " + std::to_string(r.uid) +
               ", addresses: " + addressesText(r.addresses) + ", *: " + commons::ip::to_string(r.address) +
               ", status: " + std::to_string(r.state) + ", lastTick: " + std::to_string(r.lastHeard);
    }
    return out;
}

}  // namespace

// ---- candidates ----

void P2PController::resetCandidates(const std::vector<protocol::peer_info>& peers) {
    // Only the waiting list starts over; peers already connecting or connected keep their records.
    // The new entries begin with lastHeard 0, so requestStun starts their silence clocks afresh.
    candidates_.clear();
    for (const protocol::peer_info& peer : peers) requestStun(peer.peer_id, peer.uid);
}

// Asks each joined server that lists this exact id and uid pair to introduce the peer. The
// candidate is recorded even when no server was asked, so processCandidates can try again on a
// later pass.
void P2PController::requestStun(const std::string& peerId, uint32_t uid) {
    for (const IceServer& server : iceServers_) {
        if (!server.joined) continue;
        bool listed = false;
        for (const auto& p : server.peers) listed = listed || (p.peer_id == peerId && p.uid == uid);
        if (!listed) continue;
        protocol::p_stun_request3 request;
        request.resource = resource_;
        request.peer_id = peerId_;
        request.target_peer_id = peerId;
        request.uid = context_.uid;
        request.target_uid = uid;
        send(server.address, request);
    }
    PeerCandidate& c = candidates_[uid];
    c.peerId = peerId;
    c.uid = uid;
    c.state = PeerCandidate::kProbing;
    // Set on the first request only. If retries refreshed it, an unanswered candidate would not
    // reach kSilenceMs and move to dead_.
    if (c.lastHeard == 0) c.lastHeard = commons::tick_ms();
}

// Ages the three live tables: silent entries move to dead_, the remaining candidates are requested
// again, and connecting or connected peers are pinged. While fewPeersPending() is false nothing is
// aged, requested or pinged here.
void P2PController::processCandidates(uint64_t now) {
    if (!fewPeersPending()) return;
    // The first test keeps the unsigned subtraction from wrapping when lastHeard is ahead of now:
    // 100 - 105 would otherwise count as a huge silence. An entry silent for exactly kSilenceMs
    // stays.
    auto silent = [now](const PeerCandidate& c) { return now > c.lastHeard && now - c.lastHeard > kSilenceMs; };
    for (auto it = candidates_.begin(); it != candidates_.end();) {
        if (silent(it->second)) {
            dead_[it->first] = std::move(it->second);
            it = candidates_.erase(it);
        } else {
            ++it;
        }
    }
    // requestStun writes into the table; walk a copy of the keys.
    std::vector<std::pair<std::string, uint32_t>> again;
    for (const auto& [uid, c] : candidates_) again.emplace_back(c.peerId, uid);
    for (const auto& [peerId, uid] : again) requestStun(peerId, uid);
    for (auto it = connecting_.begin(); it != connecting_.end();) {
        if (silent(it->second)) {
            // Reported before the move, since the report reads the record's ids and the move takes
            // them away.
            reportStunStat(kStunTimedOut, it->second);
            dead_[it->first] = std::move(it->second);
            it = connecting_.erase(it);
        } else {
            pingPeer(it->second);
            ++it;
        }
    }
    for (auto it = connected_.begin(); it != connected_.end();) {
        if (silent(it->second)) {
            dead_[it->first] = std::move(it->second);
            it = connected_.erase(it);
        } else {
            pingPeer(it->second);
            ++it;
        }
    }
    // The filter is tested first so that the four tables are turned into text only when the
    // verbose line is wanted.
    if ((commons::log_filter() & kLogVerbose) &&
        !(candidates_.empty() && connecting_.empty() && connected_.empty() && dead_.empty())) {
        commons::log(kLogVerbose, "[ch%d] candidates '%s' connecting '%s' connected '%s' dead '%s'", channelIndex_,
                     tableText(candidates_).c_str(), tableText(connecting_).c_str(), tableText(connected_).c_str(),
                     tableText(dead_).c_str());
    }
}

// ---- probing ----

void P2PController::onStartStun(const protocol::p_start_stun3& start) {
    // Handles a server's introduction of a peer: the record enters connecting_ with the given
    // addresses and is pinged at once. A known candidate is copied, not removed, so requests for
    // it go on until peerConnected or the silence limit takes it out.
    const uint64_t now = commons::tick_ms();
    std::string remote;
    for (const auto& a : start.remote_addresses) {
        if (!remote.empty()) remote += " ";
        remote += commons::ip::to_string_of(a);
    }
    commons::log(kLogProbe, "[ch%d] start stun '%s' '%s' to peer '%s' %s id length %u rtt %u, elapsed %d",
                 channelIndex_, maskResource(start.resource).c_str(), start.peer_id.c_str(),
                 start.remote_peer_id.c_str(), remote.c_str(), unsigned(start.stun_id.size()), unsigned(start.rtt),
                 int(now - context_.joinStartMs));
    // An introduction that fails the identity check has only been logged; no table or setting has
    // changed yet.
    if (!checkIdentity(start.resource, start.peer_id, start.uid)) return;
    // isReady compares this with the measured delay when the path mode is 3.
    delayThreshold_ = uint16_t(start.rtt & 0xFFFF);
    PeerCandidate* entry = nullptr;
    const auto candidate = candidates_.find(start.remote_uid);
    if (candidate != candidates_.end()) {
        PeerCandidate copy = candidate->second;
        copy.addresses = start.remote_addresses;
        copy.stunId = start.stun_id;
        // The copy brings the candidate's lastHeard along, so the silence limit still counts from
        // the first request and not from this introduction. The pointer holds to the end of the
        // method because unordered_map does not move its elements.
        entry = &(connecting_[start.remote_uid] = std::move(copy));
    } else {
        entry = &connecting_[start.remote_uid];
        entry->peerId = start.remote_peer_id;
        entry->uid = start.remote_uid;
        entry->addresses = start.remote_addresses;
        entry->stunId = start.stun_id;
    }
    if (entry->firstSeen == 0) entry->firstSeen = now;
    entry->state = PeerCandidate::kProbing;
    if (entry->lastHeard == 0) entry->lastHeard = now;
    // Zero means no introduction so far, so the signal goes out for the first one only. The stored
    // time is passed on later with the probe and send-begin signals.
    if (stunAt_ == 0) {
        context_.p2pStartStunSignal(start.uid, openedAt_, firstJoinAt_);
        stunAt_ = commons::system_time_ms();
    }
    // A missing or malformed option keeps the value an earlier introduction set.
    readDecimalOption(start.opts, 1, pathMode_);
    readDecimalOption(start.opts, 2, pathBlock_);
    pingPeer(*entry);
}

// Pings each address the server gave, as it is not known which one works until a probe arrives,
// and also the address peerConnected settled on, if there is one. An address that is both gets two
// pings.
void P2PController::pingPeer(const PeerCandidate& record) {
    protocol::p_ping_peer2 ping;
    ping.resource = resource_;
    ping.from_peer_id = peerId_;
    ping.to_peer_id = record.peerId;
    ping.from_uid = context_.uid;
    ping.to_uid = record.uid;
    // The peer echoes this stamp in its pong, so onPongPeer measures the round trip on this side's
    // clock alone and the two clocks need not agree.
    ping.time = commons::tick_ms();
    for (const commons::address_info_v2& a : record.addresses) {
        const commons::ip::sockaddr_t to = commons::ip::to_address_of(a);
        if (commons::log_filter() & kLogProbe) {
            commons::log(kLogProbe, "[ch%d] pingpeer %llu peer: '%s' '%s' %u => '%s' %u %s", channelIndex_,
                         static_cast<unsigned long long>(ping.time), maskResource(resource_).c_str(), peerId_.c_str(),
                         unsigned(context_.uid), record.peerId.c_str(), unsigned(record.uid),
                         commons::ip::to_string(to).c_str());
        }
        send(to, ping);
    }
    if (record.address.family() != commons::ip::kFamilyNone) send(record.address, ping);
}

// Both probe handlers go through here. The first ping or pong from a connecting uid moves it to
// connected_ and fixes its address as the sender's; later probes find it there and leave that
// address alone. A uid in neither table gives false. dead_ is not searched, so a peer that went
// silent needs a new introduction.
bool P2PController::peerConnected(const commons::ip::sockaddr_t& from, uint32_t uid) {
    commons::log(kLogProbe, "peers size %d, connected peers size %d", int(pendingPeers_.size()),
                 int(connected_.size()));
    const auto it = connecting_.find(uid);
    if (it != connecting_.end()) {
        PeerCandidate entry = std::move(it->second);
        connecting_.erase(it);
        reportStunStat(kStunConnected, entry);
        entry.state = PeerCandidate::kConnected;
        entry.address = from;
        entry.addressText = commons::ip::to_ip_string(from);
        commons::log(kLogProbe, "[ch%d] '%s' '%s' %u connected to peer '%s' %u address %s", channelIndex_,
                     maskResource(resource_).c_str(), peerId_.c_str(), unsigned(context_.uid), entry.peerId.c_str(),
                     unsigned(uid), commons::ip::to_string(from).c_str());
        // Stored before the call manager is told, so a handler that checks readiness already finds
        // the peer. An older connected record for the same uid is replaced, delay samples
        // included.
        connected_[uid] = std::move(entry);
        if (context_.callManager) {
            context_.callManager->onLinkStateChanged(channelIndex_, kLinkUp);
            context_.callManager->onChannelJoined(channelIndex_);
        }
    }
    candidates_.erase(uid);
    return connected_.count(uid) != 0;
}

// Answers a peer's ping. The identity check gets the packet's "to" fields, because those are the
// ones that name this side. A ping shows that the peer is alive but gives no delay sample; that
// takes a pong to one of our own pings.
void P2PController::onPingPeer(const protocol::p_ping_peer2& ping, const commons::ip::sockaddr_t& from) {
    if (!checkIdentity(ping.resource, ping.to_peer_id, ping.to_uid)) return;
    if (!peerConnected(from, ping.from_uid)) {
        commons::log(kLogWarning, "[ch%d] ping2 %llu from '%s' %u to '%s' %u, peer not found", channelIndex_,
                     static_cast<unsigned long long>(ping.time), ping.from_peer_id.c_str(), unsigned(ping.from_uid),
                     ping.to_peer_id.c_str(), unsigned(ping.to_uid));
        return;
    }
    // The uid is in the table because peerConnected returned true; without that check, operator[]
    // would insert an empty record.
    connected_[ping.from_uid].lastHeard = commons::tick_ms();
    protocol::p_pong_peer2 pong;
    pong.resource = resource_;
    pong.from_peer_id = peerId_;
    pong.to_peer_id = ping.from_peer_id;
    pong.from_uid = context_.uid;
    pong.to_uid = ping.from_uid;
    pong.time = ping.time;
    // The answer goes back to where this ping came from, which can differ from the address stored
    // for the peer.
    send(from, pong);
    commons::log(kLogVerbose, "onpingpeer from %s", commons::ip::to_string(from).c_str());
    // onPongPeer tests the same field, so whichever probe arrives first sends the signal and later
    // ones of either kind do not.
    if (peerReachedAt_ == 0) {
        context_.p2pPeerProbeSignal(context_.uid, openedAt_, firstJoinAt_, stunAt_, commons::ip::to_string(from));
        peerReachedAt_ = commons::system_time_ms();
    }
}

// Turns the echoed stamp into a delay sample. The peer counts as heard even if the stamp lies
// ahead of now; only the sample is skipped then, as the unsigned subtraction would wrap.
void P2PController::onPongPeer(const protocol::p_pong_peer2& pong, const commons::ip::sockaddr_t& from) {
    if (!checkIdentity(pong.resource, pong.to_peer_id, pong.to_uid)) return;
    if (!peerConnected(from, pong.from_uid)) {
        commons::log(kLogWarning, "[ch%d] pong %llu from '%s' %u to '%s' %u, peer not found", channelIndex_,
                     static_cast<unsigned long long>(pong.time), pong.from_peer_id.c_str(), unsigned(pong.from_uid),
                     pong.to_peer_id.c_str(), unsigned(pong.to_uid));
        return;
    }
    const uint64_t now = commons::tick_ms();
    PeerCandidate& peer = connected_[pong.from_uid];
    peer.lastHeard = now;
    if (pong.time > now) {
        commons::log(kLogWarning, "[ch%d] pong %llu from '%s' %u to '%s' %u, ts error, now %llu", channelIndex_,
                     static_cast<unsigned long long>(pong.time), pong.from_peer_id.c_str(), unsigned(pong.from_uid),
                     pong.to_peer_id.c_str(), unsigned(pong.to_uid), static_cast<unsigned long long>(now));
        return;
    }
    // Clamped before it becomes u16: an ancient (or forged) time would
    // otherwise wrap to a small delay and make a strict path ready.
    const uint64_t half = ((now - pong.time) >> 1) + 1;
    // The sample is half the round trip plus 1: a pong after 80 ms gives 41, one within the same
    // millisecond gives 1. It is therefore never 0, the value isReady takes as not yet measured.
    updateDelay(peer, uint16_t(half > 65535 ? 65535 : half));
    commons::log(kLogProbe, "updated delay %u threshold %u on pong %llu now %llu", unsigned(peer.delay),
                 unsigned(delayThreshold_), static_cast<unsigned long long>(pong.time),
                 static_cast<unsigned long long>(now));
    if (peerReachedAt_ == 0) {
        context_.p2pPeerProbeSignal(pong.from_uid, openedAt_, firstJoinAt_, stunAt_, commons::ip::to_string(from));
        peerReachedAt_ = commons::system_time_ms();
    }
}

// The delay is the smallest of the last kMaxDelaySamples samples, so one slow pong does not raise
// it: 41, 30, 55 gives 30. Once the 30 leaves the window the delay can rise again.
void P2PController::updateDelay(PeerCandidate& peer, uint16_t sample) {
    peer.samples.push_back(sample);
    if (peer.samples.size() > kMaxDelaySamples) peer.samples.pop_front();
    uint16_t smallest = peer.samples.front();
    for (uint16_t s : peer.samples) smallest = s < smallest ? s : smallest;
    peer.delay = smallest;
}

void P2PController::reportStunStat(int kind, const PeerCandidate& record) {
    context_.p2pStunStatSignal(uint16_t(kind), record.stunId, resource_, peerId_, record.peerId, publicAddressText_,
                               record.addressText);
}

// ---- readiness ----

bool P2PController::isReady() const {
    // Ready takes exactly one connected peer with a measured delay, at least one joined server and
    // no more than one peer in the call. A path block of 1 turns the direct path off whatever the
    // rest says.
    if (pathBlock_ == 1) return false;
    if (multiPeer_) return false;
    bool joined = false;
    for (const IceServer& s : iceServers_) joined = joined || s.joined;
    if (!joined) return false;
    if (!fewPeersPending()) return false;
    if (context_.peerManager && context_.peerManager->peerCount() > 1) return false;
    if (connected_.size() != 1) return false;
    const uint16_t delay = connected_.begin()->second.delay;
    // Happens when a ping connected the peer but no pong has been sampled yet.
    if (delay == 0) return false;
    // Only mode 3 holds the path to the threshold: with a threshold of 40, a delay of 41 keeps it
    // off there, while another mode accepts it.
    return pathMode_ != 3 || delay <= delayThreshold_;
}

// The gate the send methods pass through: gives 0 or kNotReady, and on the way announces when the
// path starts or stops being used.
int P2PController::checkReady() {
    // Not cleared here when the count falls again, so a call that has had more than one peer does
    // not return to the direct path just because one is left.
    if (!multiPeer_ && context_.peerManager && context_.peerManager->peerCount() > 1) multiPeer_ = 1;
    if (isReady()) {
        // Goes out on the first ready check only. Reading begin() needs no test of its own, since
        // isReady has just found exactly one connected peer.
        if (sendStartedAt_ == 0) {
            context_.p2pSendBeginSignal(connected_.begin()->first, openedAt_, firstJoinAt_, stunAt_, peerReachedAt_);
            sendStartedAt_ = commons::system_time_ms();
        }
        // switched_ holds the state last announced, so only changes are signalled: from 0, the
        // checks ready, ready, not ready send 1, nothing, 0.
        if (switched_ == 0) {
            context_.p2pSwitchSignal(uint16_t{1});
            switched_ = 1;
        }
        return 0;
    }
    if (switched_ == 1) {
        context_.p2pSwitchSignal(uint16_t{0});
        switched_ = 0;
    }
    return kNotReady;
}

// Gives 0 unless exactly one peer is connected, and also 0 while that peer has no delay sample.
uint16_t P2PController::firstPeerDelay() const {
    return connected_.size() == 1 ? connected_.begin()->second.delay : 0;
}

// ---- sends ----

int P2PController::sendAudioPacket(audio_packet_t&) { return kAudioNotCarried; }

// One accepted send is enough for a result of 0; a peer whose send fails is passed over and adds
// no bytes. A closed socket ends the loop, as the remaining peers use the same one.
int P2PController::sendToPeers(commons::packet& packet) {
    int sent = 0;
    for (const auto& [uid, peer] : connected_) {
        int length = 0;
        if (!socket_ || !socket_->is_open()) break;
        if (socket_->send_packet(&peer.address, packet, length) == 0) {
            bytesSent_ += uint32_t(length) + commons::udp_server::kDatagramOverheadBytes;
            ++sent;
        }
    }
    // With nothing sent the caller hands the packet to the media servers.
    return sent > 0 ? 0 : commons::kSendFailed;
}

// Follows the same result rule as sendToPeers, but for bytes that are already packed, which go out
// as they are.
int P2PController::sendBytesToPeers(const std::string& packed) {
    int sent = 0;
    for (const auto& [uid, peer] : connected_) {
        if (!socket_ || !socket_->is_open()) break;
        if (socket_->send_buffer(peer.address, packed.data(), int(packed.size())) == 0) {
            bytesSent_ += uint32_t(packed.size()) + commons::udp_server::kDatagramOverheadBytes;
            ++sent;
        }
    }
    return sent > 0 ? 0 : commons::kSendFailed;
}

// Readiness is checked before the conversion, so a refused record has not been converted when the
// error goes back.
int P2PController::sendBroadcastPacket3(rtc_packet_t& record) {
    if (const int error = checkReady()) return error;
    return sendConverted<protocol::PBroadcastPacket3>(record, context_.cid, context_.uid,
                                                      [this](protocol::PBroadcastPacket3& p) { return sendToPeers(p); });
}

int P2PController::sendStreamMessage(data_stream_packet_t& record) {
    if (const int error = checkReady()) return error;
    return sendConverted<protocol::PStreamMessage>(record, context_.cid, context_.uid,
                                                   [this](protocol::PStreamMessage& p) { return sendToPeers(p); });
}

// Passes the same gate as sendStreamMessage, so messages and their sync records leave the direct
// path together when it stops being ready.
int P2PController::sendStreamMessageSync(data_stream_sync_packet_t& record) {
    if (const int error = checkReady()) return error;
    return sendConverted<protocol::PStreamMessageSync>(
        record, context_.cid, context_.uid, [this](protocol::PStreamMessageSync& p) { return sendToPeers(p); });
}

int P2PController::sendPacket(const std::string& packed) {
    if (const int error = checkReady()) return error;
    return sendBytesToPeers(packed);
}

int P2PController::sendVideoPacket(video_packet_t& record) {
    if (const int error = checkReady()) return error;
    // Reached only on a ready path: other stream types are not sent, yet give 0, the same result
    // as a successful send.
    if (record.streamType != 0) return 0;
    // The video packet received last decides the format: onVideoDataHigh sets this field and
    // onVideoData3 clears it, so this side sends what the peer itself is sending.
    if (highStream_) {
        return sendConverted<protocol::PVideoDataHigh>(record, context_.cid, context_.uid,
                                                       [this](protocol::PVideoDataHigh& p) { return sendToPeers(p); });
    }
    return sendConverted<protocol::PVideoData3>(record, context_.cid, context_.uid,
                                                [this](protocol::PVideoData3& p) { return sendToPeers(p); });
}

// ---- receives ----

void P2PController::onAudioData(protocol::PAudioData_p2p& packet) {
    audio_packet_t record = toAudioRecord(packet, lastReceiveTime_, channelIndex_);
    // Without a call manager the converted record is simply dropped, as in the handlers below.
    if (context_.callManager) context_.callManager->onRecvAudioPacket(record);
}

void P2PController::onBroadcastPacket3(protocol::PBroadcastPacket3& packet) {
    // A packet with uid 0 ends here before a record is built; onStreamMessage keeps the same rule,
    // while audio and video are passed on without it.
    if (packet.uid == 0) return;
    rtc_packet_t record = toBroadcastRecord(packet, lastReceiveTime_, channelIndex_);
    if (context_.callManager) context_.callManager->onRecvBroadcastPacket(record);
}

void P2PController::onStreamMessage(protocol::PStreamMessage& packet) {
    if (packet.uid == 0) return;
    data_stream_packet_t record = toStreamRecord(packet, lastReceiveTime_, channelIndex_);
    if (context_.callManager) context_.callManager->onRecvStreamMessage(record);
}

void P2PController::onVideoData3(protocol::PVideoData3& packet) {
    video_packet_t record = toVideoRecord(packet, lastReceiveTime_, channelIndex_);
    if (context_.callManager) context_.callManager->onRecvVideoPacket(record);
    // Takes effect from the next sendVideoPacket call, and does so even when no call manager took
    // the record.
    highStream_ = 0;
}

void P2PController::onVideoDataHigh(protocol::PVideoDataHigh& packet) {
    video_packet_t record = toVideoRecord(packet, lastReceiveTime_, channelIndex_);
    if (context_.callManager) context_.callManager->onRecvVideoPacket(record);
    // Stays in force until a PVideoData3 arrives; audio and stream messages do not touch it.
    highStream_ = 1;
}

}  // namespace orvex::rtc
