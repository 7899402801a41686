// Media packets to records and back, as both transports convert them.
#include "media_packet_convert.h"

#include <gtest/gtest.h>

#include "clock.h"
#include "packet_catalog.h"

namespace orvex::rtc {
namespace {

// The two ids differ in value, so a conversion that swapped cid and uid would fail the checks made
// on a sent packet.
constexpr uint32_t kCid = 0xC1D0C1D0;
constexpr uint32_t kUid = 0x00AB00CD;

// Reading and sending the flags are not mirror images. On receipt 0x80 gives kind 0, 0x10 gives
// kind 2 when 0x80 is clear, and neither bit gives kind 0; bit 0x08 makes info2 1, otherwise it is
// 3. A sent kind 1 sets neither bit, so it would come back as kind 0.
TEST(MediaPacketConvert, HighStreamFlagsCarryKindInfo2AndStreamType) {
    struct Received {
        uint8_t flags;
        uint8_t kind;
        uint8_t info2;
    };
    // 0x80 wins over 0x10; stream type 3 is not read back.
    for (const Received c : {Received{0x90, 0, 3}, Received{0x10, 2, 3}, Received{0x18, 2, 1},
                             Received{0x28, 0, 1}, Received{0x00, 0, 3}}) {
        protocol::PVideoDataHigh packet;
        packet.flags = c.flags;
        const video_packet_t video = toVideoRecord(packet, 5, 0);
        EXPECT_EQ(video.kind, c.kind) << int(c.flags);
        EXPECT_EQ(video.info2, c.info2) << int(c.flags);
        EXPECT_EQ(video.streamType, 0) << int(c.flags);
    }

    struct Sent {
        uint8_t streamType;
        uint8_t info2;
        uint8_t kind;
        uint8_t flags;
    };
    // The expected byte is a sum of bits: kind 0 adds 0x80, kind 2 adds 0x10, stream type 3 adds
    // 0x20 and info2 1 adds 0x08. The first row gives 0x20 + 0x10 + 0x08 = 0x38; in the fourth
    // nothing applies and the byte is 0.
    for (const Sent c : {Sent{3, 1, 2, 0x38}, Sent{3, 3, 0, 0xA0}, Sent{0, 1, 0, 0x88}, Sent{1, 3, 1, 0x00},
                         Sent{2, 1, 2, 0x18}}) {
        video_packet_t video;
        video.streamType = c.streamType;
        video.info2 = c.info2;
        video.kind = c.kind;
        // sendConverted returns what the callback returns, which is how the flags byte gets out of
        // a packet that lives only for the send.
        const uint8_t flags = sendConverted<protocol::PVideoDataHigh>(video, kCid, kUid, [](auto& p) { return p.flags; });
        EXPECT_EQ(flags, c.flags) << int(c.streamType) << "/" << int(c.info2) << "/" << int(c.kind);
    }
}

// The type byte packs two low nibbles: kind 0x1F gives F for the upper half and stream type 0x25
// gives 5 for the lower, hence 0xF5. Bit 0x02 of the flags is cleared on the way out (0xFF becomes
// 0xFD), and seq and ts keep their low 16 bits.
TEST(MediaPacketConvert, VideoData3KeepsNibblesAndNeverSendsThePacketFlag) {
    video_packet_t video;
    video.seq = 0x12345678;
    video.ts = 0x1122334455;
    video.frameWord = 0xABCDEF;
    video.kind = 0x1F;
    video.streamType = 0x25;
    video.info0 = 1;
    video.info1 = 2;
    video.info2 = 3;
    video.flags = 0xFF;
    video.info3 = 4;
    video.payload = {9, 8, 7};
    protocol::PVideoData3 sent;
    sendConverted<protocol::PVideoData3>(video, kCid, kUid, [&](protocol::PVideoData3& p) {
        p.reserved16 = 0xFFFF;  // a send does not fix what it already filled
        // The copy is taken inside the callback, while the packet still holds the payload lent to
        // it.
        sent = p;
        return 0;
    });
    EXPECT_EQ(sent.type, 0xF5);
    EXPECT_EQ(sent.flags, 0xFD);
    EXPECT_EQ(sent.cid, kCid);
    EXPECT_EQ(sent.uid, kUid);
    EXPECT_EQ(sent.seq, 0x5678);
    EXPECT_EQ(sent.ts, 0x4455);
    EXPECT_EQ(sent.reserved32, 0u);
    EXPECT_EQ(sent.payload, (std::vector<uint8_t>{9, 8, 7}));

    sent.type = 0xF5;
    const video_packet_t back = toVideoRecord(sent, 5, 1);
    EXPECT_EQ(back.kind, 0x0F);
    EXPECT_EQ(back.streamType, 0x05);
    EXPECT_EQ(back.flags, 0xFD);
    EXPECT_EQ(back.frameWord, 0xABCDEFu);
    // The weights put each info field in a decimal digit of its own: 1 + 20 + 300 + 4000 = 4321.
    // Two swapped fields would change the sum.
    EXPECT_EQ(back.info0 + back.info1 * 10 + back.info2 * 100 + back.info3 * 1000, 4321);
    EXPECT_EQ(back.localFlags, 0);
}

TEST(MediaPacketConvert, ReceivingFillsAFreshRecordAndTakesTheClockForTimeZero) {
    commons::manual_clock clock;
    commons::scoped_clock_source installed(clock);

    protocol::PAudioData_p2p audio;
    audio.uid = 7;
    audio.seq = 0xFFFF;
    audio.ts = 0xFFFE;
    audio.info_byte = 0x44;
    audio.flags = 0xF3;
    audio.info_word = 0xDEADBEEF;
    audio.payload = {1, 2, 3, 4};
    const audio_packet_t a = toAudioRecord(audio, 0, 3);
    EXPECT_EQ(a.receiveTime, clock.monotonic_ms());
    EXPECT_EQ(a.channel, 3);
    EXPECT_EQ(a.uid, 7u);
    EXPECT_EQ(a.seq, 0xFFFFu);
    EXPECT_EQ(a.ts, 0xFFFEu);
    EXPECT_EQ(a.length, 4u);
    EXPECT_EQ(a.payload, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(a.sourceFlag, 1);
    EXPECT_EQ(a.kindByte, 0x44);
    EXPECT_EQ(a.opaqueWord, 0xDEADBEEFu);
    EXPECT_EQ(a.deliveryResult, 0u);

    protocol::PStreamMessage message;
    message.seq = 0x80000001;
    message.ts = 0xFFFFFFFF;
    message.stream_id = 0xBEEF;
    message.payload = {5};
    // A receive time other than 0 is kept as given, and so is a channel of -1.
    const data_stream_packet_t m = toStreamRecord(message, 1234, -1);
    EXPECT_EQ(m.receiveTime, 1234u);
    EXPECT_EQ(m.channel, -1);
    EXPECT_EQ(m.seq, 0x80000001u);
    EXPECT_EQ(m.ts, 0xFFFFFFFFu);
    EXPECT_EQ(m.streamId, 0xBEEF);

    protocol::PStreamMessageRexferred again;
    again.stream_id = 2;
    again.seq = 40;
    again.tag = 0xA5A5A5A5;
    again.payload = {6, 6};
    const data_stream_sync_packet_t r = toRexferredRecord(again, 0, 4);
    EXPECT_EQ(r.sync, 0xA5A5A5A5u);
    EXPECT_EQ(r.streamId, 2);
    EXPECT_EQ(r.seq, 40u);
    EXPECT_EQ(r.length, 2u);
    EXPECT_EQ(r.receiveTime, clock.monotonic_ms());

    protocol::PAudioData_v2 embedded;
    embedded.uid = 9;
    embedded.seq = 11;
    embedded.ts = 12;
    embedded.payload = {1};
    audio_packet_t e;
    // The clock moves before this conversion, so a time read for the earlier records would no
    // longer match.
    clock.advance(50);
    makeAudioPacket(embedded, e, 2, 0);
    EXPECT_EQ(e.receiveTime, clock.monotonic_ms());
    EXPECT_EQ(e.uid, 9u);
    EXPECT_EQ(e.seq, 11u);
    EXPECT_EQ(e.ts, 12u);
    EXPECT_EQ(e.length, 1u);
    EXPECT_EQ(e.channel, 2);
}

// A send lends the record's payload to the packet and gives it back.
TEST(MediaPacketConvert, SendingLeavesTheCallersRecordAsItWas) {
    data_stream_packet_t message;
    message.seq = 0x01020304;
    // This value needs five bytes and the packet's ts holds four: 0x0B0C0D0E is read back, while
    // the record keeps the leading 0x0A.
    message.ts = 0x0A0B0C0D0E;
    message.streamId = 3;
    message.payload = {1, 2, 3};
    const data_stream_packet_t before = message;
    std::vector<uint8_t> bytes = sendConverted<protocol::PStreamMessage>(message, kCid, kUid, [&](auto& p) {
        EXPECT_TRUE(message.payload.empty());  // moved, not copied
        return testing::packed(p);
    });
    EXPECT_EQ(message.payload, before.payload);
    EXPECT_EQ(message.seq, before.seq);
    EXPECT_EQ(message.ts, before.ts);
    EXPECT_EQ(message.streamId, before.streamId);
    protocol::PStreamMessage read;
    ASSERT_TRUE(testing::readWhole(bytes, read));
    EXPECT_EQ(read.seq, 0x01020304u);
    EXPECT_EQ(read.ts, 0x0B0C0D0Eu);
    EXPECT_EQ(read.payload, before.payload);

    rtc_packet_t broadcast;
    broadcast.seq = 0x10001;
    broadcast.payload = {4, 5};
    // Returning p by value copies the packet with its payload before the bytes go back to the
    // record, so both can be checked. The seq 0x10001 keeps its low 16 bits, which is 1.
    const protocol::PBroadcastPacket3 sent =
        sendConverted<protocol::PBroadcastPacket3>(broadcast, kCid, kUid, [](auto& p) { return p; });
    EXPECT_EQ(sent.seq, 1);
    EXPECT_EQ(sent.payload, (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(broadcast.payload, (std::vector<uint8_t>{4, 5}));

    data_stream_sync_packet_t mark;
    mark.streamId = 5;
    mark.seq = 6;
    mark.sync = 0xFFFFFFF0;
    const protocol::PStreamMessageSync syncSent =
        sendConverted<protocol::PStreamMessageSync>(mark, kCid, kUid, [](auto& p) { return p; });
    EXPECT_EQ(syncSent.sync, 0xFFFFFFF0u);
    EXPECT_EQ(syncSent.stream_id, 5);
    EXPECT_EQ(syncSent.cid, kCid);
}

}  // namespace
}  // namespace orvex::rtc
