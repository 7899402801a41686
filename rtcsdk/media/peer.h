#pragma once
// One remote user of the call as the media path knows it: duplicate checks
// of its audio, video and broadcast packets, the local mutes the application
// set for it, what it announced, the video stream asked for and received, its
// link figures and receive statistics, and one receiver per data stream it
// sends. The peer manager hands it every incoming packet of its uid at the
// head of the receive chains, so what it consumes reaches nobody else.
//
// Lives on the engine thread in the peer manager's map.
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "data_stream_receiver.h"
#include "packet_filters.h"
#include "packet_loss_detector.h"
#include "receive_stat.h"
#include "video_stream.h"

namespace orvex::rtc {

class CallContext;

class Peer : public AudioPacketFilter,
             public VideoPacketFilter,
             public BroadcastPacketFilter,
             public DataStreamPacketFilter {
public:
    // Flag bits.
    enum : uint32_t {
        kAudioMutedLocally = 0x1,
        kVideoMutedLocally = 0x2,
        kAudioMutedByPeer = 0x4,
        kVideoMutedByPeer = 0x8,
        kPacketFlag = 0x10,
        kVideoEnabled = 0x20,
        kAllFlags = 0x3F,
    };
    static constexpr uint32_t kVideoWindow = 256;
    static constexpr uint16_t kMinNakIntervalMs = 100;

    // `delays` (the peer manager) gives the statistics the user's delay; may be null.
    Peer(CallContext* context, uint32_t uid, const PeerDelaySource* delays = nullptr);
    Peer(Peer&&) noexcept;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() override;

    int onAudioPacket(audio_packet_t& packet) override;
    int onVideoPacket(video_packet_t& packet) override;
    int onBroadcastPacket(rtc_packet_t& packet) override;
    // An empty message ends the stream; one for a stream without a receiver
    // is consumed and makes none.
    int onDataStreamPacket(data_stream_packet_t& packet) override;
    int onDataStreamSyncPacket(data_stream_sync_packet_t& packet) override;

    // Asks for the missing messages of each stream through the call manager.
    void sendDataStreamNaks(uint64_t nowMs);
    // Emits the statistics reports due at `nowMs`.
    void updateReceiveStats(uint64_t nowMs, uint32_t uid);
    void tick(uint64_t nowMs, bool scanAll);
    // Silent for more than `periodMs` (32-bit difference); never before a first packet.
    bool isTimedOut(uint64_t nowMs, uint32_t periodMs) const;

    uint32_t uid() const { return uid_; }
    uint16_t delay() const { return delay_; }
    void setDelay(uint16_t ms) { delay_ = ms; }
    uint8_t audioLossRate() const { return audioLossRate_; }
    void setAudioLossRate(uint8_t rate) { audioLossRate_ = rate; }
    uint8_t currentVideoStreamType() const { return currentVideoStreamType_; }
    uint8_t requestedVideoStreamType() const { return uint8_t(videoStreamWord_); }
    void setRequestedVideoStreamType(uint8_t type) { videoStreamWord_ = type; }
    // The requested type in its 32-bit word, as the manager saves it.
    uint32_t videoStreamWord() const { return videoStreamWord_; }
    void setVideoStreamWord(uint32_t word) { videoStreamWord_ = word & 0xFF; }
    int32_t linkStat() const { return linkStat_; }
    uint64_t lastReceiveMs() const { return lastReceiveMs_; }
    void touch();
    uint16_t videoWidth() const { return videoWidth_; }
    uint16_t videoHeight() const { return videoHeight_; }
    uint16_t videoFps() const { return videoFps_; }
    // linkStat x 7 + sample (wrapping, not an average), and the video figures.
    void updateLinkStat(int32_t sample, uint16_t width, uint16_t height, uint16_t fps);
    void setVideoRtt(int ms);

    uint32_t flags() const { return flags_; }
    void setFlags(uint32_t flags) { flags_ = flags & kAllFlags; }
    bool flag(uint32_t bit) const { return (flags_ & bit) != 0; }
    // True when the bit changed.
    bool setFlag(uint32_t bit, bool on);

    bool broadcastProfile() const { return broadcastProfile_; }
    const VideoStream* videoStream() const { return videoStream_.get(); }
    const PacketLossDetector& audioLossDetector() const { return audioLossDetector_; }
    const PacketLossDetector* videoLossDetector() const { return videoLossDetector_.get(); }
    PeerReceiveStat<uint16_t>& audioReceiveStat() { return audioReceiveStat_; }
    PeerReceiveStat<uint16_t>& videoReceiveStat() { return videoReceiveStat_; }
    // The receiver of a stream, null when there is none.
    DataStreamReceiver* dataStream(uint16_t streamId);

private:
    struct StreamState {
        StreamState(CallContext& context, uint32_t uid, uint16_t streamId, const PeerDelaySource* delays)
            : receiver(context, uid, streamId), stat(&context, delays) {}
        DataStreamReceiver receiver;
        PeerReceiveStat<uint32_t> stat;
    };
    StreamState* streamFor(const rtc_packet_t& packet, uint16_t streamId, bool create);

    CallContext* context_;
    uint32_t uid_;
    const PeerDelaySource* delays_;
    PacketLossDetector audioLossDetector_;
    std::unique_ptr<VideoStream> videoStream_;
    std::unique_ptr<PacketLossDetector> videoLossDetector_;
    PacketLossDetector broadcastLossDetector_;
    PeerReceiveStat<uint16_t> audioReceiveStat_;
    PeerReceiveStat<uint16_t> videoReceiveStat_;
    // Node-based: a receiver keeps its address while the map grows.
    std::unordered_map<uint16_t, StreamState> dataStreams_;
    uint16_t delay_ = 0;
    uint8_t audioLossRate_ = 0;
    uint8_t currentVideoStreamType_ = 0;
    int32_t linkStat_ = 0;
    uint16_t videoWidth_ = 0;
    uint16_t videoHeight_ = 0;
    uint16_t videoFps_ = 0;
    uint64_t lastReceiveMs_ = 0;
    uint32_t videoStreamWord_ = 0;
    uint32_t flags_ = 0;
    bool broadcastProfile_ = false;
};

}  // namespace orvex::rtc
