#pragma once
// The per-call hub of the packet path: it owns the components packets pass
// through or that watch them (caches, statistics, reporter, network
// observer, packet-observer filter or encryption, bit-rate controller, the
// two transports) and the ordered filter chains between the transports, the
// peers and the media engine. It routes media, broadcast and embedded audio
// packets, answers broadcast packets of peers and announces the local mute
// state. Components are made once, from the parameters of the moment of
// construction; later changes take effect with the next call.
//
// Lives on the engine thread; made at call begin and destroyed at call end.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data_stream_records.h"
#include "engine_commands.h"
#include "packet_filters.h"
#include "sigslot.h"

namespace orvex::commons {
class packet;
class timer;
}  // namespace orvex::commons

namespace orvex::pacing {
class BitrateController;
}

namespace orvex::rtc {

class AudioPacketCache;
class BroadcastHelper;
class CallContext;
class CallReporter;
class CallStat;
class DataStreamPacketCache;
class P2PController;
class PacketEncryption;
class VideoPacketCache;
class ZebController;
namespace netob {
class INetObserver;
}

// One filter of a chain; chains are kept in ascending priority.
template <class Filter>
struct FilterEntry {
    Filter* filter;
    int priority;
};
template <class Filter>
using FilterChain = std::vector<FilterEntry<Filter>>;

class CallManager : public sigslot::has_slots<> {
public:
    // Priorities in the chains.
    static constexpr int kPeerManagerPriority = 1;
    static constexpr int kSendObserverPriority = 1;
    static constexpr int kCachePriority = 2;
    static constexpr int kMediaEnginePriority = 3;
    static constexpr int kReceiveObserverPriority = 4;
    static constexpr int kP2PChannelIndex = 9;
    // Mute announcements: sent at once, then twice more 2000 ms apart.
    static constexpr int kAnnounceRepeats = 2;
    static constexpr int kAnnouncePeriodMs = 2000;
    // More known peers than this and nothing is announced.
    static constexpr uint32_t kMaxAnnouncedPeers = 20;

    // A link lost this long makes the connection lost (default of
    // "rtc.connection_lost_period"; 0 or less never).
    static constexpr int kDefaultConnectionLostPeriodMs = 10000;
    // While connected: peer state every tick, video usage at most this often.
    static constexpr uint64_t kLinkTickMs = 3000;
    static constexpr uint64_t kVideoBillingIntervalMs = 10000;
    // Each stream's sync record while the call is connected.
    static constexpr uint64_t kDataStreamSyncPeriodMs = 1000;
    // A transport closing a link itself ("request is canceled"): no interruption event.
    static constexpr int kLinkClosedByTransport = 11;

    explicit CallManager(CallContext& context);
    ~CallManager() override;
    CallManager(const CallManager&) = delete;
    CallManager& operator=(const CallManager&) = delete;

    // Join and leave of the call, and the echo test; each always 0. Join
    // marks the session in the engine's cache and starts the connection-lost
    // timer; leave closes the streams, says goodbye and marks the session ended.
    int joinChannel(const protocol::CmdJoinChannel& command);
    int leaveChannel();
    int startEchoTest();
    int stopEchoTest();
    // A transport's link changed: reason 0 is a link that just joined.
    void onLinkStateChanged(int link, int reason);
    void onChannelJoined(int link);
    // The smaller known round-trip time of the two transports.
    void updateMinRtt();
    int connectedLinkCount() const;
    uint16_t p2pPeerDelay() const;
    uint32_t p2pBytes() const;

    // Data streams: a message (its bytes moved in and back), a stream's sync
    // record, and the closing empty message of every stream. Always 0.
    int sendStreamMessage(uint16_t streamId, uint32_t seq, std::string& data);
    int sendStreamMessageSync(uint16_t streamId, uint32_t counter, uint32_t lastSeq);
    void flushStreams();
    // Received messages reach the application unless the peer's receiver
    // holds or consumes them.
    void onRecvStreamMessage(data_stream_packet_t& message);
    void onRecvStreamMessageSync(data_stream_sync_packet_t& record);

    // Receive paths.
    void onRecvAudioPacket(audio_packet_t& packet);
    void onRecvVideoPacket(video_packet_t& packet);
    // The consuming filter's value, else the dispatcher's.
    int onRecvBroadcastPacket(rtc_packet_t& packet);
    // 0 when a known packet was handled. `viaChain` is false for packets a
    // media server relayed inside a PBroadcastPacket.
    int handleBroadcastPacket(rtc_packet_t& packet, bool viaChain);

    // Send paths of the media engine.
    void sendAudioPacket(audio_packet_t& packet);
    void sendVideoPacket(video_packet_t& packet);
    void sendBroadcastPacket(std::string& payload);
    // 0 when sent; else the direct path's answer, or -1 when no transport
    // was tried. The payload is left as it was.
    int sendBroadcastRtcPacket(std::string& payload, bool allowP2P);
    int sendPackedBroadcast(commons::packet& packet);
    // Through the media servers as a PBroadcastPacket; always 0.
    int sendServerBroadcast(commons::packet& packet);
    // An already packed packet; always 0.
    int sendPacket(const std::string& packed);
    void requestVideoRexfer(uint32_t uid, int count, const std::vector<uint16_t>& sequences);
    // -7 without a media-server controller.
    int setZebChannelCount(int count);
    int shutdownZebChannel(int channelId);

    // Broadcasts of this member.
    void sendPeerState();
    int sendNetOb(std::string& text);
    void sendVideoBilling();

    // Sinks of "rtc.audio.mute_me" and "rtc.video.mute_me".
    void onAudioMuteMeChanged(bool muted);
    void onVideoMuteMeChanged(bool muted);

    // Slots of the local-video and network-change signals.
    void onLocalVideo(bool on);
    void onNetworkChanged(bool ipv6OnlyChanged, int previousType, int newType);

    // The data-stream chains, composed the first time each is needed.
    FilterChain<DataStreamPacketFilter>& composeDataStreamReceiveChain();
    FilterChain<DataStreamPacketFilter>& composeDataStreamSendChain();

    // What the media-engine bridge applies around the chains: the
    // packet-observer filter, else the packet encryption, else null.
    IPacketObserverFilter* observerFilter() const;

    // Members in declaration order; destroyed in reverse.
    struct NetObserverRelease {
        void operator()(netob::INetObserver* observer) const;
    };
    CallContext* callContext;
    std::unique_ptr<ZebController> zebController;
    std::unique_ptr<P2PController> p2pController;
    std::unique_ptr<AudioPacketCache> audioPacketCache;
    std::unique_ptr<VideoPacketCache> videoPacketCache;
    std::unique_ptr<DataStreamPacketCache> dataStreamPacketCache;
    std::unique_ptr<CallStat> callStat;
    std::unique_ptr<CallReporter> callReporter;
    std::unique_ptr<commons::timer> connectionLostTimer;
    std::unique_ptr<commons::timer> linkTimer;
    std::unique_ptr<commons::timer> dataStreamTimer;
    FilterChain<AudioPacketFilter> audioReceiveChain;
    FilterChain<AudioPacketFilter> audioSendChain;
    FilterChain<VideoPacketFilter> videoReceiveChain;
    FilterChain<VideoPacketFilter> videoSendChain;
    FilterChain<BroadcastPacketFilter> broadcastReceiveChain;
    std::unique_ptr<FilterChain<DataStreamPacketFilter>> dataStreamReceiveChain;
    std::unique_ptr<FilterChain<DataStreamPacketFilter>> dataStreamSendChain;
    std::unique_ptr<netob::INetObserver, NetObserverRelease> netObserver;
    // The application's packet observer adapted to the filter interface.
    std::unique_ptr<IPacketObserverFilter> packetObserverFilter;
    std::unique_ptr<PacketEncryption> packetEncryption;
    std::unique_ptr<BroadcastHelper> audioMuteAnnouncer;
    std::unique_ptr<BroadcastHelper> videoMuteAnnouncer;
    std::unique_ptr<pacing::BitrateController> bitrateController;
    uint16_t broadcastSeq = 0;
    uint64_t lastVideoBillingMs = 0;
    uint8_t relayBroadcast = 0;

private:
    void composeChains();
    void startConnectionLostTimer();
    void onConnectionLostTimer();
    void onLinkTimer();
    void startDataStreamTimer();
    void onDataStreamTimer();
    void stopCallStat();
    // Sends packed bytes as a PBroadcastPacket3 under the next broadcastSeq;
    // the bytes are moved in and moved back.
    int sendBroadcastBytes(std::vector<uint8_t>& bytes, bool allowP2P);
    void sendEmbeddedAudio(audio_packet_t& packet);
    void announceMute(std::unique_ptr<BroadcastHelper>& slot, const commons::packet& packet);
    bool announcementsAllowed() const;
    void onUnsupportedAudioCodec(uint32_t uid, const std::vector<uint8_t>& codecs);
    void onUnsupportedVideoCodec(uint32_t uid, const std::vector<uint8_t>& codecs);
    void noteCodecFallback(uint32_t uid);
};

}  // namespace orvex::rtc
