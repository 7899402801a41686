#pragma once
// The network observer's packets (service 99): the audio and video reports
// users send each other inside PNetOb, and the longer statistics records for
// the report service. Every field is a u32 except the u16 element counts.
// Readers go through the checked unpacker; a failed one is dropped.
#include <cstdint>
#include <vector>

#include "packet.h"

namespace orvex::rtc::netob {

constexpr uint16_t kNetObService = 99;

// The local video as the last video statistics gave it (36 bytes).
struct video_send_record {
    uint32_t bwe = 0;
    uint32_t lost = 0;
    uint32_t rtt = 0;
    uint32_t kbps = 0;
    uint32_t fps = 0;
    uint32_t send_pk = 0;  // video packets sent in the period
    uint32_t qp = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    void marshall(commons::packer& p);
    void unmarshall(commons::unpacker& u);
};

// The remote users' video taken together (36 bytes).
struct video_recv_summary {
    uint32_t lost3rd = 0;  // largest
    uint32_t lost4th = 0;  // largest
    uint32_t rtt = 0;      // largest
    uint32_t kbps = 0;     // sum
    uint32_t frames = 0;   // sum
    uint32_t packets = 0;  // sum
    uint32_t qp = 0;       // average
    uint32_t width = 0;    // of the user visited last
    uint32_t height = 0;

    void marshall(commons::packer& p);
    void unmarshall(commons::unpacker& u);
};

// One remote user's audio in p_lastmile_audio_stat (32 bytes).
struct audio_stat_peer {
    uint32_t uid = 0;
    uint32_t pk_lst = 0;
    uint32_t frame_lst = 0;
    uint32_t rtt = 0;
    uint32_t jitter = 0;
    uint32_t zero0 = 0;
    uint32_t zero1 = 0;
    uint32_t max_lst = 0;

    void marshall(commons::packer& p);
    void unmarshall(commons::unpacker& u);
};

// One remote user's video in p_lastmile_video_stat (60 bytes).
struct video_stat_peer {
    uint32_t uid = 0;
    uint32_t lost3rd = 0;
    uint32_t lost4th = 0;
    uint32_t rtt = 0;
    uint32_t kbps = 0;
    uint32_t qp = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stream_type = 0;
    uint32_t packets = 0;
    uint32_t frames = 0;
    uint32_t complete_frames = 0;
    uint32_t decoded = 0;
    uint32_t decode_failures = 0;
    uint32_t rendered = 0;

    void marshall(commons::packer& p);
    void unmarshall(commons::unpacker& u);
};

// The audio report to the other users, 70 bytes.
struct p_lastmile_ob : commons::packet {
    static constexpr uint16_t kUri = 2;
    p_lastmile_ob() : packet(kNetObService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t uid = 0;
    uint32_t seq = 0;
    uint32_t codec = 0;
    uint32_t r_pk_count = 0;
    uint32_t s_pk_count = 0;
    uint32_t net_type = 0;
    uint32_t poor_device = 0;
    uint32_t pk_lst = 0;
    uint32_t frame_lst = 0;
    uint32_t rtt = 0;
    uint32_t jitter = 0;
    uint32_t fec_frames = 0;
    uint32_t fec_interleave = 0;
    uint32_t max_lst = 0;
    uint32_t u_qos = 0;
    uint32_t d_qos = 0;
};

// The video report to the other users, 94 bytes.
struct p_lastmile_video_ob : commons::packet {
    static constexpr uint16_t kUri = 3;
    p_lastmile_video_ob() : packet(kNetObService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t uid = 0;
    uint32_t seq = 0;
    uint32_t d_qos = 0;
    uint32_t u_qos = 0;
    video_send_record send;
    video_recv_summary recv;
};

// Audio statistics for the report service, 52 + 32n bytes.
struct p_lastmile_audio_stat : commons::packet {
    static constexpr uint16_t kUri = 4;
    p_lastmile_audio_stat() : packet(kNetObService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t uid = 0;
    uint32_t seq = 0;
    uint32_t rx_loss = 0;  // weighted receive loss
    uint32_t tx_loss = 0;  // weighted transmit loss
    uint32_t codec = 0;
    uint32_t fec_frames = 0;
    uint32_t fec_interleave = 0;
    uint32_t r_pk_count = 0;
    uint32_t net_type = 0;
    uint32_t poor_device = 0;
    uint32_t cpu = 0;
    std::vector<audio_stat_peer> peers;  // ascending uid
};

// Video statistics for the report service, 60 + 60n bytes.
struct p_lastmile_video_stat : commons::packet {
    static constexpr uint16_t kUri = 5;
    p_lastmile_video_stat() : packet(kNetObService, kUri) {}
    void marshall(commons::packer& p) override;
    void unmarshall(commons::unpacker& u) override;

    uint32_t uid = 0;
    uint32_t seq = 0;
    uint32_t rx_loss = 0;
    uint32_t tx_loss = 0;
    video_send_record send;
    std::vector<video_stat_peer> peers;  // ascending uid
};

}  // namespace orvex::rtc::netob
