#pragma once
// The call's table of remote users, as far as the call session uses it: it
// heads every receive chain (priority 1), consumes packets without a uid,
// learns a user from its first packet, and keeps per-user mute state,
// activity and video figures. Loss detection, receive statistics, time-outs
// and the per-user mutes of the application come with the media path and
// keep this interface.
//
// Lives on the engine thread with its call context.
#include <cstdint>
#include <map>
#include <vector>

#include "packet_filters.h"
#include "sigslot.h"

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

class PeerManager : public AudioPacketFilter,
                    public VideoPacketFilter,
                    public BroadcastPacketFilter,
                    public DataStreamPacketFilter,
                    public sigslot::has_slots<> {
public:
    // Flag bits of a peer.
    enum : uint32_t {
        kAudioMutedLocally = 0x1,
        kVideoMutedLocally = 0x2,
        kAudioMutedByPeer = 0x4,
        kVideoMutedByPeer = 0x8,
        kPacketFlag = 0x10,
        kVideoEnabled = 0x20,
    };

    struct Peer {
        uint32_t uid = 0;
        uint32_t flags = 0;
        uint8_t requestedVideoStreamType = 0;
        uint8_t currentVideoStreamType = 0;
        uint64_t lastReceiveMs = 0;  // SDK clock; 0 until touched
        uint16_t width = 0;
        uint16_t height = 0;
        uint16_t frameRate = 0;
    };

    explicit PeerManager(CallContext& context);
    ~PeerManager() override;
    PeerManager(const PeerManager&) = delete;
    PeerManager& operator=(const PeerManager&) = delete;

    // 1 for uid 0; otherwise the user is known from here on and 0.
    int onAudioPacket(audio_packet_t& packet) override;
    int onVideoPacket(video_packet_t& packet) override;
    int onBroadcastPacket(rtc_packet_t& packet) override;
    int onDataStreamPacket(data_stream_packet_t& packet) override;
    int onDataStreamSyncPacket(data_stream_sync_packet_t& packet) override;

    // Each does nothing and answers false for an unknown uid.
    bool touchPeer(uint32_t uid);
    bool setPeerAudioMuted(uint32_t uid, bool muted);
    bool setPeerVideoMuted(uint32_t uid, bool muted);
    // Bit 0 audio muted, bit 1 video muted (only while video is enabled
    // here), bit 4 video enabled.
    bool setPeerMuteState(uint32_t uid, uint32_t state);
    bool removePeer(uint32_t uid);
    // The requested stream type's byte; `type` is left alone for an unknown uid.
    bool getPeerVideoStreamType(uint32_t uid, uint8_t& type) const;
    void setRequestedVideoStreamType(uint32_t uid, int type);
    // One record per peer, in uid order; always true.
    bool getPeerStates(std::vector<PeerStateInfo>& out) const;
    uint32_t peerCount() const { return uint32_t(peers_.size()); }
    const Peer* findPeer(uint32_t uid) const;

    // A user seen for the first time: logged and announced.
    Peer& onlinePeer(uint32_t uid);

private:
    Peer* find(uint32_t uid);
    int admit(uint32_t uid);
    void notify(sigslot::signal<uint32_t, bool>& signal, const char* what, uint32_t uid, bool value);

    CallContext& context_;
    std::map<uint32_t, Peer> peers_;
};

}  // namespace orvex::rtc
