#pragma once
// The direct peer-to-peer path of a one-to-one call: a UDP socket of its own,
// the rendezvous (ICE) servers that introduce the two peers to each other,
// the direct probing of the other peer, and the media sends and receives once
// exactly one peer answers fast enough. The call manager offers every packet
// but audio to this path first and uses the media servers when it declines.
//
// Lives on the engine thread with its call context.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data_stream_records.h"
#include "ip_address.h"
#include "media_packets.h"
#include "p2p_packets.h"
#include "packet.h"
#include "sigslot.h"
#include "udp_server.h"

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {

class CallContext;

namespace signal {
struct UlnoEventData;
}

struct IceServer {
    commons::ip::sockaddr_t address;
    uint16_t pingSeq = 0;  // incremented before each ping; the first carries 1
    uint8_t joined = 0;
    uint64_t lastHeard = 0;  // SDK ms: when made, and at every pong from it
    std::vector<protocol::peer_info> peers;
    commons::address_info_v2 publicAddress;  // this client as the server saw it
};

struct PeerCandidate {
    static constexpr uint32_t kProbing = 1;
    static constexpr uint32_t kConnected = 2;

    std::string peerId;
    uint32_t uid = 0;
    std::vector<commons::address_info_v2> addresses;  // where the peer may be reached
    commons::ip::sockaddr_t address;  // where its first ping or pong came from
    uint32_t state = 0;
    uint64_t lastHeard = 0;
    uint16_t delay = 0;  // one-way estimate, ms; 0 before the first pong
    uint64_t firstSeen = 0;
    std::string stunId;
    std::string addressText;  // IP text of `address`
    std::deque<uint16_t> samples;
};

class P2PController : public sigslot::has_slots<> {
public:
    static constexpr uint64_t kTickMs = 1000;
    static constexpr uint64_t kSilenceMs = 30000;
    static constexpr uint16_t kDefaultDelayThreshold = 20;
    static constexpr size_t kMaxDelaySamples = 4;
    static constexpr size_t kMaxPendingPeers = 2;
    static constexpr uint16_t kFirstIcePort = 3000;
    // Link-state codes given to the call manager.
    static constexpr int kLinkUp = 0;
    static constexpr int kIceSilent = 106;
    static constexpr int kClosed = 11;
    // Results of open.
    static constexpr int kIpv6Only = -4;
    static constexpr int kCannotBind = -13;
    // Results of the sends.
    static constexpr int kAudioNotCarried = -1;
    static constexpr int kNotReady = -3;
    // Stun report kinds.
    static constexpr int kStunConnected = 20;
    static constexpr int kStunTimedOut = 21;

    P2PController(CallContext& context, int channelIndex);
    ~P2PController() override;
    P2PController(const P2PController&) = delete;
    P2PController& operator=(const P2PController&) = delete;

    // What the call manager asks of the path.
    virtual bool isReady() const;
    // Always -1: audio goes through the media servers.
    virtual int sendAudioPacket(audio_packet_t& packet);
    // 0 when the packet went to the peer (or, for video other than the high
    // stream, was dropped), -3 when the path is not ready, -14 when no
    // datagram left: the caller then sends it through the media servers.
    virtual int sendVideoPacket(video_packet_t& packet);
    virtual int sendBroadcastPacket3(rtc_packet_t& packet);
    virtual int sendPacket(const std::string& packed);
    virtual int sendStreamMessage(data_stream_packet_t& packet);
    virtual int sendStreamMessageSync(data_stream_sync_packet_t& packet);
    // The delay of the one connected peer, else 0.
    virtual uint16_t firstPeerDelay() const;
    virtual uint32_t bytesSent() const { return bytesSent_; }
    // Nothing on this path measures it: always 0.
    virtual uint16_t rtt() const { return rtt_; }

    int channelIndex() const { return channelIndex_; }

    // Life cycle and the rendezvous conversation.
    void onLookupEvent(const signal::UlnoEventData& event);
    void buildIceServerList();
    int open();
    void reset();
    void onNetworkChanged(bool ipv6OnlyChanged, int previousType, int currentType);
    void onTick();
    void checkIce(uint64_t now);
    void processCandidates(uint64_t now);
    // The socket's handler.
    void onUdpPacket(const commons::ip::sockaddr_t& from, commons::unpacker& reader, uint16_t service, uint16_t uri);
    IceServer* findIceServer(const commons::ip::sockaddr_t& address);
    // Runs the readiness rule and emits the switch reports: 0 or -3.
    int checkReady();

    // "abcdefgh-room" -> "abcd****-room".
    static std::string maskResource(const std::string& resource);
    // The peer id every call of this process uses once the first open set it.
    static std::string processPeerId();

    // State, readable by tests.
    const std::string& resource() const { return resource_; }
    const std::string& peerId() const { return peerId_; }
    bool opened() const { return opened_ != 0; }
    bool multiPeer() const { return multiPeer_ != 0; }
    int pathMode() const { return pathMode_; }
    int pathBlock() const { return pathBlock_; }
    uint16_t delayThreshold() const { return delayThreshold_; }
    uint32_t channelId() const { return channelId_; }
    const std::vector<IceServer>& iceServers() const { return iceServers_; }
    const std::vector<protocol::peer_info>& pendingPeers() const { return pendingPeers_; }
    const std::vector<commons::address_info_v2>& localAddresses() const { return localAddresses_; }
    const std::unordered_map<uint32_t, PeerCandidate>& candidates() const { return candidates_; }
    const std::unordered_map<uint32_t, PeerCandidate>& connecting() const { return connecting_; }
    const std::unordered_map<uint32_t, PeerCandidate>& connected() const { return connected_; }
    const std::unordered_map<uint32_t, PeerCandidate>& dead() const { return dead_; }
    const commons::udp_server* socket() const { return socket_.get(); }

protected:
    // For doubles: no socket, no slots, no handlers.
    struct Inert {};
    P2PController(CallContext& context, int channelIndex, Inert);

    CallContext& context_;

private:
    void registerHandlers();
    void joinIce();
    void pingIce();
    void quitIce();
    bool checkIdentity(const std::string& resource, const std::string& peerId, uint32_t uid);
    void onJoinIceReply(const protocol::p_join_ice3_reply& reply, const commons::ip::sockaddr_t& from);
    void onPongIce(const protocol::p_pong_ice2& pong, const commons::ip::sockaddr_t& from);
    void onQuitIceReply(const protocol::p_quit_ice_reply& reply);
    void onPeerChangeAddr(const protocol::p_peer_change_addr& notice);
    void rebuildPendingPeers();
    bool fewPeersPending() const { return pendingPeers_.size() <= kMaxPendingPeers; }
    void stopTimer();
    int send(const commons::ip::sockaddr_t& to, commons::packet& packet);

    // Probing (p2p_probing.cpp).
    void resetCandidates(const std::vector<protocol::peer_info>& peers);
    void requestStun(const std::string& peerId, uint32_t uid);
    void onStartStun(const protocol::p_start_stun3& start);
    void pingPeer(const PeerCandidate& record);
    bool peerConnected(const commons::ip::sockaddr_t& from, uint32_t uid);
    void onPingPeer(const protocol::p_ping_peer2& ping, const commons::ip::sockaddr_t& from);
    void onPongPeer(const protocol::p_pong_peer2& pong, const commons::ip::sockaddr_t& from);
    static void updateDelay(PeerCandidate& peer, uint16_t sample);
    void reportStunStat(int kind, const PeerCandidate& record);
    int sendToPeers(commons::packet& packet);
    int sendBytesToPeers(const std::string& packed);
    void onAudioData(protocol::PAudioData_p2p& packet);
    void onBroadcastPacket3(protocol::PBroadcastPacket3& packet);
    void onStreamMessage(protocol::PStreamMessage& packet);
    void onVideoData3(protocol::PVideoData3& packet);
    void onVideoDataHigh(protocol::PVideoDataHigh& packet);
    std::string describeTables() const;

    std::string resource_;
    std::string peerId_;
    commons::event_dispatcher dispatcher_;
    std::unique_ptr<commons::udp_server> socket_;
    std::vector<commons::address_info_v2> localAddresses_;
    int channelIndex_;
    uint8_t opened_ = 0;
    uint8_t multiPeer_ = 0;
    uint64_t openedAt_ = 0;
    uint64_t firstJoinAt_ = 0;
    uint64_t stunAt_ = 0;
    uint64_t peerReachedAt_ = 0;
    uint64_t sendStartedAt_ = 0;
    int pathMode_ = 0;
    int pathBlock_ = 0;
    uint16_t rtt_ = 0;
    uint16_t delayThreshold_ = kDefaultDelayThreshold;
    uint16_t switched_ = 0;
    std::vector<IceServer> iceServers_;
    commons::ip::sockaddr_t publicAddress_;
    std::string publicAddressText_;
    uint64_t lastReceiveTime_ = 0;
    std::unordered_map<uint32_t, PeerCandidate> candidates_;
    std::unordered_map<uint32_t, PeerCandidate> connecting_;
    std::unordered_map<uint32_t, PeerCandidate> connected_;
    std::unordered_map<uint32_t, PeerCandidate> dead_;
    std::vector<protocol::peer_info> pendingPeers_;
    std::unique_ptr<commons::timer> tickTimer_;
    uint32_t bytesSent_ = 0;
    uint32_t channelId_ = 0;
    uint8_t highStream_ = 0;
};

}  // namespace orvex::rtc
