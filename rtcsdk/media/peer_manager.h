#pragma once
// The call's registry of remote users. It heads every receive chain
// (priority 1): a packet without a uid is consumed, a new uid comes online
// ("[pm] peer %u is online", peer-online signal) and every packet goes to its
// user's Peer. From the channel-joined signal on, every second it runs the
// peers' housekeeping, drops the users silent for longer than
// "rtc.peer.offline_period" ("dropped") and emits their statistics; every
// 50 ms it has them ask for missing data-stream messages. Users that leave
// keep their local mutes and requested stream type for their return; the
// application's per-user mutes ("rtc.audio.mute_peer", "rtc.video.mute_peer")
// wait the same way for users not seen yet. It is the delay source of the
// peers' statistics.
//
// Lives on the engine thread with its call context.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "packet_filters.h"
#include "peer.h"
#include "receive_stat.h"
#include "sigslot.h"

namespace orvex::commons {
class timer;
namespace cjson {
class JsonWrapper;
}
}  // namespace orvex::commons

namespace orvex::rtc {

class CallContext;

// One user as the video billing report lists it (14 bytes on the wire).
struct PeerStateInfo {
    uint32_t uid = 0;
    uint32_t state = 0;  // 0x1/0x2 muted locally, 0x4/0x8 stream type 1/2, 0x40 packet flag
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frameRate = 0;
};

// One user's entry of the media engine's video statistics.
struct PeerLinkSample {
    uint32_t uid = 0;
    int32_t sample = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frameRate = 0;
};

class PeerManager : public AudioPacketFilter,
                    public VideoPacketFilter,
                    public BroadcastPacketFilter,
                    public DataStreamPacketFilter,
                    public sigslot::has_slots<>,
                    public PeerDelaySource {
public:
    // Flag bits of a peer.
    enum : uint32_t {
        kAudioMutedLocally = Peer::kAudioMutedLocally,
        kVideoMutedLocally = Peer::kVideoMutedLocally,
        kAudioMutedByPeer = Peer::kAudioMutedByPeer,
        kVideoMutedByPeer = Peer::kVideoMutedByPeer,
        kPacketFlag = Peer::kPacketFlag,
        kVideoEnabled = Peer::kVideoEnabled,
    };
    static constexpr uint64_t kTickMs = 1000;
    static constexpr uint64_t kNakMs = 50;
    static constexpr uint64_t kPurgeMs = 60000;
    static constexpr int kMinVideoRttMs = 200;

    explicit PeerManager(CallContext& context);
    ~PeerManager() override;
    PeerManager(const PeerManager&) = delete;
    PeerManager& operator=(const PeerManager&) = delete;

    // 1 for uid 0; otherwise the answer of the uid's Peer, made when new.
    int onAudioPacket(audio_packet_t& packet) override;
    int onVideoPacket(video_packet_t& packet) override;
    int onBroadcastPacket(rtc_packet_t& packet) override;
    int onDataStreamPacket(data_stream_packet_t& packet) override;
    int onDataStreamSyncPacket(data_stream_sync_packet_t& packet) override;

    // The queries and updates below do nothing and answer false for an
    // unknown uid; none makes a peer.
    bool getPeerDelay(uint32_t uid, uint16_t& delay);
    bool setPeerDelay(uint32_t uid, uint16_t delay);
    // The stream type asked for the user.
    bool getPeerVideoStreamType(uint32_t uid, uint8_t& type);
    bool getPeerCurrentVideoStreamType(uint32_t uid, uint8_t& type);
    bool getPeerPacketFlag(uint32_t uid, bool& flag);
    bool isPeerAudioMutedLocally(uint32_t uid, bool& muted);
    bool isPeerVideoMutedLocally(uint32_t uid, bool& muted);
    bool isPeerAudioMuted(uint32_t uid, bool& muted);
    bool isPeerVideoMuted(uint32_t uid, bool& muted);
    bool getPeerFlags(uint32_t uid, uint32_t& flags);
    bool getPeerAudioLossRate(uint32_t uid, uint8_t& rate);
    // 0 for an unknown uid.
    int32_t getPeerLinkStat(uint32_t uid);
    bool setPeerAudioMutedLocally(uint32_t uid, bool muted);
    bool setPeerVideoMutedLocally(uint32_t uid, bool muted);
    bool touchPeer(uint32_t uid);
    // What the user announced; a change is logged and signalled with channel profile 0.
    bool setPeerAudioMuted(uint32_t uid, bool muted);
    bool setPeerVideoMuted(uint32_t uid, bool muted);
    // Bit 0 audio muted, bit 1 video muted (only while video is enabled
    // here), bit 4 video enabled; the other bits are not read.
    bool setPeerMuteState(uint32_t uid, uint32_t state);
    // The user quit: its settings are kept, "quit" is logged and signalled.
    bool removePeer(uint32_t uid);

    void updatePeerLinkStat(const PeerLinkSample& entry);
    // The media-server link's round-trip time, at least 200 ms, to every video stream.
    void setVideoMinDelay(int ms);
    // The missing audio numbers before `packet` since `lastSeq`; false with
    // "rtc.resend" off or for an unknown uid.
    bool detectPacketLoss(const audio_packet_t& packet, uint16_t lastSeq, std::set<uint16_t>& missing);
    // The sender's newest number of a stream, to that stream's receiver.
    void onDataStreamSequence(uint32_t uid, uint16_t streamId, uint32_t seq);
    // The slot of the stream-request signal: the user's requested type, kept
    // for a user not seen yet.
    void setRequestedVideoStreamType(uint32_t uid, int type);
    // One record per peer, in map order; always true.
    bool getPeerStates(std::vector<PeerStateInfo>& out);
    uint32_t peerCount() const { return uint32_t(peers_.size()); }
    uint8_t maxAudioLossRate() const;
    uint64_t lastVideoReceiveMs() const { return lastVideoReceiveMs_; }

    // Through the one-entry cache; null for an unknown uid.
    Peer* findPeer(uint32_t uid);
    // A user seen for the first time: made with its saved settings, logged
    // and announced; the existing Peer when known.
    Peer& onlinePeer(uint32_t uid);

    uint16_t peerDelay(uint32_t uid) const override;
    bool timersRunning() const { return tickTimer_ != nullptr; }

private:
    struct SavedPeerState {
        uint32_t videoStreamWord = 0;
        uint32_t flags = 0;
    };

    Peer* lookup(uint32_t uid);
    Peer* peerOf(uint32_t uid);
    void offline(uint32_t uid, int reason);
    void onChannelJoined(int channel);
    void onTick();
    void onNakTimer();
    void onMutePeer(const commons::cjson::JsonWrapper& value, uint32_t bit, const char* medium);
    void notify(sigslot::signal<uint32_t, bool>& signal, const char* what, uint32_t uid, bool value);
    void notifyVideoEnabled(uint32_t uid, bool enabled);

    CallContext& context_;
    std::unique_ptr<commons::timer> tickTimer_;
    std::unique_ptr<commons::timer> nakTimer_;
    // Node-based, so a Peer keeps its address while it is in the map; the
    // walks go in uid order.
    std::map<uint32_t, Peer> peers_;
    std::unordered_map<uint32_t, SavedPeerState> savedStates_;
    uint32_t cachedUid_ = 0;
    Peer* cachedPeer_ = nullptr;
    uint64_t lastPurgeMs_ = 0;
    uint64_t lastVideoReceiveMs_ = 0;
};

}  // namespace orvex::rtc
