#include "peer_manager.h"

#include "call_context.h"
#include "clock.h"
#include "data_stream_records.h"
#include "log.h"

namespace orvex::rtc {

PeerManager::PeerManager(CallContext& context) : context_(context) {
    context_.videoStreamRequestSignal.connect(this, &PeerManager::setRequestedVideoStreamType);
}

PeerManager::~PeerManager() = default;

PeerManager::Peer* PeerManager::find(uint32_t uid) {
    auto it = peers_.find(uid);
    return it == peers_.end() ? nullptr : &it->second;
}

const PeerManager::Peer* PeerManager::findPeer(uint32_t uid) const {
    auto it = peers_.find(uid);
    return it == peers_.end() ? nullptr : &it->second;
}

PeerManager::Peer& PeerManager::onlinePeer(uint32_t uid) {
    Peer& peer = peers_[uid];
    peer.uid = uid;
    commons::log(1, "[pm] peer %u is online", uid);
    const int elapsed = int(uint32_t(commons::tick_ms()) - uint32_t(context_.joinStartMs));
    context_.peerOnlineSignal(uid, elapsed);
    return peer;
}

int PeerManager::admit(uint32_t uid) {
    if (uid == 0) return 1;
    if (!find(uid)) onlinePeer(uid);
    return 0;
}

int PeerManager::onAudioPacket(audio_packet_t& packet) { return admit(packet.uid); }
int PeerManager::onVideoPacket(video_packet_t& packet) { return admit(packet.uid); }
int PeerManager::onBroadcastPacket(rtc_packet_t& packet) { return admit(packet.uid); }
int PeerManager::onDataStreamPacket(data_stream_packet_t& packet) { return admit(packet.uid); }
int PeerManager::onDataStreamSyncPacket(data_stream_sync_packet_t& packet) { return admit(packet.uid); }

bool PeerManager::touchPeer(uint32_t uid) {
    Peer* peer = find(uid);
    if (!peer) return false;
    peer->lastReceiveMs = commons::tick_ms();
    return true;
}

void PeerManager::notify(sigslot::signal<uint32_t, bool>& signal, const char* what, uint32_t uid, bool value) {
    if (context_.parameters->channelProfile.value() != 0) return;
    commons::log(1, "[pm] peer %u has %s", uid, what);
    signal(uid, value);
}

bool PeerManager::setPeerAudioMuted(uint32_t uid, bool muted) {
    Peer* peer = find(uid);
    if (!peer) return false;
    const bool was = peer->flags & kAudioMutedByPeer;
    peer->flags = muted ? peer->flags | kAudioMutedByPeer : peer->flags & ~kAudioMutedByPeer;
    if (was != muted) notify(context_.peerAudioMutedSignal, muted ? "muted audio" : "unmuted audio", uid, muted);
    return true;
}

bool PeerManager::setPeerVideoMuted(uint32_t uid, bool muted) {
    Peer* peer = find(uid);
    if (!peer) return false;
    const bool was = peer->flags & kVideoMutedByPeer;
    peer->flags = muted ? peer->flags | kVideoMutedByPeer : peer->flags & ~kVideoMutedByPeer;
    if (was != muted) notify(context_.peerVideoMutedSignal, muted ? "muted video" : "unmuted video", uid, muted);
    return true;
}

bool PeerManager::setPeerMuteState(uint32_t uid, uint32_t state) {
    Peer* peer = find(uid);
    if (!peer) return false;
    setPeerAudioMuted(uid, state & 0x1);
    const bool enabled = state & 0x10;
    if (bool(peer->flags & kVideoEnabled) != enabled) {
        peer->flags = enabled ? peer->flags | kVideoEnabled : peer->flags & ~kVideoEnabled;
        notify(context_.peerVideoEnabledSignal, enabled ? "enabled video" : "unenabled video", uid, enabled);
    }
    if (context_.parameters->videoEnabled.value()) setPeerVideoMuted(uid, state & 0x2);
    return true;
}

bool PeerManager::removePeer(uint32_t uid) {
    auto it = peers_.find(uid);
    if (it == peers_.end()) return false;
    commons::log(1, "[pm] peer %u is offline: %s", uid, "quit");
    peers_.erase(it);
    context_.peerOfflineSignal(uid, 0);
    return true;
}

bool PeerManager::getPeerVideoStreamType(uint32_t uid, uint8_t& type) const {
    const Peer* peer = findPeer(uid);
    if (!peer) return false;
    type = peer->requestedVideoStreamType;
    return true;
}

void PeerManager::setRequestedVideoStreamType(uint32_t uid, int type) {
    Peer* peer = find(uid);
    if (!peer) {
        commons::log(2, "[pm] cannot find peer %u", uid);
        return;
    }
    peer->requestedVideoStreamType = uint8_t(type);
}

bool PeerManager::getPeerStates(std::vector<PeerStateInfo>& out) const {
    for (const auto& [uid, peer] : peers_) {
        PeerStateInfo info;
        info.uid = uid;
        info.state = (peer.flags & (kAudioMutedLocally | kVideoMutedLocally)) |
                     (peer.currentVideoStreamType == 1 ? 0x4u : 0u) | (peer.currentVideoStreamType == 2 ? 0x8u : 0u) |
                     (peer.flags & kPacketFlag ? 0x40u : 0u);
        info.width = peer.width;
        info.height = peer.height;
        info.frameRate = peer.frameRate;
        out.push_back(info);
    }
    return true;
}

}  // namespace orvex::rtc
