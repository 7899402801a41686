#pragma once
// The small packets members of a call broadcast to each other (mute and
// unmute, quit, peer state, network observer text, unsupported codecs; the
// video RTCP packet lives with the bridge), the embedded audio packet and
// the video billing record sent to the media servers. Every reader is
// checked: a body cut short fails the unpacker and is dropped.
#include <cstdint>
#include <string>
#include <vector>

#include "bridge_packets.h"
#include "packet.h"

namespace orvex::rtc::protocol {

namespace broadcast {

// A broadcast packet without a body: its service is its type, its uri 0.
template <uint16_t Service>
class PHeaderOnly : public commons::packet {
public:
    static constexpr uint16_t kService = Service;
    static constexpr uint16_t kUri = 0;
    PHeaderOnly() : packet(kService, kUri) {}
};

using PMuteAudio = PHeaderOnly<1>;
using PMuteVideo = PHeaderOnly<4>;
using PQuit = PHeaderOnly<5>;
using PUnmuteAudio = PHeaderOnly<6>;
using PUnmuteVideo = PHeaderOnly<7>;

class PNetOb : public commons::packet {
public:
    static constexpr uint16_t kService = 8;
    static constexpr uint16_t kUri = 0;
    PNetOb() : packet(kService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    std::string text;
};

// A list of single-byte codec codes the sender cannot decode.
template <uint16_t Service>
class PUnsupportedCodec : public commons::packet {
public:
    static constexpr uint16_t kService = Service;
    static constexpr uint16_t kUri = 0;
    PUnsupportedCodec() : packet(kService, kUri) {}
    void marshall(commons::packer& p) override {
        packet::marshall(p);
        p.push_bytes(codecs);
    }
    void unmarshall(commons::unpacker& u) override {
        packet::unmarshall(u);
        codecs = u.pop_bytes();
    }

    std::vector<uint8_t> codecs;
};

using PUnsupportedAudioCodec = PUnsupportedCodec<10>;
using PUnsupportedVideoCodec = PUnsupportedCodec<11>;

// Audio codes understood in PUnsupportedAudioCodec, and the video one.
constexpr uint8_t kCodecOpus = 120;
constexpr uint8_t kCodecTiru = 85;
constexpr uint8_t kCodecHelp = 84;
constexpr uint8_t kVideoCodecFallback = 100;

class PPeerState : public commons::packet {
public:
    static constexpr uint16_t kService = 0;
    static constexpr uint16_t kUri = 2;
    // State bits.
    static constexpr uint32_t kAudioMuted = 0x1;
    static constexpr uint32_t kVideoMuted = 0x2;
    static constexpr uint32_t kVideoEnabled = 0x10;
    static constexpr uint32_t kCodecFallback = 0x20;

    PPeerState() : packet(kService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t state = 0;
    uint8_t networkType = 0;
    uint8_t reserved = 0;
};

}  // namespace broadcast

// Audio through the media servers, as its own packet or embedded.
class PAudioData_v2 : public commons::packet {
public:
    static constexpr uint16_t kService = 1;
    static constexpr uint16_t kUri = 25;
    PAudioData_v2() : packet(kService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint16_t ts = 0;
    uint16_t length = 0;  // payload bytes + 7
    uint8_t codec = 0;
    uint32_t audioWord = 0;
    std::vector<uint8_t> payload;  // a u16 count and the bytes
};

// One remote user's video as the billing record lists it: 14 bytes.
struct VideoUserRecord {
    uint32_t uid = 0;
    uint32_t state = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frameRate = 0;

    void marshall(commons::packer& p) const;
    void unmarshall(commons::unpacker& u);
};

class PVideoBilling_v2 : public commons::packet {
public:
    static constexpr uint16_t kService = 1;
    static constexpr uint16_t kUri = 100;
    PVideoBilling_v2() : packet(kService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t videoProfile = 0;
    uint32_t muteBits = 0;  // 1 video muted here, 2 peers' video muted here
    std::vector<VideoUserRecord> users;
};

}  // namespace orvex::rtc::protocol
