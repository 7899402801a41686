// The observer's packets put each field at the offset the other users and
// the report service read it from.
#include "netob_packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace orvex::rtc::netob {
namespace {

std::vector<uint8_t> pack(commons::packet& packet) {
    commons::packer p;
    packet.pack(p);
    // The bytes are copied out because p goes away when this function returns.
    return std::vector<uint8_t>(p.data(), p.data() + p.length());
}

// Reads four bytes, lowest first, so 63 00 02 00 gives 0x20063. When four bytes do not fit it
// returns 0xFFFFFFFF, which matches none of the expected words, so a short packet fails the
// comparison instead of being read past its end.
uint32_t wordAt(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 > b.size() ? 0xFFFFFFFF : uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
}

// True only when the header parses, no read failed and the body used up the bytes exactly.
// Leftover bytes count as a failure, so a field that is packed but not read back shows up here.
template <class T>
bool readsBack(const std::vector<uint8_t>& bytes, T& out) {
    commons::unpacker u(bytes.data(), bytes.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!commons::parse_packet_header(u, service, uri)) return false;
    out.unmarshall(u);
    return !u.failed() && u.position() == bytes.size();
}

TEST(NetObPackets, FieldsSitWhereTheTablesPutThem) {
    p_lastmile_ob audio;
    audio.uid = 1;
    audio.u_qos = 62;
    audio.d_qos = 66;
    p_lastmile_video_ob video;
    video.d_qos = 14;
    video.u_qos = 18;
    video.send.bwe = 22;
    video.send.height = 54;
    video.recv.lost3rd = 58;
    video.recv.height = 90;
    p_lastmile_audio_stat audioStat;
    audioStat.cpu = 46;
    audioStat.peers.resize(1);
    audioStat.peers[0].uid = 52;
    audioStat.peers[0].max_lst = 80;
    p_lastmile_video_stat videoStat;
    videoStat.send.bwe = 22;
    videoStat.peers.resize(1);
    videoStat.peers[0].uid = 60;
    videoStat.peers[0].rendered = 116;

    struct Case {
        commons::packet* packet;
        uint32_t headerWord;  // service | uri << 16
        size_t length;
        std::vector<size_t> offsets;  // each holds its own offset
        // Offset of the two-byte peer count, or 0 for a packet without a list.
        size_t countAt;
    };
    // A list packet is a fixed part plus its peers, here one: 52 + 32 = 84 bytes and 60 + 60 =
    // 120. The count takes the last two bytes of the fixed part, at 50 and 58, so the first peer
    // starts at 52 and 60.
    for (const Case& c : {Case{&audio, 0x20063, 70, {62, 66}, 0},
                          Case{&video, 0x30063, 94, {14, 18, 22, 54, 58, 90}, 0},
                          Case{&audioStat, 0x40063, 52 + 32, {46, 52, 80}, 50},
                          Case{&videoStat, 0x50063, 60 + 60, {22, 60, 116}, 58}}) {
        const std::vector<uint8_t> bytes = pack(*c.packet);
        SCOPED_TRACE(c.headerWord);
        ASSERT_EQ(bytes.size(), c.length);
        EXPECT_EQ(wordAt(bytes, 2), c.headerWord);
        for (size_t at : c.offsets) EXPECT_EQ(wordAt(bytes, at), at);
        if (c.countAt) {
            EXPECT_EQ(bytes[c.countAt] | bytes[c.countAt + 1] << 8, 1);
        }
    }

    p_lastmile_video_stat read;
    ASSERT_TRUE(readsBack(pack(videoStat), read));
    ASSERT_EQ(read.peers.size(), 1u);
    EXPECT_EQ(read.peers[0].rendered, 116u);
    EXPECT_EQ(read.send.bwe, 22u);
}

TEST(NetObPackets, AListLongerThanItsBytesFailsTheRead) {
    p_lastmile_audio_stat stat;
    stat.peers.resize(2);
    std::vector<uint8_t> bytes = pack(stat);
    bytes[50] = 3;  // three peers announced, two there
    p_lastmile_audio_stat read;
    EXPECT_FALSE(readsBack(bytes, read));
    bytes[50] = 2;
    bytes.pop_back();
    // Two peers make 52 + 64 = 116 bytes, now cut to 115. The length at the front is lowered to
    // match, which leaves the incomplete last peer as the reason for the read to fail.
    bytes[0] = uint8_t(bytes.size());
    EXPECT_FALSE(readsBack(bytes, read));
}

}  // namespace
}  // namespace orvex::rtc::netob
