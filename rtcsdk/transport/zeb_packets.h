#pragma once
// The media-server protocol (service 1 over UDP): the packets of the link
// that no other layer owns, the last-mile echo pair, the data-stream NAK and
// the listener reports, with the codecs of the records they carry. The
// speaker and presenter reports keep the records the call context's signals
// carry (transport_records.h) and get their wire codecs here.
//
// Every reader goes through the checked unpacker: a body that ends early, a
// count beyond the bytes left or a length word over the data fails the
// unpacker, and the caller drops the packet.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ip_address.h"
#include "listed_packet.h"
#include "packet.h"
#include "transport_records.h"
#include "ulno_packets.h"

namespace orvex::commons {

// 17 bytes: first, five values, the byte, second, third.
template <>
struct codec<rtc::protocol::PresenterRecord> {
    static constexpr size_t min_size = 17;
    static void push(packer& p, const rtc::protocol::PresenterRecord& r);
    static void pop(unpacker& u, rtc::protocol::PresenterRecord& r);
};

template <>
struct codec<rtc::protocol::link_stat_t> {
    static constexpr size_t min_size = 37;
    static void push(packer& p, const rtc::protocol::link_stat_t& s);
    static void pop(unpacker& u, rtc::protocol::link_stat_t& s);
};

}  // namespace orvex::commons

namespace orvex::rtc::protocol {

constexpr uint16_t kZebService = 1;

// Speaker report (uri 21) and presenter report (uri 102), header included,
// without the length word: what a packet's marshall and unmarshall do.
void marshall_speaker_report(commons::packer& p, const PSpeakerReport& report);
void unmarshall_speaker_report(commons::unpacker& u, PSpeakerReport& report);
void marshall_presenter_report(commons::packer& p, const PPresenterReport& report);
void unmarshall_presenter_report(commons::unpacker& u, PPresenterReport& report);

struct PQuitZeb : commons::listed_packet<PQuitZeb> {
    static constexpr uint16_t kUri = 3;
    PQuitZeb() : listed_packet(kZebService, kUri) {}
    template <class F>
    void fields(F&& f) {
        f(cid, uid);
    }

    uint32_t cid = 0;
    uint32_t uid = 0;
};

struct PLoginZeb_v5 : commons::packet {
    static constexpr uint16_t kUri = 68;
    PLoginZeb_v5() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t proto = 0;  // the client sends 4
    uint64_t ts = 0;     // wall clock, ms since 1970
    std::map<uint32_t, std::string> properties;
    std::string ticket;  // from the lookup reply, may be empty
};

struct PLoginZebRes_v2 : commons::listed_packet<PLoginZebRes_v2> {
    static constexpr uint16_t kUri = 69;
    PLoginZebRes_v2() : listed_packet(kZebService, kUri) {}
    template <class F>
    void fields(F&& f) {
        f(res, value1, value2, server_ts);
    }

    uint32_t res = 0;  // 0 accepted
    uint32_t value1 = 0;  // carried, never read
    uint32_t value2 = 0;  // carried, never read
    uint64_t server_ts = 0;
};

struct PPing1_v3 : commons::listed_packet<PPing1_v3> {
    static constexpr uint16_t kUri = 38;
    PPing1_v3() : listed_packet(kZebService, kUri) {}
    template <class F>
    void fields(F&& f) {
        f(cid, uid, seq, tx, send_time);
    }

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint32_t tx = 0;          // audio packets sent since the last reset
    uint64_t send_time = 0;   // SDK clock
};

struct PPong1_v3 : commons::packet {
    static constexpr uint16_t kUri = 39;
    PPong1_v3() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint32_t client_tx = 0;
    uint32_t server_rx = 0;
    uint32_t server_tx = 0;
    uint64_t send_time = 0;    // the ping's, echoed
    uint64_t server_time = 0;  // echoed back in the next PPing2_v2
    std::map<uint32_t, uint16_t> delays;  // uid to delay in ms
};

struct PPing2_v2 : commons::listed_packet<PPing2_v2> {
    static constexpr uint16_t kUri = 20;
    PPing2_v2() : listed_packet(kZebService, kUri) {}
    template <class F>
    void fields(F&& f) {
        f(cid, uid, seq, echo);
    }

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint64_t echo = 0;  // the pong's server time
};

// A retransmission request for audio (uri 26) or video (uri 104).
struct RexferRequest : commons::packet {
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t source_uid = 0;  // whose packets are wanted
    std::set<uint16_t> seqs;

protected:
    explicit RexferRequest(uint16_t uri) : packet(kZebService, uri) {}
};

struct PAudioRexferReq_v2 : RexferRequest {
    static constexpr uint16_t kUri = 26;
    PAudioRexferReq_v2() : RexferRequest(kUri) {}
};

struct PVideoRexferReq_v3 : RexferRequest {
    static constexpr uint16_t kUri = 104;
    PVideoRexferReq_v3() : RexferRequest(kUri) {}
};

// One retransmitted audio packet, laid out as PAudioData_v2.
struct PAudioRexferRes_v2 : commons::packet {
    static constexpr uint16_t kUri = 27;
    PAudioRexferRes_v2() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint16_t ts = 0;
    uint16_t size = 0;  // payload length + 7
    uint8_t info_byte = 0;
    uint32_t info_word = 0;
    std::vector<uint8_t> payload;
};

// The body of PVideoData3 (uri 103) and PVideoRexferRes_v3 (uri 105), so
// either may be read as the other.
struct VideoData3Packet : commons::packet {
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint16_t ts = 0;
    uint32_t frame = 0;
    uint8_t info0 = 0;
    uint8_t info1 = 0;
    uint8_t type = 0;  // kind in the high nibble, stream type in the low one
    uint8_t info2 = 0;
    uint8_t flags = 0;
    uint8_t info3 = 0;
    uint16_t reserved16 = 0;  // sent 0
    uint32_t reserved32 = 0;  // sent 0
    std::vector<uint8_t> payload;

protected:
    explicit VideoData3Packet(uint16_t uri) : packet(kZebService, uri) {}
};

struct PVideoRexferRes_v3 : VideoData3Packet {
    static constexpr uint16_t kUri = 105;
    PVideoRexferRes_v3() : VideoData3Packet(kUri) {}
};

struct PVideoData : commons::packet {
    static constexpr uint16_t kUri = 63;
    PVideoData() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint16_t ts = 0;
    std::vector<uint8_t> payload;
};

// Video of one stream with the frame word and flags after the payload: the
// high (uri 87), low (91) and medium (101) streams.
struct VideoFramePacket : commons::packet {
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint16_t ts = 0;
    std::vector<uint8_t> payload;
    uint32_t frame = 0;
    uint8_t flags = 0;

protected:
    explicit VideoFramePacket(uint16_t uri) : packet(kZebService, uri) {}
};

struct PVideoDataLow : VideoFramePacket {
    static constexpr uint16_t kUri = 91;
    PVideoDataLow() : VideoFramePacket(kUri) {}
};

struct PVideoDataMedium : VideoFramePacket {
    static constexpr uint16_t kUri = 101;
    PVideoDataMedium() : VideoFramePacket(kUri) {}
};

struct PVideoBitrateReq : commons::listed_packet<PVideoBitrateReq> {
    static constexpr uint16_t kUri = 82;
    PVideoBitrateReq() : listed_packet(kZebService, kUri) {}
    template <class F>
    void fields(F&& f) {
        f(cid, uid, peer_uid, stream_type);
    }

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t peer_uid = 0;
    uint32_t stream_type = 0;  // 0 high, 1 low, 2 medium
};

// Four u32 the client accepts and ignores: uri 83 and uri 95.
struct FourWordPacket : commons::listed_packet<FourWordPacket> {
    template <class F>
    void fields(F&& f) {
        f(cid, uid, value0, value1);
    }

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t value0 = 0;
    uint32_t value1 = 0;

protected:
    explicit FourWordPacket(uint16_t uri) : listed_packet(kZebService, uri) {}
};

struct PVideoBitrateRes : FourWordPacket {
    static constexpr uint16_t kUri = 83;
    PVideoBitrateRes() : FourWordPacket(kUri) {}
};

struct PStreamSubscriptionRes : FourWordPacket {
    static constexpr uint16_t kUri = 95;
    PStreamSubscriptionRes() : FourWordPacket(kUri) {}
};

struct PStreamSubscriptionReq : commons::listed_packet<PStreamSubscriptionReq> {
    static constexpr uint16_t kUri = 94;
    PStreamSubscriptionReq() : listed_packet(kZebService, kUri) {}
    template <class F>
    void fields(F&& f) {
        f(cid, uid, reserved, flags);
    }

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t reserved = 0;  // sent 0
    uint32_t flags = 0;     // 1 audio, 2 low video, 4 high video
};

// Shares uri 100 with the broadcast PVideoBilling_v2; the media-server
// client reads uri 100 as this one.
struct PVideoSwitchStreamReq : commons::listed_packet<PVideoSwitchStreamReq> {
    static constexpr uint16_t kUri = 100;
    PVideoSwitchStreamReq() : listed_packet(kZebService, kUri) {}
    template <class F>
    void fields(F&& f) {
        f(cid, from_uid, to_uid, stream_type);
    }

    uint32_t cid = 0;
    uint32_t from_uid = 0;
    uint32_t to_uid = 0;
    uint32_t stream_type = 0;
};

struct PTestCommand : commons::listed_packet<PTestCommand> {
    static constexpr uint16_t kUri = 29;
    PTestCommand() : listed_packet(kZebService, kUri) {}
    template <class F>
    void fields(F&& f) {
        f(cid, uid, command);
    }

    uint32_t cid = 0;
    uint32_t uid = 0;
    std::string command;  // a JSON object of parameters
};

// A packed broadcast packet relayed through the server.
struct PBroadcastPacket : commons::packet {
    static constexpr uint16_t kUri = 31;
    PBroadcastPacket() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;  // 0: ignored on receipt
    std::vector<uint8_t> payload;
};

// A packed report packet wrapped for the server.
struct PUserReport : commons::packet {
    static constexpr uint16_t kUri = 34;
    PUserReport() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    // Packs the report into a default-sized packer and takes its bytes; false
    // (and an empty payload) when it does not pack.
    bool wrap(commons::packet& report);

    uint32_t cid = 0;
    uint32_t uid = 0;
    std::vector<uint8_t> payload;
};

struct PStreamMessageRexferred : commons::packet {
    static constexpr uint16_t kUri = 121;
    PStreamMessageRexferred() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t stream_id = 0;
    uint32_t seq = 0;
    uint32_t ts = 0;
    std::vector<uint8_t> payload;
    uint32_t tag = 0;  // the request time of the NAK that asked for it
};

// The last-mile echo request and its answer, 10 bytes each.
struct EchoPacket : commons::listed_packet<EchoPacket> {
    template <class F>
    void fields(F&& f) {
        f(seq, ts);
    }

    uint16_t seq = 0;
    uint16_t ts = 0;  // low 16 bits of the pinger's SDK clock

protected:
    explicit EchoPacket(uint16_t uri) : listed_packet(kZebService, uri) {}
};

struct PPingET : EchoPacket {
    static constexpr uint16_t kUri = 64;
    PPingET() : EchoPacket(kUri) {}
};

struct PPongET : EchoPacket {
    static constexpr uint16_t kUri = 65;
    PPongET() : EchoPacket(kUri) {}
};

// Missing data-stream messages of one stream, 26 + 4n bytes.
struct PStreamMessageNak : commons::packet {
    static constexpr uint16_t kUri = 120;
    PStreamMessageNak() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;       // the requesting user
    uint32_t peer_uid = 0;  // the stream's sender
    uint16_t stream_id = 0;
    std::vector<uint32_t> seqs;
    uint32_t request_time = 0;  // low 32 bits of the SDK clock
};

// How this client receives one remote user, for each media server: audio
// (uri 22) or video (uri 70). 20 + 6n + the link statistics.
struct ListenerReport : commons::packet {
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t peer_uid = 0;
    std::vector<ipv4_port_info> servers;  // see reportServerItem
    link_stat_t stat;

protected:
    explicit ListenerReport(uint16_t uri) : packet(kZebService, uri) {}
};

struct PListenerAudioReport_v2 : ListenerReport {
    static constexpr uint16_t kUri = 22;
    PListenerAudioReport_v2() : ListenerReport(kUri) {}
};

struct PListenerVideoReport : ListenerReport {
    static constexpr uint16_t kUri = 70;
    PListenerVideoReport() : ListenerReport(kUri) {}
};

// A listener report's item for a channel's server: the four bytes after
// family and port of the socket address, and the port in network order
// (servers read it big-endian). A family other than IPv4 or IPv6 gives zeros.
ipv4_port_info reportServerItem(const commons::ip::sockaddr_t& server);

struct PVideoDownlinkStat : commons::listed_packet<PVideoDownlinkStat> {
    static constexpr uint16_t kUri = 86;
    PVideoDownlinkStat() : listed_packet(kZebService, kUri) {}
    template <class F>
    void fields(F&& f) {
        f(cid, uid, peer_uid, flag, link_stat, reserved);
    }

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t peer_uid = 0;
    uint8_t flag = 0;
    uint32_t link_stat = 0;
    uint64_t reserved = 0;  // always 0
};

}  // namespace orvex::rtc::protocol
