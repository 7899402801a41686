#pragma once
// The network observer of a call. It watches the media-server links, the
// local and remote statistics and the other users' observer reports, and
// from them
//   - picks the audio profile (codec, frames per packet, interleave, minimum
//     jitter) from three rule tables, built in or taken from "rtc.netob";
//   - asks for a second media-server channel while the only link is poor and
//     closes the others again once one link is good;
//   - grades the local and remote users' network quality for the application;
//   - every 2000 ms sends its audio and video reports to the other users and
//     its statistics to the report service.
// Its filters stand in the send chains (priority 1) and the receive chains
// (priority 4) and pass everything.
//
// Lives on the engine thread with its call context; no locks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packet_filters.h"
#include "sigslot.h"

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {
class CallContext;
class CallReporter;
struct EndpointQualityData;
struct PVideoStats;
struct simple_receive_stat_data;
namespace protocol {
class PAudioReport_v4;
struct PSpeakerReport;
struct CmdJoinChannel;
}  // namespace protocol
namespace signal {
struct ZebQosData;
}
}  // namespace orvex::rtc

namespace orvex::rtc::netob {

struct p_lastmile_ob;

class INetObserver : public AudioPacketFilter, public VideoPacketFilter {
public:
    // Destroys the observer; its owner never deletes it otherwise.
    virtual void release() = 0;
    // A peer's network type from its peer state.
    virtual void onPeerNetworkType(uint32_t uid, int networkType) = 0;
    // The payload of a peer's PNetOb: one observer packet.
    virtual void onNetObText(uint32_t uid, const std::string& text) = 0;
    // Hands the local and remote network-quality grades to the application.
    virtual void reportNetworkQuality() = 0;

protected:
    ~INetObserver() override = default;
};

// One row of a rule table. The loss bounds are an exclusive minimum and an
// inclusive maximum, in percent.
struct TacticsRule {
    std::string verdon = "default";
    std::string version = "default";
    std::string local_net_type = "NULL";
    std::string peer_net_type = "NULL";
    std::string codec = "VELT";
    std::string ext;
    uint32_t lost_3rd_min = 0;
    uint32_t lost_3rd_max = 0;
    uint32_t frame_count = 1;
    uint32_t frame_interleave = 0;
    uint32_t silence_duration = 5;  // s a chosen rule is held against peer reports
    int32_t min_jitter = 0;
};

// "WIFI", "2G", "3G", "4G"; "NULL" for anything else (LAN too).
const char* netTypeName(int type);
// 120, 83, 85, 82 for "OPUS", "SILK", "TIRU", "VELT"; 0 otherwise.
uint32_t codecPayloadType(const std::string& codec);
// 1..10 -> 1 .. 51..100 -> 5, anything above 100 -> 0 (no data).
int qualityGrade(uint32_t loss);

// A media-server link's last 16 loss and round-trip samples.
class MediaLinkQos {
public:
    static constexpr size_t kWindow = 16;
    static constexpr uint64_t kStaleMs = 20000;
    static constexpr uint64_t kResetMs = 320000;

    virtual ~MediaLinkQos() = default;
    // Losses above 100 are not samples; a window quiet for kResetMs starts over.
    void addSample(uint32_t tx, uint32_t rx, uint32_t rtt);
    // 0 until the window is full; then (8 x newest + the 8 before it) / 16.
    uint32_t weightedTx() const { return weighted(tx); }
    uint32_t weightedRx() const { return weighted(rx); }
    uint32_t weightedRtt() const { return weighted(rtt); }
    bool isStale() const;
    bool rxMostlyBelow(uint32_t threshold) const;
    bool rxHigh(uint32_t threshold) const { return high(rx, threshold, 4); }
    bool txHigh(uint32_t threshold) const { return high(tx, threshold, 5); }
    size_t size() const { return times.size(); }

    std::vector<uint32_t> tx;
    std::vector<uint32_t> rx;
    std::vector<uint32_t> rtt;
    std::vector<uint64_t> times;

private:
    static uint32_t weighted(const std::vector<uint32_t>& values);
    static bool high(const std::vector<uint32_t>& values, uint32_t threshold, int needed);
};

// One remote user's audio figures.
struct PeerAudioEntry {
    uint32_t pkLst = 0;
    uint32_t frameLst = 0;
    uint32_t jitter = 0;
    uint32_t rtt = 0;
    uint32_t maxLst = 0;
    uint32_t dQos = 0;  // from the user's own last report
    uint32_t uQos = 0;
};

struct VideoFrameEntry {
    uint32_t packetCount = 0;
    uint64_t firstSeenMs = 0;
    uint64_t indices = 0;  // bit i: packet index i arrived
    bool complete = false;
};

// One remote user's video figures of the period.
struct PeerVideoEntry {
    uint32_t lost3rd = 0;
    uint32_t lost4th = 0;
    uint32_t kbps = 0;
    uint32_t fps = 0;
    uint32_t packetsPerSecond = 0;
    uint32_t rtt = 0;
    uint32_t qp = 0;
    uint32_t height = 0;
    uint32_t width = 0;
    uint32_t decoded = 0;
    uint32_t decodeFailures = 0;
    uint32_t rendered = 0;
    uint8_t streamType = 0;
    uint32_t bytes = 0;
    uint32_t highestFrame = 0;
    uint32_t firstFrame = 0;
    uint32_t highestSeq = 0;
    uint32_t firstSeq = 0;
    std::map<uint32_t, VideoFrameEntry> frames;
};

// The observer itself; its state is open for the tests that watch it.
class NetObserver final : public INetObserver, public sigslot::has_slots<> {
public:
    static constexpr uint64_t kTickMs = 2000;
    static constexpr uint64_t kFrameKeepMs = 12000;
    // More remote users than this and the audio tables choose nothing.
    static constexpr uint32_t kMaxAudioTacticsPeers = 5;
    // This many remote users or more and no reports are sent.
    static constexpr uint32_t kMaxReportPeers = 5;

    explicit NetObserver(CallContext& context);

    void release() override { delete this; }
    int onAudioPacket(audio_packet_t& packet) override;
    int onVideoPacket(video_packet_t& packet) override;
    // Peer states say nothing the observer uses.
    void onPeerNetworkType(uint32_t, int) override {}
    void onNetObText(uint32_t uid, const std::string& text) override;
    void reportNetworkQuality() override;

    // Tactics.
    void loadDefaultRules();
    void loadConfig();
    bool matchRule(uint32_t loss, TacticsRule& query);
    bool chooseRule(uint32_t loss, TacticsRule& query);
    void onPeerAudioReport(const p_lastmile_ob& report);
    void onWebUserJoined(uint32_t uid);
    void onEndpointQuality(const EndpointQualityData& quality);
    void onJoinChannel(const protocol::CmdJoinChannel& command);
    void onTimer();

    // Links and dual link.
    void onZebQos(int link, const signal::ZebQosData& record);
    uint32_t weightedRxLoss() const;
    uint32_t weightedTxLoss() const;
    int peerRxLoss(uint32_t uid) const;
    void checkDualLink(int link);
    bool shouldCloseDualLink(int link) const;
    bool shouldOpenDualLink() const;
    void openDualLink();
    void closeOtherLinks(int keptLink);

    // Statistics intake and the period's reports.
    void onAudioReceiveStat(uint32_t uid, const simple_receive_stat_data& stat);
    void onVideoReceiveStat(uint32_t uid, const simple_receive_stat_data& stat);
    void onAudioReport(const protocol::PAudioReport_v4& report);
    void onVideoStats(const PVideoStats& stats);
    void onSpeakerReport(int, const protocol::PSpeakerReport&) {}
    void onPeerOffline(uint32_t uid, int reason);
    void sendAudioReport();
    void sendVideoReport();

    CallContext& context;
    std::map<int, std::unique_ptr<MediaLinkQos>> links;
    std::unique_ptr<commons::timer> timer;
    std::vector<TacticsRule> audioRules;
    std::vector<TacticsRule> videoRules;
    std::vector<TacticsRule> poorDeviceRules;
    TacticsRule currentRule;
    // The latest local audio figures, whichever user they came from.
    uint32_t pkLst = 0, frameLst = 0, jitter = 0, audioRtt = 0, maxLst = 0;
    // The latest local video statistics.
    uint32_t bwe = 0, videoLost = 0, videoKbps = 0, videoFps = 0, videoRtt = 0, qp = 0, fec = 0, height = 0,
             width = 0;
    // The video send window of the period.
    uint32_t videoBytesSent = 0, lastSentFrame = 0, lastSentSeq = 0, previousSentFrame = 0, previousSentSeq = 0;
    std::map<uint32_t, PeerAudioEntry> peerAudio;
    std::map<uint32_t, PeerVideoEntry> peerVideo;
    std::string tacticsVersion = "2000-0101";
    uint32_t cpu = 0;
    uint64_t nextChooseTime = 0;
    uint32_t sentAudioCount = 0, recvAudioCount = 0;
    int channelProfile = 0;
    uint32_t goodDualLink = 20, badDualLink = 40;
    uint32_t audioReportSeq = 0, videoReportSeq = 0;
    uint64_t lastAudioRecvTime = 0, lastVideoRecvTime = 0;
    bool dualLinkOpen = false;
    bool allowDualLink = false;
    bool sendVideoMode = false;
    bool recvVideoMode = false;
    bool webUserJoined = false;
    bool poorDeviceLocal = false;
    bool poorDevicePeer = false;

private:
    ~NetObserver() override;
    void onPeerVideoPacket(const video_packet_t& packet);
    uint32_t remoteUserCount() const;
    // Null while the call manager is being made or reporting is off.
    CallReporter* reporter() const;
    void reportText(std::string text) const;
    int applyAudioSettings(const char* codec, int frames, int interleave, int minJitter) const;
    // (peerRxLoss(own uid) + weightedTxLoss) mod 30 + 1 in signed 32 bits, at most 3.
    int reportCopies() const;
    void sendCopies(const std::string& packed, int copies) const;
    void endTick();
};

// Null when memory is exhausted.
INetObserver* createNetObserver(CallContext& context);

}  // namespace orvex::rtc::netob
