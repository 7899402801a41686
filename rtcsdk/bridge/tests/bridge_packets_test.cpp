/*
 * Checks the bridge's packets against literal byte images, along with the helpers that fill them
 * from an engine record or a raw payload. A packet is set field by field, packed through `packed`,
 * compared with its image and read back; the image then goes to `expectEveryPrefixFails`, which
 * cuts it at each length. The engine's jitter record is laid down by offset with `put16` and
 * `put32`, so those offsets are part of what is tested. The statistics test at the end involves no
 * bytes, only accessors.
 */
#include "bridge_packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"

using namespace orvex::commons;
using namespace orvex::rtc;
using namespace orvex::rtc::protocol;

namespace {

std::vector<uint8_t> packed(packet& p) {
    packer out;
    p.pack(out);
    return std::vector<uint8_t>(out.data(), out.data() + out.length());
}

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12. `put32` builds on this
// by writing the low half first.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

// Every cut of a whole packet must fail the reader rather than yield fields.
template <class T>
void expectEveryPrefixFails(const std::vector<uint8_t>& bytes) {
    // Starts at 0 and stops one short of the full size, so the empty input and the packet lacking
    // just its last byte are both tried.
    for (size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        unpacker u(bytes.data(), n);
        // Skips the declared length, since `unmarshall` begins at the service word. With n below 2
        // this read already fails, and the failure has to last through `unmarshall`.
        u.pop_uint16();
        T packet;
        packet.unmarshall(u);
        EXPECT_TRUE(u.failed());
    }
    // The uncut packet is the control: it must succeed and leave nothing unread, otherwise the
    // failures above could come from a reader that rejects everything.
    unpacker whole(bytes.data(), bytes.size());
    whole.pop_uint16();
    T packet;
    packet.unmarshall(whole);
    EXPECT_FALSE(whole.failed());
    EXPECT_EQ(whole.remaining(), 0u);
}

TEST(AudioReport, PacksToFortyTwoBytesAndBack) {
    PAudioReport_v4 report;
    EXPECT_EQ(report.service, 1);
    EXPECT_EQ(report.uri, 35);
    EXPECT_EQ(report.stat.rangeStart, 0u);
    report.cid = 7;
    report.uid = 9;
    report.peerUid = 42;
    report.stat.rangeStart = 0x0001FFF0;
    report.stat.rangeLength = 0x20;
    report.stat.ageMs = 0x0102;
    report.stat.timeMs = 0x1122334455667788;
    report.rtt = 150;
    report.jitter = 3;
    report.frameLost = 4;
    report.maxLost = 0xFFFF;

    // Little-endian throughout: 6 header bytes (length 0x2A = 42, service 1, uri 35), three 4-byte
    // ids, the 16-byte stat item, then four 16-bit figures. 6 + 12 + 16 + 8 = 42.
    const std::vector<uint8_t> expected = {
        0x2A, 0x00, 0x01, 0x00, 0x23, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
        0x2A, 0x00, 0x00, 0x00, 0xF0, 0xFF, 0x01, 0x00, 0x20, 0x00, 0x02, 0x01, 0x88, 0x77,
        0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x96, 0x00, 0x03, 0x00, 0x04, 0x00, 0xFF, 0xFF,
    };
    const std::vector<uint8_t> bytes = packed(report);
    EXPECT_EQ(bytes, expected);

    unpacker u(bytes.data(), bytes.size());
    uint16_t service = 0, uri = 0;
    ASSERT_TRUE(parse_packet_header(u, service, uri));
    PAudioReport_v4 back;
    back.unmarshall(u);
    ASSERT_FALSE(u.failed());
    // Packing the copy again compares all fields at once, including the service and uri it read.
    EXPECT_EQ(packed(back), expected);

    expectEveryPrefixFails<PAudioReport_v4>(expected);
}

TEST(AudioReport, StatItemIsSixteenBytesInFieldOrder) {
    AudioStatItem item;
    item.rangeStart = 0x01020304;
    item.rangeLength = 0x0506;
    item.ageMs = 0x0708;
    item.timeMs = 0x090A0B0C0D0E0F10;
    packer p;
    pack_audio_stat_item(p, item);
    // A fresh packer keeps its first 2 bytes for the packet length, so the item occupies bytes 2
    // to 17.
    ASSERT_EQ(p.position(), 2 + 16);
    const std::vector<uint8_t> body(p.data() + 2, p.data() + 18);
    EXPECT_EQ(body, (std::vector<uint8_t>{4, 3, 2, 1, 6, 5, 8, 7, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 9}));

    // The bound is inclusive: cuts of 0 to 15 bytes must fail and the full 16 must succeed.
    for (size_t n = 0; n <= body.size(); ++n) {
        unpacker u(body.data(), n);
        AudioStatItem back;
        unpack_audio_stat_item(u, back);
        EXPECT_EQ(u.failed(), n < body.size()) << n;
        if (n == body.size()) {
            EXPECT_EQ(back.timeMs, item.timeMs);
        }
    }
}

// The expected round trip is engine delay + half the minimum rtt + relay delay, kept to 16 bits.
// With 100, 61 and 20 that is 100 + 30 + 20 = 150; with 0xFFF0 and 64 it is 0xFFF0 + 32, which
// wraps to 0x0010. The range length is the end minus the low half of the start: 0x0010 - 0xFFF0
// gives 0x20. A start of 0xFFFFFFFF means no range, so the length is 0 whatever the end says.
TEST(AudioReport, FilledFromTheEnginesJitterRecord) {
    struct Case {
        const char* name;
        uint32_t rangeStart;
        uint16_t rangeEnd;
        uint16_t engineDelay, minRtt, relayDelay;
        uint32_t jitterWord;
        uint16_t expectedRangeLength, expectedRtt, expectedJitter;
    } cases[] = {
        {"no range", 0xFFFFFFFF, 0x1234, 100, 61, 20, 5, 0, 150, 5},
        {"range wraps in 16 bits", 0x0001FFF0, 0x0010, 0, 0, 0, 7, 0x20, 0, 7},
        {"rtt wraps in 16 bits", 0, 3, 0xFFF0, 64, 0, 0x00010009, 3, 0x0010, 9},
        {"jitter is the low half", 10, 15, 1, 1, 1, 0x00010000, 5, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t record[kJitterRecordSize] = {};
        put16(record + 0, c.engineDelay);
        put16(record + 2, 11);  // frame lost
        put32(record + 4, c.jitterWord);
        put16(record + 8, 12);  // max lost
        put32(record + 12, c.rangeStart);
        // The upper half is filled with junk to show that only the low 16 bits of the range end
        // are used.
        put32(record + 16, 0xABCD0000u | c.rangeEnd);
        put16(record + 22, 250);  // age
        ASSERT_TRUE(jitter_record_reportable(record));

        PAudioReport_v4 report;
        report.cid = 7;
        report.uid = 9;
        fill_audio_report(record, 42, 1'000'000, c.minRtt, c.relayDelay, report);
        // The filler must leave the ids set by the caller alone; it writes the peer's uid but not
        // these two.
        EXPECT_EQ(report.cid, 7u);
        EXPECT_EQ(report.uid, 9u);
        EXPECT_EQ(report.peerUid, 42u);
        EXPECT_EQ(report.stat.rangeStart, c.rangeStart);
        EXPECT_EQ(report.stat.rangeLength, c.expectedRangeLength);
        EXPECT_EQ(report.stat.ageMs, 250);
        // The stamp is the time passed in less the record's age: 1,000,000 - 250 = 999,750.
        EXPECT_EQ(report.stat.timeMs, 1'000'000u - 250);
        EXPECT_EQ(report.rtt, c.expectedRtt);
        EXPECT_EQ(report.jitter, c.expectedJitter);
        EXPECT_EQ(report.frameLost, 11);
        EXPECT_EQ(report.maxLost, 12);
    }
    const uint8_t silent[kJitterRecordSize] = {};
    EXPECT_FALSE(jitter_record_reportable(silent));
}

TEST(VideoRtcp, LayoutAndRoundTrip) {
    broadcast::PVideoRtcp rtcp;
    EXPECT_EQ(rtcp.service, 3);
    EXPECT_EQ(rtcp.uri, 0);
    EXPECT_EQ(rtcp.targetUid, 0u);
    EXPECT_TRUE(rtcp.payload.empty());
    rtcp.targetUid = 0x01020304;
    rtcp.payload = "abc";
    // 6 header bytes, the 4-byte target uid, a 2-byte payload length and the 3 payload bytes make
    // 15, or 0x0F.
    const std::vector<uint8_t> expected = {0x0F, 0, 3, 0, 0, 0, 4, 3, 2, 1, 3, 0, 'a', 'b', 'c'};
    EXPECT_EQ(packed(rtcp), expected);

    std::string viaHelper;
    // The helper answers the payload length, not the packet's 15 bytes.
    EXPECT_EQ(pack_video_rtcp(0x01020304, "abc", 3, viaHelper), 3);
    EXPECT_EQ(std::vector<uint8_t>(viaHelper.begin(), viaHelper.end()), expected);

    expectEveryPrefixFails<broadcast::PVideoRtcp>(expected);

    // A payload read again replaces the old one.
    unpacker u(expected.data(), expected.size());
    u.pop_uint16();
    broadcast::PVideoRtcp back;
    // Longer than the incoming "abc", so leftovers would show if the read appended or overwrote in
    // place.
    back.payload = "previous payload";
    back.unmarshall(u);
    EXPECT_EQ(back.payload, "abc");
    EXPECT_EQ(back.targetUid, 0x01020304u);
}

TEST(VideoRtcp, PayloadBeyondThePacketLengthIsRefused) {
    const std::string big(70000, 'x');
    std::string out;
    // The packet's length field is 16 bits wide and 12 bytes go before the payload, so the largest
    // payload is 65535 - 12 = 65523.
    EXPECT_EQ(pack_video_rtcp(0, big.data(), kMaxVideoRtcpPayload, out), 65523);
    EXPECT_EQ(out.size(), 65535u);
    EXPECT_EQ(uint8_t(out[0]), 0xFF);
    EXPECT_EQ(uint8_t(out[1]), 0xFF);

    // One byte over the limit, then a length that fits the payload's own 16-bit field but not the
    // packet, then one that fits neither. Each refusal must leave the output string as it was.
    for (size_t length : {size_t(65524), size_t(65535), size_t(70000)}) {
        SCOPED_TRACE(length);
        LogCapture log;
        out = "untouched";
        EXPECT_EQ(pack_video_rtcp(0, big.data(), length, out), kRtcpPayloadTooLong);
        EXPECT_EQ(out, "untouched");
        EXPECT_TRUE(log.contains(4, "[che] video rtcp payload too long: " + std::to_string(length) + " bytes"));
    }
    // A null payload counts as empty despite the length of 10, leaving just the 12 fixed bytes.
    EXPECT_EQ(pack_video_rtcp(5, nullptr, 10, out), 0);
    EXPECT_EQ(out.size(), 12u);
}

TEST(VideoStats, ConsumerNamesReadTheRecordsFields) {
    PVideoStats stats;
    stats.localShortA = 480;
    stats.localShortB = 640;
    stats.localBitrateA = 500;
    stats.localRateA = 15;
    stats.localValueA = 30;
    RemoteVideoStatEntry entry;
    entry.uid = 42;
    // All bits set, which `linkSample` reads as the signed value -1.
    entry.valueA = 0xFFFFFFFF;
    entry.bitrate = 300;
    entry.rateA = 12;
    entry.shortA = 360;
    entry.shortB = 480;
    stats.remoteEntries.push_back(entry);
    // Reading through a copy also checks that the remote entries travel with the record.
    PVideoStats copy = stats;

    EXPECT_EQ(copy.sentBitrate(), 500u);
    EXPECT_EQ(copy.sentFrameRate(), 15u);
    EXPECT_EQ(copy.height(), 480);
    EXPECT_EQ(copy.width(), 640);
    EXPECT_EQ(copy.qp(), 30u);
    ASSERT_EQ(copy.remoteEntries.size(), 1u);
    const RemoteVideoStatEntry& e = copy.remoteEntries[0];
    EXPECT_EQ(e.receivedBitrate(), 300u);
    EXPECT_EQ(e.receivedFrameRate(), 12u);
    EXPECT_EQ(e.linkSample(), -1);
    EXPECT_EQ(e.height(), 360);
    EXPECT_EQ(e.width(), 480);
}

}  // namespace
