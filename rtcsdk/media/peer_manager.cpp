#include "peer_manager.h"

#include "call_context.h"
#include "call_parameters.h"
#include "clock.h"
#include "data_stream_records.h"
#include "event_engine.h"
#include "json_wrapper.h"
#include "log.h"
#include "rtc_context.h"

namespace orvex::rtc {

PeerManager::PeerManager(CallContext& context) : context_(context), lastPurgeMs_(commons::tick_ms()) {
    context_.channelJoinedSignal.connect(this, &PeerManager::onChannelJoined);
    context_.videoStreamRequestSignal.connect(this, &PeerManager::setRequestedVideoStreamType);
    if (context_.parameters) {
        context_.parameters->audioMutePeer.bindSink(
            [this](const commons::cjson::JsonWrapper& value) { onMutePeer(value, kAudioMutedLocally, "audio"); },
            this);
        context_.parameters->videoMutePeer.bindSink(
            [this](const commons::cjson::JsonWrapper& value) { onMutePeer(value, kVideoMutedLocally, "video"); },
            this);
    }
}

PeerManager::~PeerManager() {
    if (context_.parameters) {
        context_.parameters->audioMutePeer.releaseSink(this);
        context_.parameters->videoMutePeer.releaseSink(this);
    }
    tickTimer_.reset();
    nakTimer_.reset();
    cachedPeer_ = nullptr;
    peers_.clear();
}

Peer* PeerManager::lookup(uint32_t uid) {
    auto it = peers_.find(uid);
    return it == peers_.end() ? nullptr : &it->second;
}

Peer* PeerManager::findPeer(uint32_t uid) {
    if (cachedPeer_ && uid == cachedUid_) return cachedPeer_;
    Peer* peer = lookup(uid);
    if (peer) {
        cachedUid_ = uid;
        cachedPeer_ = peer;
    }
    return peer;
}

Peer& PeerManager::onlinePeer(uint32_t uid) {
    if (Peer* known = lookup(uid)) return *known;
    Peer& peer = peers_.emplace(std::piecewise_construct, std::forward_as_tuple(uid),
                                std::forward_as_tuple(&context_, uid, this))
                     .first->second;
    auto saved = savedStates_.find(uid);
    if (saved != savedStates_.end()) {
        peer.setVideoStreamWord(saved->second.videoStreamWord);
        peer.setFlags(saved->second.flags);
        savedStates_.erase(saved);
    }
    cachedUid_ = uid;
    cachedPeer_ = &peer;
    commons::log(1, "[pm] peer %u is online", uid);
    const int elapsed = int(uint32_t(commons::tick_ms()) - uint32_t(context_.joinStartMs));
    context_.peerOnlineSignal(uid, elapsed);
    return peer;
}

Peer* PeerManager::peerOf(uint32_t uid) {
    if (uid == 0) return nullptr;
    if (Peer* peer = lookup(uid)) return peer;
    return &onlinePeer(uid);
}

int PeerManager::onAudioPacket(audio_packet_t& packet) {
    Peer* peer = peerOf(packet.uid);
    return peer ? peer->onAudioPacket(packet) : 1;
}

int PeerManager::onVideoPacket(video_packet_t& packet) {
    Peer* peer = peerOf(packet.uid);
    if (!peer) return 1;
    if (peer->setFlag(kVideoEnabled, true)) notifyVideoEnabled(packet.uid, true);
    const int r = peer->onVideoPacket(packet);
    lastVideoReceiveMs_ = peer->lastReceiveMs();
    return r;
}

int PeerManager::onBroadcastPacket(rtc_packet_t& packet) {
    Peer* peer = peerOf(packet.uid);
    return peer ? peer->onBroadcastPacket(packet) : 1;
}

int PeerManager::onDataStreamPacket(data_stream_packet_t& packet) {
    Peer* peer = peerOf(packet.uid);
    return peer ? peer->onDataStreamPacket(packet) : 1;
}

int PeerManager::onDataStreamSyncPacket(data_stream_sync_packet_t& packet) {
    Peer* peer = peerOf(packet.uid);
    return peer ? peer->onDataStreamSyncPacket(packet) : 1;
}

bool PeerManager::getPeerDelay(uint32_t uid, uint16_t& delay) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    delay = peer->delay();
    return true;
}

uint16_t PeerManager::peerDelay(uint32_t uid) const {
    // The statistics ask during a walk; the lookup leaves the cache alone.
    auto it = peers_.find(uid);
    return it == peers_.end() ? 0 : it->second.delay();
}

bool PeerManager::setPeerDelay(uint32_t uid, uint16_t delay) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    peer->setDelay(delay);
    return true;
}

bool PeerManager::getPeerVideoStreamType(uint32_t uid, uint8_t& type) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    type = peer->requestedVideoStreamType();
    return true;
}

bool PeerManager::getPeerCurrentVideoStreamType(uint32_t uid, uint8_t& type) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    type = peer->currentVideoStreamType();
    return true;
}

namespace {
bool readFlag(Peer* peer, uint32_t bit, bool& out) {
    if (!peer) return false;
    out = peer->flag(bit);
    return true;
}
}  // namespace

bool PeerManager::getPeerPacketFlag(uint32_t uid, bool& flag) { return readFlag(findPeer(uid), kPacketFlag, flag); }
bool PeerManager::isPeerAudioMutedLocally(uint32_t uid, bool& muted) {
    return readFlag(findPeer(uid), kAudioMutedLocally, muted);
}
bool PeerManager::isPeerVideoMutedLocally(uint32_t uid, bool& muted) {
    return readFlag(findPeer(uid), kVideoMutedLocally, muted);
}
bool PeerManager::isPeerAudioMuted(uint32_t uid, bool& muted) { return readFlag(findPeer(uid), kAudioMutedByPeer, muted); }
bool PeerManager::isPeerVideoMuted(uint32_t uid, bool& muted) { return readFlag(findPeer(uid), kVideoMutedByPeer, muted); }

bool PeerManager::getPeerFlags(uint32_t uid, uint32_t& flags) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    flags = peer->flags();
    return true;
}

bool PeerManager::getPeerAudioLossRate(uint32_t uid, uint8_t& rate) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    rate = peer->audioLossRate();
    return true;
}

int32_t PeerManager::getPeerLinkStat(uint32_t uid) {
    Peer* peer = findPeer(uid);
    return peer ? peer->linkStat() : 0;
}

bool PeerManager::setPeerAudioMutedLocally(uint32_t uid, bool muted) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    peer->setFlag(kAudioMutedLocally, muted);
    return true;
}

bool PeerManager::setPeerVideoMutedLocally(uint32_t uid, bool muted) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    peer->setFlag(kVideoMutedLocally, muted);
    return true;
}

bool PeerManager::touchPeer(uint32_t uid) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    peer->touch();
    return true;
}

void PeerManager::notify(sigslot::signal<uint32_t, bool>& signal, const char* what, uint32_t uid, bool value) {
    if (context_.parameters->channelProfile.value() != 0) return;
    commons::log(1, "[pm] peer %u has %s", uid, what);
    signal(uid, value);
}

void PeerManager::notifyVideoEnabled(uint32_t uid, bool enabled) {
    notify(context_.peerVideoEnabledSignal, enabled ? "enabled video" : "unenabled video", uid, enabled);
}

bool PeerManager::setPeerAudioMuted(uint32_t uid, bool muted) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    if (peer->setFlag(kAudioMutedByPeer, muted)) {
        notify(context_.peerAudioMutedSignal, muted ? "muted audio" : "unmuted audio", uid, muted);
    }
    return true;
}

bool PeerManager::setPeerVideoMuted(uint32_t uid, bool muted) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    if (peer->setFlag(kVideoMutedByPeer, muted)) {
        notify(context_.peerVideoMutedSignal, muted ? "muted video" : "unmuted video", uid, muted);
    }
    return true;
}

bool PeerManager::setPeerMuteState(uint32_t uid, uint32_t state) {
    Peer* peer = findPeer(uid);
    if (!peer) return false;
    setPeerAudioMuted(uid, state & 0x1);
    if (peer->setFlag(kVideoEnabled, (state & 0x10) != 0)) notifyVideoEnabled(uid, (state & 0x10) != 0);
    if (context_.parameters->videoEnabled.value()) setPeerVideoMuted(uid, state & 0x2);
    return true;
}

void PeerManager::offline(uint32_t uid, int reason) {
    auto it = peers_.find(uid);
    if (it == peers_.end()) return;
    savedStates_[uid] = {it->second.videoStreamWord(), it->second.flags()};
    commons::log(1, "[pm] peer %u is offline: %s", uid, reason == 0 ? "quit" : "dropped");
    context_.peerOfflineSignal(uid, reason);
    if (uid == cachedUid_) {
        cachedUid_ = 0;
        cachedPeer_ = nullptr;
    }
    // A slot of the signal may have removed it already.
    it = peers_.find(uid);
    if (it != peers_.end()) peers_.erase(it);
}

bool PeerManager::removePeer(uint32_t uid) {
    if (!lookup(uid)) return false;
    offline(uid, 0);
    return true;
}

void PeerManager::updatePeerLinkStat(const PeerLinkSample& entry) {
    if (Peer* peer = findPeer(entry.uid)) {
        peer->updateLinkStat(entry.sample, entry.width, entry.height, entry.frameRate);
    }
}

void PeerManager::setVideoMinDelay(int ms) {
    for (auto& entry : peers_) entry.second.setVideoRtt(std::max(ms, kMinVideoRttMs));
}

bool PeerManager::detectPacketLoss(const audio_packet_t& packet, uint16_t lastSeq, std::set<uint16_t>& missing) {
    if (!context_.parameters->resend.value()) return false;
    Peer* peer = findPeer(packet.uid);
    if (!peer) return false;
    return peer->audioLossDetector().detectLoss(packet, lastSeq, missing);
}

void PeerManager::onDataStreamSequence(uint32_t uid, uint16_t streamId, uint32_t seq) {
    Peer* peer = findPeer(uid);
    if (!peer) return;
    if (DataStreamReceiver* receiver = peer->dataStream(streamId)) receiver->onSync(seq);
}

void PeerManager::setRequestedVideoStreamType(uint32_t uid, int type) {
    if (Peer* peer = findPeer(uid)) {
        peer->setRequestedVideoStreamType(uint8_t(type));
        return;
    }
    SavedPeerState& saved = savedStates_[uid];
    saved.videoStreamWord = (saved.videoStreamWord & ~0xFFu) | uint8_t(type);
    commons::log(2, "[pm] cannot find peer %u", uid);
}

void PeerManager::onMutePeer(const commons::cjson::JsonWrapper& value, uint32_t bit, const char* medium) {
    cJSON* mute = value.getItem("mute");
    const bool isBoolean = value.getTypedItem("mute", commons::cjson::kTypeTrue) ||
                           value.getTypedItem("mute", commons::cjson::kTypeFalse);
    if (!mute || !isBoolean) return;
    const uint32_t uid = value.getUIntValue("uid", 0);
    if (uid == 0) return;
    const bool muted = value.getBooleanValue("mute", false);
    commons::log(1, "[pm] mute %s peer %u muted %s", medium, uid, muted ? "true" : "false");
    if (Peer* peer = findPeer(uid)) {
        peer->setFlag(bit, muted);
        return;
    }
    SavedPeerState& saved = savedStates_[uid];
    saved.flags = muted ? saved.flags | bit : saved.flags & ~bit;
}

bool PeerManager::getPeerStates(std::vector<PeerStateInfo>& out) {
    for (const auto& [uid, peer] : peers_) {
        PeerStateInfo info;
        info.uid = uid;
        const uint32_t flags = peer.flags();
        info.state = (flags & (kAudioMutedLocally | kVideoMutedLocally)) |
                     (peer.currentVideoStreamType() == 1 ? 0x4u : 0u) |
                     (peer.currentVideoStreamType() == 2 ? 0x8u : 0u) | (flags & kPacketFlag ? 0x40u : 0u);
        info.width = peer.videoWidth();
        info.height = peer.videoHeight();
        info.frameRate = peer.videoFps();
        commons::log(0x800, "user %u state %u pstate %u width %d height %d fps %d", uid, flags, info.state,
                     int(info.width), int(info.height), int(info.frameRate));
        out.push_back(info);
    }
    return true;
}

uint8_t PeerManager::maxAudioLossRate() const {
    uint8_t highest = 0;
    for (const auto& entry : peers_) highest = std::max(highest, entry.second.audioLossRate());
    return highest;
}

void PeerManager::onChannelJoined(int) {
    if (!context_.context) return;
    if (!tickTimer_) tickTimer_ = context_.context->createTimer([this] { onTick(); }, kTickMs, true);
    if (!nakTimer_) nakTimer_ = context_.context->createTimer([this] { onNakTimer(); }, kNakMs, true);
}

void PeerManager::onNakTimer() {
    const uint64_t now = commons::tick_ms();
    for (auto& entry : peers_) entry.second.sendDataStreamNaks(now);
}

void PeerManager::onTick() {
    const uint64_t now = commons::tick_ms();
    const bool purge = now - lastPurgeMs_ >= kPurgeMs;
    if (purge) lastPurgeMs_ = now;
    for (auto& entry : peers_) entry.second.tick(now, purge);
    const int period = context_.parameters->peerOfflinePeriod.value();
    for (auto it = peers_.begin(); it != peers_.end();) {
        const uint32_t uid = it->first;
        Peer& peer = it->second;
        ++it;  // the peer may go below
        if (period > 0 && peer.isTimedOut(now, uint32_t(period))) {
            offline(uid, 1);
        } else {
            peer.updateReceiveStats(now, uid);
        }
        // A slot may have changed the map: carry on after this uid.
        it = peers_.upper_bound(uid);
    }
}

}  // namespace orvex::rtc
