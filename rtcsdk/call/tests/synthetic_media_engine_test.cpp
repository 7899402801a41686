// The synthetic media engine's records: what it sends reads back as the same
// frame and capture time, video frames split into records of at most 1000
// bytes, and payloads that are not its own are refused.
#include "synthetic_media_engine.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace orvex::rtc;

namespace {

using Engine = SyntheticMediaEngine;

TEST(SyntheticMediaEngine, AudioRecordReadsBackItsFrameAndCaptureTime) {
    audio_packet_t packet = Engine::makeAudioRecord(0x01020304, 0xBEEF, 777, 0x1122334455667788ull);
    EXPECT_EQ(packet.sourceFlag, 1);
    EXPECT_EQ(packet.seq, 0xBEEFu);
    EXPECT_EQ(packet.ts, 777u);
    EXPECT_EQ(packet.uid, 0u);
    ASSERT_EQ(packet.payload.size(), 80u);
    EXPECT_EQ(packet.length, 80u);

    // As it arrives from user 9.
    packet.uid = 9;
    SyntheticDelivery d;
    ASSERT_TRUE(Engine::readDelivery(packet, 999, d));
    EXPECT_EQ(d.uid, 9u);
    EXPECT_FALSE(d.video);
    EXPECT_EQ(d.seq, 0xBEEFu);
    EXPECT_EQ(d.frame, 0x01020304u);
    EXPECT_EQ(d.index, 0u);
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.captureUs, 0x1122334455667788ull);
    EXPECT_EQ(d.arrivalUs, 999u);
}

TEST(SyntheticMediaEngine, VideoFramesSplitIntoRecordsOfAtMost1000Bytes) {
    struct Case {
        size_t bytes;
        size_t records;
    };
    for (const Case c : {Case{12, 1}, Case{1000, 1}, Case{1001, 2}, Case{2000, 2}, Case{3600, 4}}) {
        SCOPED_TRACE(c.bytes);
        // Frame numbers keep their low 24 bits in the frame word only.
        const uint32_t frame = 0x12345678;
        auto records = Engine::makeVideoRecords(frame, c.bytes, 0xFFFE, 5, 42);
        ASSERT_EQ(records.size(), c.records);
        size_t total = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            const video_packet_t& r = records[i];
            total += r.payload.size();
            EXPECT_LE(r.payload.size(), Engine::kMaxVideoRecordBytes);
            EXPECT_EQ(r.length, r.payload.size());
            EXPECT_EQ(r.seq, uint16_t(0xFFFE + i));
            EXPECT_EQ(r.frameWord, 0x345678u);
            EXPECT_EQ(r.streamType, 0);
            EXPECT_EQ(r.info0, i);
            EXPECT_EQ(r.info1, c.records);
            SyntheticDelivery d;
            ASSERT_TRUE(Engine::readDelivery(r, 50, d));
            EXPECT_TRUE(d.video);
            EXPECT_EQ(d.frame, frame);
            EXPECT_EQ(d.captureUs, 42u);
            EXPECT_EQ(d.index, i);
            EXPECT_EQ(d.count, c.records);
        }
        EXPECT_EQ(total, c.bytes);
    }
    // Key frames once a second are the larger ones, and marked.
    EXPECT_GT(Engine::videoFrameBytes(15), Engine::videoFrameBytes(16));
    EXPECT_EQ(Engine::makeVideoRecords(15, 100, 0, 0, 0)[0].kind, Engine::kKeyFrameKind);
    EXPECT_EQ(Engine::makeVideoRecords(16, 100, 0, 0, 0)[0].kind, Engine::kDeltaFrameKind);
}

TEST(SyntheticMediaEngine, ForeignPayloadsAreRefused) {
    SyntheticDelivery d;
    audio_packet_t audio = Engine::makeAudioRecord(1, 1, 1, 1);
    audio.payload.resize(79);
    EXPECT_FALSE(Engine::readDelivery(audio, 0, d));

    video_packet_t video = Engine::makeVideoRecords(1, 100, 0, 0, 0)[0];
    video.payload.resize(Engine::kHeaderBytes - 1);
    EXPECT_FALSE(Engine::readDelivery(video, 0, d));
}

}  // namespace
