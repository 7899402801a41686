#pragma once
// The peer-to-peer path's packets: the ICE service (service 200) with the
// rendezvous server, direct probing between peers (service 201), and the
// media packets of service 1 that both paths share (PAudioData_p2p only on
// this one). Readers go through the checked unpacker; a failed one is dropped.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ip_address.h"
#include "packet.h"
#include "ulno_packets.h"
#include "zeb_packets.h"

namespace orvex::rtc::protocol {

constexpr uint16_t kIceService = 200;
constexpr uint16_t kPeerService = 201;

// A peer as the ICE server lists it.
struct peer_info {
    std::string peer_id;  // "peer-" and a decimal u64
    uint32_t uid = 0;

    void marshall(commons::packer& p);
    void unmarshall(commons::unpacker& u);
};

// Values stay text here; the probing reads keys 1 and 2 as decimals.
using options = std::map<uint32_t, std::string>;

// The u16 that puts a port big-endian on the little-endian wire, as the
// local addresses of p_join_ice3 carry it. Its own inverse.
constexpr uint16_t networkOrderPort(uint16_t port) { return uint16_t(port >> 8 | port << 8); }

// resource, peer id, uid: p_quit_ice (5), p_quit_ice_reply (6) and p_peer_change_addr (22).
struct IceIdentityPacket : commons::packet {
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string resource;  // application id, "-", channel name
    std::string peer_id;
    uint32_t uid = 0;

protected:
    explicit IceIdentityPacket(uint16_t uri) : packet(kIceService, uri) {}
};

struct p_quit_ice : IceIdentityPacket {
    static constexpr uint16_t kUri = 5;
    p_quit_ice() : IceIdentityPacket(kUri) {}
};

struct p_quit_ice_reply : IceIdentityPacket {
    static constexpr uint16_t kUri = 6;
    p_quit_ice_reply() : IceIdentityPacket(kUri) {}
};

struct p_peer_change_addr : IceIdentityPacket {
    static constexpr uint16_t kUri = 22;
    p_peer_change_addr() : IceIdentityPacket(kUri) {}
};

struct p_ping_ice2 : commons::packet {
    static constexpr uint16_t kUri = 12;
    p_ping_ice2() : packet(kIceService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string resource;
    std::string peer_id;
    uint32_t uid = 0;
    uint16_t seq = 0;  // per server
};

struct p_pong_ice2 : commons::packet {
    static constexpr uint16_t kUri = 13;
    p_pong_ice2() : packet(kIceService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string resource;
    std::string peer_id;
    uint32_t uid = 0;
    uint16_t seq = 0;
    std::vector<peer_info> peers;
};

struct p_join_ice3 : commons::packet {
    static constexpr uint16_t kUri = 18;
    p_join_ice3() : packet(kIceService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string app_id;
    std::string resource;
    std::string peer_id;
    uint32_t uid = 0;
    std::vector<commons::address_info_v2> addresses;  // ports through networkOrderPort
    options opts;
};

struct p_join_ice3_reply : commons::packet {
    static constexpr uint16_t kUri = 19;
    p_join_ice3_reply() : packet(kIceService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t code = 0;  // 0 joined
    std::string resource;
    std::string peer_id;
    uint32_t report = 0;  // passed on unread
    commons::address_info_v2 public_address;  // ports in host order
    std::vector<peer_info> peers;
    options opts;
};

struct p_stun_request3 : commons::packet {
    static constexpr uint16_t kUri = 20;
    p_stun_request3() : packet(kIceService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string resource;
    std::string peer_id;
    std::string target_peer_id;
    uint32_t uid = 0;
    uint32_t target_uid = 0;
    options opts;
};

struct p_start_stun3 : commons::packet {
    static constexpr uint16_t kUri = 21;
    p_start_stun3() : packet(kIceService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string resource;
    std::string peer_id;
    std::string stun_id;  // opaque
    std::string remote_peer_id;
    std::vector<commons::address_info_v2> remote_addresses;  // ports in host order
    uint32_t uid = 0;   // the receiver's own
    uint32_t remote_uid = 0;
    uint32_t rtt = 0;
    options opts;       // 1 path mode, 2 path block
};

// A probe between peers (201/16) and its answer (201/17), whose "from"
// fields name the answering peer.
struct PeerProbePacket : commons::packet {
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string resource;
    std::string from_peer_id;
    std::string to_peer_id;
    uint32_t from_uid = 0;
    uint32_t to_uid = 0;
    uint64_t time = 0;  // the pinger's SDK clock, echoed

protected:
    explicit PeerProbePacket(uint16_t uri) : packet(kPeerService, uri) {}
};

struct p_ping_peer2 : PeerProbePacket {
    static constexpr uint16_t kUri = 16;
    p_ping_peer2() : PeerProbePacket(kUri) {}
};

struct p_pong_peer2 : PeerProbePacket {
    static constexpr uint16_t kUri = 17;
    p_pong_peer2() : PeerProbePacket(kUri) {}
};

// Audio between peers: PAudioData_v2's fields with a flags byte. Shares
// uri 25 with it; only the transport tells them apart.
struct PAudioData_p2p : commons::packet {
    static constexpr uint16_t kUri = 25;
    PAudioData_p2p() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint16_t ts = 0;
    uint16_t length = 0;  // carried, not read
    uint8_t info_byte = 0;
    uint8_t flags = 0;  // bit 0: the record's flag byte
    uint32_t info_word = 0;
    std::vector<uint8_t> payload;
};

// The high video stream; flag bits 0x08, 0x10, 0x20 and 0x80 carry the
// record's info2, kind and stream type (media_packet_convert.h).
struct PVideoDataHigh : VideoFramePacket {
    static constexpr uint16_t kUri = 87;
    PVideoDataHigh() : VideoFramePacket(kUri) {}
};

struct PVideoData3 : VideoData3Packet {
    static constexpr uint16_t kUri = 103;
    PVideoData3() : VideoData3Packet(kUri) {}
};

struct PBroadcastPacket3 : commons::packet {
    static constexpr uint16_t kUri = 97;
    PBroadcastPacket3() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint16_t ts = 0;
    std::vector<uint8_t> payload;  // one packed broadcast packet
};

struct PStreamMessage : commons::packet {
    static constexpr uint16_t kUri = 119;
    PStreamMessage() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t stream_id = 0;
    uint32_t seq = 0;
    uint32_t ts = 0;
    std::vector<uint8_t> payload;
};

// 28 bytes, no payload.
struct PStreamMessageSync : commons::packet {
    static constexpr uint16_t kUri = 122;
    PStreamMessageSync() : packet(kZebService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t stream_id = 0;
    uint32_t seq = 0;
    uint32_t ts = 0;
    uint32_t sync = 0;
};

}  // namespace orvex::rtc::protocol
