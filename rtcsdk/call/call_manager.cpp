/*
 * Carries a call's media and control packets between the transports and the components that handle
 * them. The constructor builds the optional filters from the call parameters, composes the
 * priority-ordered chains over them, and only then creates the transports. Each packet walks its
 * chain until a filter returns nonzero; what survives a send chain goes to the direct path first
 * and to the relay if that declines. Broadcast packets that pass their chain are decoded here and
 * change peer state, codecs or received audio. The chains hold raw pointers to the peer table and
 * media engine, so the manager must be destroyed before either of them.
 */
#include "call_manager.h"

#include <algorithm>

#include "bitrate_controller.h"
#include "broadcast_helper.h"
#include "broadcast_packets.h"
#include "call_context.h"
#include "call_reporter.h"
#include "call_stat.h"
#include "clock.h"
#include "event_engine.h"
#include "log.h"
#include "media_engine.h"
#include "media_packet_convert.h"
#include "net_observer.h"
#include "p2p_controller.h"
#include "p2p_controller_factory.h"
#include "packet_caches.h"
#include "packet_encryption.h"
#include "peer_manager.h"
#include "rtc_context.h"
#include "zeb_controller.h"
#include "zeb_controller_factory.h"

// The adapter of the application's packet observer lives in its own file;
// until it is there, calls run without one.
#if __has_include("packet_observer_filter.h")
#include "packet_observer_filter.h"
#define ORVEX_HAVE_PACKET_OBSERVER_FILTER 1
#endif

namespace orvex::rtc {

namespace bc = protocol::broadcast;

namespace {

// Returned by the channel controls when there is no relay controller to ask.
constexpr int kComponentAbsent = -7;
constexpr int kNotSent = -1;
constexpr int kDropped = -1;
constexpr int kEncryptionUnavailable = 4;

// Runs one packet through a chain in order. The first nonzero result ends the walk and is
// returned, so later filters do not see the packet; zero means that every filter let it pass, as
// does an empty chain.
template <class Filter, class Packet>
int walk(const FilterChain<Filter>& chain, Packet& packet, int (Filter::*operation)(Packet&)) {
    for (const auto& entry : chain) {
        if (const int result = (entry.filter->*operation)(packet)) return result;
    }
    return 0;
}

// Lower priority values run first. std::sort does not keep the order of equal entries, so filters
// whose order matters need different priorities.
template <class Filter>
void sortChain(FilterChain<Filter>& chain) {
    std::sort(chain.begin(), chain.end(), [](const FilterEntry<Filter>& a, const FilterEntry<Filter>& b) {
        return a.priority < b.priority;
    });
}

// Yields zero instead of wrapping when the start lies ahead of now: since(100, 130) is 0, not a
// huge unsigned number.
uint64_t since(uint64_t now, uint64_t start) { return now > start ? now - start : 0; }

}  // namespace

// The observer is given back through its own release call instead of delete.
void CallManager::NetObserverRelease::operator()(netob::INetObserver* observer) const { observer->release(); }

// Parameters are read once here, so those that choose a component must be set before the call
// begins; a later change does not add or remove one. beginCall has already set callState,
// reportingEnabled, the media engine and the peer table, which this code relies on.
CallManager::CallManager(CallContext& context) : callContext(&context) {
    CallParameters& parameters = *context.parameters;
    // beginCall sets the flag for a joined channel and clears it for an echo test, so an echo test
    // runs without a reporter and later uses must check the pointer.
    if (context.reportingEnabled) callReporter = std::make_unique<CallReporter>(context);
    context.localVideoSignal.connect(this, &CallManager::onLocalVideo);
    // The sinks capture this manager, while the parameters belong to the context and live on after
    // it. The destructor has to unbind them.
    parameters.audioMuteMe.bindSink([this](const bool& muted) { onAudioMuteMeChanged(muted); });
    parameters.videoMuteMe.bindSink([this](const bool& muted) { onVideoMuteMeChanged(muted); });
    if (context.context && context.context->networkMonitor()) {
        context.context->networkMonitor()->networkChanged.connect(this, &CallManager::onNetworkChanged);
    }

    // An echo test skips this whole block. Its chains then hold just the peer table and the media
    // engine, and its send chains are empty.
    if (context.callState == kCallInCall) {
        const int profile = parameters.channelProfile.value();
        if (parameters.resend.value()) {
            audioPacketCache = std::make_unique<AudioPacketCache>();
            // The video cache needs resend, enabled video and profile 1 together; the audio cache
            // needs resend alone.
            if (parameters.videoEnabled.value() && profile == 1) videoPacketCache = std::make_unique<VideoPacketCache>();
        }
        if (profile == 1 || profile == 2) bitrateController = std::make_unique<pacing::BitrateController>(context);
        netObserver.reset(netob::createNetObserver(context));
#ifdef ORVEX_HAVE_PACKET_OBSERVER_FILTER
        if (context.context && context.context->packetObserver()) {
            // The filter reads the engine's slot itself, for each packet.
            packetObserverFilter = std::make_unique<PacketObserverFilter>(context.context->packetObserverSlot());
        }
#endif
        // The key must be in place before the join, because it is looked at only here; endCall
        // empties it, so each call needs it set again.
        if (!parameters.encryptionMasterKey.value().empty()) {
            packetEncryption = std::make_unique<PacketEncryption>(context);
            if (!packetEncryption->cryptoModule() || !packetEncryption->cipherContexts()) {
                // The call runs in the clear; say so once rather than keep
                // the application believing its media is protected.
                packetEncryption.reset();
                commons::log(4, "[cm] packet encryption unavailable: %s",
                             context.context && context.context->pluginManager() ? "no cipher" : "no crypto module");
                if (context.context) {
                    context.context->notification()->onError(kEncryptionUnavailable, "packet encryption unavailable");
                }
            }
        }
    }

    // Must follow the creation of the caches and the observer, since absent components are left
    // out of the chains for good.
    composeChains();

    // The transports come after the chains, so a packet they deliver finds its filters already in
    // place.
    zebController = createZebController(context);
    // Only channel mode 3 gets a direct path. In other modes the pointer stays null and the send
    // methods fall through to the relay.
    if (parameters.channelMode.value() == 3) {
        p2pController = createP2PController(context, kP2PChannelIndex);
    }
}

CallManager::~CallManager() {
    // endCall stores false in these parameters after it has destroyed the manager; a sink still
    // bound would then run on a dead object.
    callContext->parameters->audioMuteMe.bindSink({});
    callContext->parameters->videoMuteMe.bindSink({});
    // The statistics' last tick reads the reporter and the observer, which
    // are declared after them and would otherwise go first.
    callStat.reset();
    // The members go in reverse declaration order: the transports last.
}

// Push order does not matter where sortChain follows; the priorities decide. Components that do
// not exist are skipped, so no entry holds a null filter and the walks need no check.
void CallManager::composeChains() {
    PeerManager* peers = callContext->peerManager.get();
    MediaEngine* engine = callContext->mediaEngine.get();
    if (netObserver) audioSendChain.push_back({netObserver.get(), kSendObserverPriority});
    if (audioPacketCache) audioSendChain.push_back({audioPacketCache.get(), kCachePriority});
    if (peers) audioReceiveChain.push_back({peers, kPeerManagerPriority});
    if (engine) audioReceiveChain.push_back({engine, kMediaEnginePriority});
    if (netObserver) audioReceiveChain.push_back({netObserver.get(), kReceiveObserverPriority});
    sortChain(audioSendChain);
    sortChain(audioReceiveChain);
    if (netObserver) videoSendChain.push_back({netObserver.get(), kSendObserverPriority});
    if (videoPacketCache) videoSendChain.push_back({videoPacketCache.get(), kCachePriority});
    if (peers) videoReceiveChain.push_back({peers, kPeerManagerPriority});
    if (engine) videoReceiveChain.push_back({engine, kMediaEnginePriority});
    if (netObserver) videoReceiveChain.push_back({netObserver.get(), kReceiveObserverPriority});
    sortChain(videoSendChain);
    sortChain(videoReceiveChain);
    // At most one entry, so there is nothing to sort.
    if (peers) broadcastReceiveChain.push_back({peers, kPeerManagerPriority});
}

// Built when the first stream message or sync record arrives, so calls without data streams never
// make it. Without a peer table the chain stays empty and messages pass straight through.
FilterChain<DataStreamPacketFilter>& CallManager::composeDataStreamReceiveChain() {
    if (!dataStreamReceiveChain) {
        dataStreamReceiveChain = std::make_unique<FilterChain<DataStreamPacketFilter>>();
        if (callContext->peerManager) {
            dataStreamReceiveChain->push_back({callContext->peerManager.get(), kPeerManagerPriority});
        }
    }
    return *dataStreamReceiveChain;
}

// The cache is kept in a member because the chain only points to it. Chain and cache are made
// together, so an existing chain implies an existing cache.
FilterChain<DataStreamPacketFilter>& CallManager::composeDataStreamSendChain() {
    if (!dataStreamSendChain) {
        dataStreamSendChain = std::make_unique<FilterChain<DataStreamPacketFilter>>();
        dataStreamPacketCache = std::make_unique<DataStreamPacketCache>();
        dataStreamSendChain->push_back({dataStreamPacketCache.get(), kCachePriority});
    }
    return *dataStreamSendChain;
}

IPacketObserverFilter* CallManager::observerFilter() const {
    if (packetObserverFilter) return packetObserverFilter.get();
    return packetEncryption.get();
}

// ---- receive paths ----

void CallManager::onRecvAudioPacket(audio_packet_t& packet) {
    // Muted peers' audio is dropped before the chain, so neither the filters nor the statistics
    // see it.
    if (callContext->parameters->audioMutePeers.value()) return;
    const uint64_t t0 = commons::tick_ms();
    // Set from the payload itself, so the filters get a length that matches the bytes at hand.
    packet.length = uint32_t(packet.payload.size());
    const int result = walk(audioReceiveChain, packet, &AudioPacketFilter::onAudioPacket);
    // Statistics get the packet whether or not a filter stopped it, along with the time the chain
    // took.
    if (callStat) callStat->onAudioReceived(packet, result != 0, since(commons::tick_ms(), t0));
}

// Same path as received audio, with the video mute, chain and statistics.
void CallManager::onRecvVideoPacket(video_packet_t& packet) {
    if (callContext->parameters->videoMutePeers.value()) return;
    const uint64_t t0 = commons::tick_ms();
    packet.length = uint32_t(packet.payload.size());
    const int result = walk(videoReceiveChain, packet, &VideoPacketFilter::onVideoPacket);
    if (callStat) callStat->onVideoReceived(packet, result != 0, since(commons::tick_ms(), t0));
}

int CallManager::onRecvBroadcastPacket(rtc_packet_t& packet) {
    packet.length = uint32_t(packet.payload.size());
    // A filter that takes the packet ends it here, and its result goes back to the caller;
    // otherwise the packet is decoded below with viaChain true.
    if (const int result = walk(broadcastReceiveChain, packet, &BroadcastPacketFilter::onBroadcastPacket)) {
        return result;
    }
    return handleBroadcastPacket(packet, true);
}

// ---- send paths ----

void CallManager::sendAudioPacket(audio_packet_t& packet) {
    if (packet.payload.empty() || callContext->parameters->audioMuteMe.value()) return;
    // Keeps the timestamp the packet came with, because ts is overwritten just before sending. A
    // packet stamped 1000 and sent at 1012 reports 12; if a filter stops it and leaves ts alone,
    // the report is 0.
    const uint64_t t0 = packet.ts;
    if (callStat) callStat->onAudioSent(packet);
    packet.uid = 0;
    packet.length = uint32_t(packet.payload.size());
    const int result = walk(audioSendChain, packet, &AudioPacketFilter::onAudioPacket);
    if (result == 0) {
        packet.ts = commons::tick_ms();
        // The direct path declines audio; it is asked all the same.
        if (!p2pController || p2pController->sendAudioPacket(packet) != 0) {
            // A nonzero flag sends the packet as audio in its own right, zero wraps it in a
            // broadcast packet. The receiving side sets the flag to zero on audio it unwraps.
            if (packet.sourceFlag) {
                if (zebController) zebController->sendAudioPacket(packet);
            } else {
                sendEmbeddedAudio(packet);
            }
        }
    }
    if (callStat) callStat->onAudioSendDone(result != 0, since(packet.ts, t0));
}

// Wraps an audio packet in a broadcast packet for the relay. The payload is moved into the wire
// structure only while it is packed and then moved back, so the caller's packet is whole again on
// success and on failure, and the statistics can still use it.
void CallManager::sendEmbeddedAudio(audio_packet_t& packet) {
    protocol::PAudioData_v2 data;
    data.cid = callContext->cid;
    data.uid = callContext->uid;
    // Only the low 16 bits travel: sequence 65537 is sent as 1 and a timestamp of 70000 as 4464.
    data.seq = uint16_t(packet.seq);
    data.ts = uint16_t(packet.ts);
    // The field counts seven bytes beyond the payload, so 160 payload bytes give 167.
    data.length = uint16_t(packet.payload.size() + 7);
    data.codec = packet.kindByte;
    data.audioWord = packet.opaqueWord;
    data.payload = std::move(packet.payload);
    commons::packer p;
    data.pack(p);
    // Restored before the failure check, which logs the payload's size and would otherwise report
    // zero.
    packet.payload = std::move(data.payload);
    if (p.failed()) {
        commons::log(4, "[cm] audio packet too large to embed: %u bytes", unsigned(packet.payload.size()));
        return;
    }
    std::vector<uint8_t> bytes(p.data(), p.data() + p.length());
    // The direct path is ruled out because sendAudioPacket has already offered it this packet.
    sendBroadcastBytes(bytes, false);
}

// Follows sendAudioPacket step by step, but has no embedded form: what the direct path declines
// goes to the relay as a video packet.
void CallManager::sendVideoPacket(video_packet_t& packet) {
    if (packet.payload.empty() || callContext->parameters->videoMuteMe.value()) return;
    const uint64_t t0 = packet.ts;
    if (callStat) callStat->onVideoSent(packet);
    packet.uid = 0;
    packet.length = uint32_t(packet.payload.size());
    const int result = walk(videoSendChain, packet, &VideoPacketFilter::onVideoPacket);
    if (result == 0) {
        packet.ts = commons::tick_ms();
        if (!p2pController || p2pController->sendVideoPacket(packet) != 0) {
            if (zebController) zebController->sendVideoPacket(packet);
        }
    }
    if (callStat) callStat->onVideoSendDone(result != 0, since(packet.ts, t0));
}

void CallManager::sendBroadcastPacket(std::string& payload) {
    if (payload.empty()) return;
    // Once handleBroadcastPacket has set this flag, payloads go out through the relay's string
    // form alone and the direct path is no longer tried.
    if (relayBroadcast) {
        if (zebController) zebController->sendBroadcastPacket(payload);
        return;
    }
    sendBroadcastRtcPacket(payload, true);
}

// The common end of the broadcast senders that build an rtc_packet_t. The bytes are moved into the
// packet and back out, so the caller keeps them without a copy.
int CallManager::sendBroadcastBytes(std::vector<uint8_t>& bytes, bool allowP2P) {
    rtc_packet_t packet;
    // One counter serves every packet sent here, whichever transport takes it, so the numbers rise
    // across both paths.
    packet.seq = broadcastSeq++;
    packet.ts = commons::tick_ms();
    packet.uid = callContext->uid;
    packet.channel = -1;
    packet.length = uint32_t(bytes.size());
    packet.payload = std::move(bytes);
    // Stays the result when neither transport exists, or when the direct path is not allowed and
    // there is no relay.
    int result = kNotSent;
    if (allowP2P && p2pController) result = p2pController->sendBroadcastPacket3(packet);
    if (result != 0 && zebController) {
        zebController->sendBroadcastPacket3(packet);
        // Handing the packet to the relay counts as sent, and replaces the direct path's refusal.
        result = 0;
    }
    bytes = std::move(packet.payload);
    return result;
}

// Works on a copy of the payload, so the caller's string is left as it was.
int CallManager::sendBroadcastRtcPacket(std::string& payload, bool allowP2P) {
    std::vector<uint8_t> bytes(payload.begin(), payload.end());
    return sendBroadcastBytes(bytes, allowP2P);
}

// Packs and sends through either transport. A packet that does not fit the packer is logged and
// refused with kNotSent, before a sequence number is used.
int CallManager::sendPackedBroadcast(commons::packet& packet) {
    commons::packer p;
    packet.pack(p);
    if (p.failed()) {
        commons::log(4, "[cm] broadcast packet (%u, %u) too large", unsigned(packet.service), unsigned(packet.uri));
        return kNotSent;
    }
    std::vector<uint8_t> bytes(p.data(), p.data() + p.length());
    return sendBroadcastBytes(bytes, true);
}

// Sends through the relay's string form only, without a sequence number from this manager. The
// result is 0 even when nothing was sent, so callers cannot learn of a failure from it.
int CallManager::sendServerBroadcast(commons::packet& packet) {
    commons::packer p;
    packet.pack(p);
    if (!p.failed() && zebController) zebController->sendBroadcastPacket(p.str());
    return 0;
}

// Direct path first, then the relay. The return value is 0 in either case and does not tell which
// one took the packet.
int CallManager::sendPacket(const std::string& packed) {
    if (!p2pController || p2pController->sendPacket(packed) != 0) {
        if (zebController) zebController->sendPacket(packed);
    }
    return 0;
}

// Only the relay takes these requests; without it the call has no effect.
void CallManager::requestVideoRexfer(uint32_t uid, int count, const std::vector<uint16_t>& sequences) {
    if (zebController) zebController->sendVideoRexferRequest(uid, count, sequences);
}

int CallManager::setZebChannelCount(int count) {
    if (!zebController) return kComponentAbsent;
    return zebController->setChannelCount(count);
}

int CallManager::shutdownZebChannel(int channelId) {
    if (!zebController) return kComponentAbsent;
    return zebController->shutdownChannel(channelId);
}

// ---- broadcast packets ----

int CallManager::handleBroadcastPacket(rtc_packet_t& packet, bool viaChain) {
    // A first reader checks the header alone; the body is read later by a second one that is
    // bounded by the declared length.
    commons::unpacker header(packet.payload.data(), packet.payload.size());
    uint16_t service = 0, uri = 0;
    if (!commons::parse_packet_header(header, service, uri)) return kDropped;
    // The body is read within the length the packet declares.
    const uint16_t declared = uint16_t(packet.payload[0] | (packet.payload[1] << 8));
    // The length is little-endian: leading bytes 44 and 1 declare 300. A value below the header
    // size could not even cover the header, so the packet is dropped.
    if (declared < commons::kPacketHeaderSize) {
        commons::log(4, "incomplete packet: length=%d", int(declared));
        return kDropped;
    }
    commons::unpacker u(packet.payload.data(), declared);
    // Skips the two length bytes already decoded above; unmarshalling continues with what follows
    // them.
    u.set_position(2);
    const uint32_t uid = packet.uid;
    PeerManager* peers = callContext->peerManager.get();
    // Reads the body, or logs and tells that it was cut short.
    auto read = [&u](commons::packet& p) {
        p.unmarshall(u);
        if (!u.failed()) return true;
        commons::log_truncated_packet(p.service, p.uri);
        return false;
    };

    // Service in the high half, uri in the low half: service 3 with uri 2 gives 196610. Cases
    // written as a service shifted by 16 therefore match only uri 0.
    const uint32_t key = uint32_t(service) << 16 | uri;
    switch (key) {
        case bc::PMuteAudio::kService << 16:
        case bc::PUnmuteAudio::kService << 16:
            // Mute and unmute share this case, and the service number tells which one arrived.
            if (peers) peers->setPeerAudioMuted(uid, service == bc::PMuteAudio::kService);
            break;
        case bc::PMuteVideo::kService << 16:
        case bc::PUnmuteVideo::kService << 16:
            if (peers) peers->setPeerVideoMuted(uid, service == bc::PMuteVideo::kService);
            break;
        case bc::PQuit::kService << 16:
            // Leaving is no sign of activity.
            if (peers) peers->removePeer(uid);
            return 0;
        case bc::PVideoRtcp::kService << 16: {
            bc::PVideoRtcp rtcp;
            if (!read(rtcp)) return kDropped;
            // A target of 0 addresses every receiver. A report meant for someone else is ignored,
            // but still counts as activity of its sender.
            if (rtcp.targetUid == 0 || rtcp.targetUid == callContext->uid) {
                if (callContext->mediaEngine) callContext->mediaEngine->onVideoRtcp(uid, rtcp.payload);
                // Packets from onRecvBroadcastPacket pass viaChain as true and leave the flag
                // alone; only a caller passing false switches sendBroadcastPacket to the relay.
                // Nothing here sets it back, so it holds for the manager's lifetime.
                if (!viaChain) relayBroadcast = 1;
            }
            break;
        }
        case bc::PNetOb::kService << 16: {
            bc::PNetOb netob;
            if (!read(netob)) return kDropped;
            if (netObserver) netObserver->onNetObText(uid, netob.text);
            break;
        }
        case bc::PUnsupportedAudioCodec::kService << 16: {
            bc::PUnsupportedAudioCodec notice;
            // A body cut short is dropped by returning, which also skips touchPeer, so a broken
            // packet does not mark its sender as active.
            if (!read(notice)) return kDropped;
            onUnsupportedAudioCodec(uid, notice.codecs);
            break;
        }
        case bc::PUnsupportedVideoCodec::kService << 16: {
            bc::PUnsupportedVideoCodec notice;
            if (!read(notice)) return kDropped;
            onUnsupportedVideoCodec(uid, notice.codecs);
            break;
        }
        case uint32_t(bc::PPeerState::kService) << 16 | bc::PPeerState::kUri: {
            bc::PPeerState state;
            if (!read(state)) return kDropped;
            if (peers) peers->setPeerMuteState(uid, state.state);
            // Peer states are sent on every link tick, so the same bit keeps arriving. The check
            // limits the encoder change to the first time in a call.
            if ((state.state & bc::PPeerState::kCodecFallback) && !callContext->codecFallback) {
                onUnsupportedVideoCodec(uid, {bc::kVideoCodecFallback});
            }
            if (netObserver) netObserver->onPeerNetworkType(uid, int(state.networkType));
            break;
        }
        // Audio embedded by sendEmbeddedAudio is rebuilt and put through the normal receive path,
        // so the peers' mute, the chain and the statistics apply to it as to any other audio.
        case uint32_t(protocol::PAudioData_v2::kService) << 16 | protocol::PAudioData_v2::kUri: {
            protocol::PAudioData_v2 data;
            if (!read(data)) return kDropped;
            audio_packet_t audio;
            makeAudioPacket(data, audio, packet.channel, packet.receiveTime);
            audio.opaqueWord = data.audioWord;
            audio.kindByte = data.codec;
            audio.sourceFlag = 0;
            audio.deliveryResult = 0;
            onRecvAudioPacket(audio);
            break;
        }
        default:
            commons::log(2, "[cm] unknown broadcast packet (%u, %u) from %u", unsigned(service), unsigned(uri), uid);
            return kDropped;
    }
    // Reached by each recognised packet except a quit or a truncated one, and records that the
    // peer is still active.
    if (peers) peers->touchPeer(uid);
    return 0;
}

// Raises the signal at most once per call, as resetCallFields clears the flag between calls. The
// flag is set before the signal so that a listener leading back here stops at the check;
// sendPeerState then passes it on to the peers.
void CallManager::noteCodecFallback(uint32_t uid) {
    if (callContext->codecFallback) return;
    callContext->codecFallback = true;
    callContext->codecFallbackSignal(uid);
}

void CallManager::onUnsupportedAudioCodec(uint32_t uid, const std::vector<uint8_t>& codecs) {
    if (codecs.empty()) return;
    // Noted before the codec is looked up, so even a notice naming an unknown codec raises the
    // fallback.
    noteCodecFallback(uid);
    const char* name = nullptr;
    // Only the first codec in the list is considered; an unknown one leaves the encoder as it is.
    switch (codecs.front()) {
        case bc::kCodecHelp: name = "HELP"; break;
        case bc::kCodecTiru: name = "TIRU"; break;
        case bc::kCodecOpus: name = "OPUS"; break;
        default: return;
    }
    if (!callContext->mediaEngine) return;
    AudioCodecConfig config;
    config.codecName = name;
    callContext->mediaEngine->setAudioCodecConfig(config);
}

void CallManager::onUnsupportedVideoCodec(uint32_t uid, const std::vector<uint8_t>& codecs) {
    if (codecs.empty()) return;
    noteCodecFallback(uid);
    // Other codecs in first place raise the fallback note above but do not change the encoder.
    if (codecs.front() != bc::kVideoCodecFallback || !callContext->mediaEngine) return;
    VideoEncoderConfig config;
    config.codec = 0;
    callContext->mediaEngine->setVideoEncoderConfig(config);
}

// Gates both the periodic peer state and the mute announcements. All three conditions must hold:
// client type other than 3, profile 0 and no more than kMaxAnnouncedPeers peers. Without a peer
// table the count is taken as zero, which passes the limit.
bool CallManager::announcementsAllowed() const {
    const CallParameters& parameters = *callContext->parameters;
    const uint32_t peers = callContext->peerManager ? callContext->peerManager->peerCount() : 0;
    return parameters.clientType.value() != 3 && parameters.channelProfile.value() == 0 && peers <= kMaxAnnouncedPeers;
}

// Tells the peers the whole local state in one packet, so a receiver that missed an earlier change
// catches up with the next one. It runs on each link tick, and also at once after a mute or
// network change.
void CallManager::sendPeerState() {
    if (!announcementsAllowed()) return;
    const CallParameters& parameters = *callContext->parameters;
    bc::PPeerState state;
    if (parameters.audioMuteMe.value()) state.state |= bc::PPeerState::kAudioMuted;
    if (parameters.videoMuteMe.value()) state.state |= bc::PPeerState::kVideoMuted;
    if (parameters.videoEnabled.value()) state.state |= bc::PPeerState::kVideoEnabled;
    if (callContext->codecFallback) state.state |= bc::PPeerState::kCodecFallback;
    const int type = callContext->networkType();
    // A negative type is sent as 0, since the cast alone would turn -1 into 255.
    state.networkType = uint8_t(type < 0 ? 0 : type);
    sendPackedBroadcast(state);
}

// The text is lent to the packet and moved back afterwards, so the caller has it again whether or
// not the send worked.
int CallManager::sendNetOb(std::string& text) {
    bc::PNetOb netob;
    netob.text = std::move(text);
    const int result = sendPackedBroadcast(netob);
    text = std::move(netob.text);
    return result;
}

void CallManager::sendVideoBilling() {
    const CallParameters& parameters = *callContext->parameters;
    protocol::PVideoBilling_v2 billing;
    billing.cid = callContext->cid;
    billing.uid = callContext->uid;
    billing.videoProfile = uint32_t(parameters.videoProfile.first());
    // Bit 0 is the own video mute and bit 1 the mute of all peers: both together give 3, the peers
    // alone 2.
    billing.muteBits = (parameters.videoMuteMe.value() ? 1u : 0u) | (parameters.videoMutePeers.value() ? 2u : 0u);
    if (callContext->peerManager) {
        std::vector<PeerStateInfo> states;
        callContext->peerManager->getPeerStates(states);
        // One row per peer in the table; without a peer table the report goes out with an empty
        // list.
        for (const auto& s : states) billing.users.push_back({s.uid, s.state, s.width, s.height, s.frameRate});
    }
    if (zebController) zebController->sendUserReport(billing);
}

// ---- mute announcements ----

void CallManager::announceMute(std::unique_ptr<BroadcastHelper>& slot, const commons::packet& packet) {
    if (!announcementsAllowed()) return;
    // Sent at once so that peers need not wait for the next link tick. The separate mute packets
    // that follow are for compatible mode only.
    sendPeerState();
    if (!callContext->parameters->compatibleMode.value()) return;
    // The new sender sends at once; the one it replaces sends nothing more.
    slot = std::make_unique<BroadcastHelper>(&slot, callContext, kAnnounceRepeats, kAnnouncePeriodMs, packet);
}

void CallManager::onAudioMuteMeChanged(bool muted) {
    if (muted) announceMute(audioMuteAnnouncer, bc::PMuteAudio());
    else announceMute(audioMuteAnnouncer, bc::PUnmuteAudio());
}

void CallManager::onVideoMuteMeChanged(bool muted) {
    if (muted) announceMute(videoMuteAnnouncer, bc::PMuteVideo());
    else announceMute(videoMuteAnnouncer, bc::PUnmuteVideo());
}

// ---- signals ----

void CallManager::onLocalVideo(bool) { lastVideoBillingMs = 0; }

void CallManager::onNetworkChanged(bool ipv6OnlyChanged, int previousType, int newType) {
    callContext->networkChangedSignal(ipv6OnlyChanged, previousType, newType);
    sendPeerState();
    // The size check comes first because the slot is written by index, and a shorter counter list
    // has no such slot.
    if (callReporter && callReporter->counters().size() > 61) callReporter->counters()[61] = newType;
}

}  // namespace orvex::rtc
