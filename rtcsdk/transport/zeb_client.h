#pragma once
// One media-server session: the socket to one relay, its login, keep-alive
// and link state, the sends of the call's media, and the receive handlers
// that turn the relay's packets into the call session's records. The
// channel controller makes one per channel; everything runs on the engine
// thread.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data_stream_records.h"
#include "ip_address.h"
#include "media_packets.h"
#include "packet.h"
#include "sigslot.h"
#include "udp_server.h"
#include "zeb_qos.h"

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {

class CallContext;

namespace protocol {
struct PLoginZebRes_v2;
struct PPong1_v3;
struct PAudioRexferRes_v2;
struct RexferRequest;
struct VideoData3Packet;
struct VideoFramePacket;
struct PVideoData;
struct PVideoSwitchStreamReq;
struct PStreamMessage;
struct PStreamMessageRexferred;
struct PStreamMessageSync;
struct PStreamMessageNak;
struct PBroadcastPacket;
struct PBroadcastPacket3;
struct PTestCommand;
class PAudioData_v2;
}  // namespace protocol

class ZebClient : public sigslot::has_slots<> {
public:
    // Results of the operations besides the socket's send result.
    static constexpr int kInvalidTicket = -2;
    static constexpr int kNotJoined = -3;
    static constexpr int kAlreadyJoinedOrNoStream = -5;
    static constexpr int kNoAttemptsLeft = -11;
    static constexpr int kStreamRequestTooSoon = -12;
    static constexpr int kCannotBind = -13;
    static constexpr int kNotConnectable = -20;

    // Event codes.
    static constexpr int kLinkUp = 0;
    static constexpr int kNoAnswer = 106;
    static constexpr int kRefused = 107;
    static constexpr int kQuitByLeave = 11;

    static constexpr uint64_t kLoginRetryMs = 200;
    static constexpr int kLoginRequests = 3;
    static constexpr uint64_t kKeepAliveMs = 600;
    static constexpr int32_t kLinkLostMs = 4000;
    static constexpr uint64_t kPingPeriodMs = 2000;
    static constexpr int32_t kQuietPingMs = 1000;
    static constexpr uint64_t kStreamSyncPeriodMs = 2000;
    static constexpr uint64_t kStreamRequestPeriodMs = 2000;
    static constexpr int kSocketBufferBytes = 1048576;
    static constexpr int kSocketBufferFallbackBytes = 524288;
    static constexpr uint32_t kLoginProto = 4;

    // streamFlags bits.
    static constexpr uint32_t kStreamAudio = 1;
    static constexpr uint32_t kStreamLowVideo = 2;
    static constexpr uint32_t kStreamHighVideo = 4;
    static constexpr uint32_t kStreamVideo = kStreamLowVideo | kStreamHighVideo;

    ZebClient(CallContext* context, int channelId);
    ~ZebClient() override;
    ZebClient(const ZebClient&) = delete;
    ZebClient& operator=(const ZebClient&) = delete;

    int join(const commons::ip::sockaddr_t& server, const std::string& ticket, int attempts);
    int login(int attempts);
    int quit(int reason);
    bool hasStreams() const { return (streamFlags & (kStreamAudio | kStreamVideo)) != 0; }

    // The sends lend the record's payload to the packet and take it back.
    int sendAudioPacket(audio_packet_t& packet);
    int sendVideoPacket(video_packet_t& packet);
    int sendBroadcastPacket(std::vector<uint8_t>& payload);
    int sendBroadcastPacket3(rtc_packet_t& packet);
    int sendStreamMessage(data_stream_packet_t& packet);
    int sendStreamMessageSync(data_stream_sync_packet_t& packet);
    int sendUserReport(commons::packet& report);
    // Packed bytes, sent unchanged.
    int sendPacket(const std::string& packed);
    // The first `count` numbers of `sequences`; no joined check.
    int requestVideoRexfer(uint32_t uid, int count, const std::vector<uint16_t>& sequences);
    int requestVideoStream(uint32_t uid, int streamType);

    // The socket's handler for every datagram that passed its checks.
    void onDatagram(const commons::ip::sockaddr_t& from, commons::unpacker& reader, uint16_t service, uint16_t uri);

    // "+A-V", "+A+VLH" ...
    std::string streamText() const;

    CallContext* context;
    commons::event_dispatcher dispatcher;
    std::unique_ptr<commons::udp_server> socket;
    std::unique_ptr<ZebQos> qos;
    commons::ip::sockaddr_t server;
    std::string ticket;
    int loginAttemptsLeft = 0;
    std::unique_ptr<commons::timer> keepAliveTimer;
    std::unique_ptr<commons::timer> loginRetryTimer;
    uint16_t pingSeq = 0;
    uint16_t lastAudioSeq = 65535;
    uint64_t lastPing1Time = 0;
    uint64_t lastReceiveTime = 0;
    uint64_t lastStreamRequestTime = 0;
    uint64_t lastStreamSyncTime = 0;
    uint32_t streamFlags = kStreamAudio;
    int channelId;
    uint32_t loginCount = 0;
    uint64_t loginStartTime = 0;
    bool joined = false;
    bool pingOutstanding = false;
    // Set while the owner goes with the call manager: quitting tells it nothing.
    bool silent = false;
    int loginRetryCountdown = 0;

private:
    int sendLogin();
    void onLoginSucceeded();
    void setLinkState(int code, int detail);
    int sendPing1(uint64_t now);
    int sendPing2(uint64_t echo);
    void syncStreamType();
    int requestAudioRexfer(uint32_t uid, const std::set<uint16_t>& sequences);
    void onKeepAliveTimer();
    void onLoginRetryTimer();
    void onStopTransports();
    void onPreviewChanged(bool started);
    void onVideoStreamRequested(uint32_t uid, int streamType) { requestVideoStream(uid, streamType); }
    int send(commons::packet& packet);
    // Sends and adds the datagram's bytes to the call's broadcast counter.
    int sendCountedBroadcast(commons::packet& packet);
    // The checks every parsed packet passes before it has any effect: the
    // login and the test command count only from the server's address.
    bool accept(const commons::ip::sockaddr_t& from, uint16_t uri);
    bool isServer(const commons::ip::sockaddr_t& from) const;
    void registerHandlers();

    void onLoginRes(const protocol::PLoginZebRes_v2& reply);
    void onPong1(const protocol::PPong1_v3& pong);
    void onAudioData(protocol::PAudioData_v2& packet);
    void onAudioRexferRes(protocol::PAudioRexferRes_v2& packet);
    void deliverAudio(audio_packet_t& record);
    void onAudioRexferReq(const protocol::RexferRequest& request);
    void onVideoRexferReq(const protocol::RexferRequest& request);
    void onVideoData3(protocol::VideoData3Packet& packet, bool retransmitted);
    void onLayeredVideoData(protocol::VideoFramePacket& packet, uint8_t streamType);
    void deliverVideo(video_packet_t& record);
    void onVideoData(protocol::PVideoData& packet);
    void onVideoSwitchStreamReq(const protocol::PVideoSwitchStreamReq& request);
    void onStreamMessage(protocol::PStreamMessage& packet);
    void onStreamMessageRexferred(protocol::PStreamMessageRexferred& packet);
    void onStreamMessageSync(const protocol::PStreamMessageSync& packet);
    void onStreamMessageNak(const protocol::PStreamMessageNak& nak);
    void onBroadcastPacket(protocol::PBroadcastPacket& packet);
    void onBroadcastPacket3(protocol::PBroadcastPacket3& packet);
    void onTestCommand(const protocol::PTestCommand& command);
    void addBroadcastRx();
};

}  // namespace orvex::rtc
