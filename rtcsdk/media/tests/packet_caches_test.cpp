/*
 * Checks the caches that keep copies of audio, video and data stream packets so they can be
 * fetched again by sequence number. Packets built by small helpers go in through the on...Packet
 * calls, and the tests then look at fetch, size, poolBlocks and lastSweepMs. Time comes only from
 * the ts of the packets, so the order and the stamps of the inserted packets decide when old
 * entries are swept. The later tests fill a map to 300 entries first, because that is where the
 * next new number starts to push others out.
 */
#include "packet_caches.h"

#include <gtest/gtest.h>

#include <string>

#include "allocation_counter.h"

namespace {

using namespace orvex::rtc;

// The payload is filled with the low byte of seq. The length field is not set here, so a length
// seen after a fetch was not supplied by this helper.
audio_packet_t audio(uint32_t seq, uint64_t ts, size_t payload = 4) {
    audio_packet_t p;
    p.seq = seq;
    p.ts = ts;
    p.sourceFlag = 1;
    p.kindByte = 7;
    p.opaqueWord = 0xA1B2C3D4;
    p.payload.assign(payload, uint8_t(seq));
    return p;
}

data_stream_packet_t message(uint16_t stream, uint32_t seq, uint64_t ts, size_t payload = 4) {
    data_stream_packet_t p;
    p.streamId = stream;
    p.seq = seq;
    p.ts = ts;
    p.payload.assign(payload, uint8_t(seq));
    return p;
}

// Audio is looked up by 16 bits, so a caller with a longer number has to cut it down first.
bool has(const AudioPacketCache& cache, uint16_t seq) {
    audio_packet_t out;
    return cache.fetch(seq, out);
}

bool has(const DataStreamPacketCache& cache, uint16_t stream, uint32_t seq) {
    data_stream_packet_t out;
    return cache.fetch(stream, seq, out);
}

TEST(PacketCaches, AudioCopiesComeBackWithTheirFieldsAndEmbeddedAudioIsNotKept) {
    AudioPacketCache cache;
    auto embedded = audio(3, 5000);
    embedded.sourceFlag = 0;
    // The result is 0 although nothing was kept, so only a fetch tells whether a packet went in.
    EXPECT_EQ(cache.onAudioPacket(embedded), 0);
    EXPECT_FALSE(has(cache, 3));

    auto sent = audio(0x10005, 5000);
    EXPECT_EQ(cache.onAudioPacket(sent), 0);
    audio_packet_t out;
    // These three are set beforehand to tell apart what fetch writes from what it leaves:
    // deliveryResult goes from 3 to 0, while uid and receiveTime keep the caller's values.
    out.uid = 42;
    out.receiveTime = 9;
    out.deliveryResult = 3;
    ASSERT_TRUE(cache.fetch(5, out));
    EXPECT_EQ(out.seq, 5u);  // the 16 bits that travel
    EXPECT_EQ(out.ts, 5000u);
    EXPECT_EQ(out.opaqueWord, 0xA1B2C3D4u);
    EXPECT_EQ(out.sourceFlag, 1);
    EXPECT_EQ(out.kindByte, 7);
    EXPECT_EQ(out.deliveryResult, 0u);
    EXPECT_EQ(out.payload, sent.payload);
    EXPECT_EQ(out.length, 4u);
    EXPECT_EQ(out.uid, 42u);  // the caller's
    EXPECT_EQ(out.receiveTime, 9u);
}

TEST(PacketCaches, VideoCopiesComeBackWithTheirFields) {
    VideoPacketCache cache;
    video_packet_t sent;
    sent.seq = 70000;
    sent.ts = 123;
    sent.frameWord = 0xABCDEF;
    sent.kind = 1;
    sent.streamType = 2;
    sent.info0 = 3;
    sent.info1 = 4;
    sent.info2 = 5;
    sent.flags = 6;
    sent.info3 = 7;
    sent.payload = {9, 8, 7};
    cache.onVideoPacket(sent);
    video_packet_t out;
    // 70000 & 0xFFFF is 4464. The neighbour 4465 was never cached and must miss, rather than
    // return whatever entry is near.
    EXPECT_FALSE(cache.fetch((70000 & 0xFFFF) + 1, out));
    ASSERT_TRUE(cache.fetch(70000 & 0xFFFF, out));
    EXPECT_EQ(out.seq, 70000u & 0xFFFF);
    EXPECT_EQ(out.ts, 123u);
    EXPECT_EQ(out.frameWord, 0xABCDEFu);
    EXPECT_EQ((std::vector<int>{out.kind, out.streamType, out.info0, out.info1, out.info2, out.flags, out.info3}),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(out.payload, sent.payload);
}

TEST(PacketCaches, ABlockHolds299SlotsAndARepeatedNumberReusesItsSlot) {
    AudioPacketCache audioCache;
    VideoPacketCache videoCache;
    DataStreamPacketCache streamCache;
    // 299 distinct numbers use up the first block of each pool exactly, and stay one short of the
    // 300 entries at which a map starts to drop.
    for (uint32_t i = 0; i < 299; ++i) {
        auto a = audio(i, 1000);
        audioCache.onAudioPacket(a);
        video_packet_t v;
        v.seq = i;
        v.ts = 1000;
        videoCache.onVideoPacket(v);
        auto m = message(1, i, 1000);
        streamCache.onDataStreamPacket(m);
    }
    EXPECT_EQ(audioCache.poolBlocks(), 1u);
    EXPECT_EQ(videoCache.poolBlocks(), 1u);
    EXPECT_EQ(streamCache.poolBlocks(), 1u);

    // All 299 slots are taken, so a second slot for number 17 would have opened a second block.
    // One block and the nine-byte payload together show that the old slot was overwritten.
    auto again = audio(17, 1000, 9);
    audioCache.onAudioPacket(again);
    EXPECT_EQ(audioCache.size(), 299u);
    EXPECT_EQ(audioCache.poolBlocks(), 1u);
    audio_packet_t out;
    ASSERT_TRUE(audioCache.fetch(17, out));
    EXPECT_EQ(out.payload.size(), 9u);

    // The 300th distinct number finds no free slot in the first block and opens the second.
    auto more = audio(299, 1000);
    audioCache.onAudioPacket(more);
    EXPECT_EQ(audioCache.poolBlocks(), 2u);
}

TEST(PacketCaches, PayloadsUpTo1500BytesAreKept) {
    AudioPacketCache cache;
    auto fits = audio(1, 1000, 1500);
    auto over = audio(2, 1000, 1501);
    EXPECT_EQ(cache.onAudioPacket(fits), 0);
    // One byte over the limit is skipped rather than cut short, and the result is still 0.
    EXPECT_EQ(cache.onAudioPacket(over), 0);
    EXPECT_TRUE(has(cache, 1));
    EXPECT_FALSE(has(cache, 2));
    EXPECT_EQ(cache.size(), 1u);
}

// 300 old entries (time 1000) are swept by a packet at 10000; 299 more old
// ones fill the map again; then one packet `gap` ms after that sweep either
// drops the earliest entry only, or sweeps every old one.
struct SweepCase {
    const char* name;
    bool dataStream;
    // Milliseconds between the sweep at 10000 and the packet that meets the full map again.
    uint64_t gap;
    bool sweeps;
};

TEST(PacketCaches, AFullMapSweepsOldEntriesOrDropsTheEarliestWithinASecondOfTheLastSweep) {
    // The two kinds differ at the boundary: audio sweeps again only when more than 1000 ms have
    // passed, data streams as soon as 1000 ms have. Hence 1000 is a drop for audio and a sweep for
    // streams.
    const SweepCase cases[] = {
        {"audio 500", false, 500, false},      {"audio 1000", false, 1000, false},
        {"audio 1001", false, 1001, true},     {"stream 500", true, 500, false},
        {"stream 999", true, 999, false},      {"stream 1000", true, 1000, true},
    };
    constexpr uint64_t kSweep = 10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioPacketCache audioCache;
        DataStreamPacketCache streamCache;
        auto put = [&](uint32_t seq, uint64_t ts) {
            if (c.dataStream) {
                auto m = message(4, seq, ts);
                streamCache.onDataStreamPacket(m);
            } else {
                auto a = audio(seq, ts);
                audioCache.onAudioPacket(a);
            }
        };
        auto held = [&](uint32_t seq) { return c.dataStream ? has(streamCache, 4, seq) : has(audioCache, uint16_t(seq)); };
        auto size = [&] { return c.dataStream ? streamCache.size() : audioCache.size(); };

        for (uint32_t i = 0; i < 300; ++i) put(i, 1000);
        // The map holds 300 entries that are 9000 ms old by this packet's time, so all of them go
        // and only the new one is left. This also sets the sweep time from which gap is counted.
        put(1000, kSweep);
        ASSERT_EQ(size(), 1u);
        // These carry time 1000 again, so they are old from the start, but the map is not yet full
        // and they stay.
        for (uint32_t i = 2000; i < 2299; ++i) put(i, 1000);
        ASSERT_EQ(size(), 300u);

        put(5000, kSweep + c.gap);
        if (c.sweeps) {
            // The 299 old entries are gone; number 1000, at most 1001 ms old, survives beside
            // 5000.
            EXPECT_EQ(size(), 2u);
            EXPECT_TRUE(held(1000));
        } else {
            EXPECT_EQ(size(), 300u);
            // Number 1000 entered the map first, so it goes even though its time is the newest of
            // the 300.
            EXPECT_FALSE(held(1000));  // the earliest cached
            EXPECT_TRUE(held(2000));
        }
        EXPECT_TRUE(held(5000));
    }
}

TEST(PacketCaches, ASweepOfYoungEntriesKeepsThemAllAndTheNextNumberDropsOne) {
    AudioPacketCache cache;
    for (uint32_t i = 0; i < 300; ++i) {
        auto a = audio(i, 10000 + i);
        cache.onAudioPacket(a);
    }
    // The map is full, so this packet triggers a sweep, but no entry is old enough to leave. The
    // packet is added all the same, giving 301: the 300 is a trigger and not a hard cap.
    auto late = audio(300, 12999);  // entry 0 is 2999 ms old
    cache.onAudioPacket(late);
    EXPECT_EQ(cache.size(), 301u);
    EXPECT_EQ(cache.lastSweepMs(), 12999u);
    // Only 501 ms after that sweep, so one entry is dropped for the one added and the size stays
    // at 301.
    auto next = audio(301, 13500);
    cache.onAudioPacket(next);
    EXPECT_EQ(cache.size(), 301u);
    EXPECT_FALSE(has(cache, 0));
    EXPECT_TRUE(has(cache, 1));
}

TEST(PacketCaches, DataStreamsKeep300EachShareTheSweepTimeAndKeep32BitNumbers) {
    DataStreamPacketCache cache;
    for (uint32_t i = 0; i < 300; ++i) {
        auto a = message(1, i, 1000);
        auto b = message(2, 65536 + i, 1000);
        cache.onDataStreamPacket(a);
        cache.onDataStreamPacket(b);
    }
    EXPECT_EQ(cache.size(1), 300u);
    EXPECT_EQ(cache.size(2), 300u);

    data_stream_packet_t out;
    ASSERT_TRUE(cache.fetch(2, 65536 + 7, out));
    EXPECT_EQ(out.seq, 65536u + 7);
    EXPECT_EQ(out.streamId, 2);
    // 65543 & 0xFFFF is 7, so a cache that cut stream numbers to 16 bits would wrongly find an
    // entry here.
    EXPECT_FALSE(cache.fetch(2, 7, out));
    EXPECT_FALSE(cache.fetch(3, 7, out));

    auto sweepA = message(1, 300, 8000);  // all of stream 1 is 7000 ms old
    cache.onDataStreamPacket(sweepA);
    EXPECT_EQ(cache.size(1), 1u);
    EXPECT_EQ(cache.lastSweepMs(), 8000u);
    auto nextB = message(2, 65536 + 300, 8500);  // within a second of stream 1's sweep
    cache.onDataStreamPacket(nextB);
    // Stream 2's entries are 7500 ms old, yet only its first one goes, because the sweep of stream
    // 1 500 ms earlier holds back the next sweep for both.
    EXPECT_EQ(cache.size(2), 300u);
    EXPECT_FALSE(has(cache, 2, 65536));
    EXPECT_TRUE(has(cache, 2, 65536 + 1));

    auto sync = data_stream_sync_packet_t();
    EXPECT_EQ(cache.onDataStreamSyncPacket(sync), 1);
}

TEST(PacketCaches, CachingInTheSteadyStateAllocatesNothing) {
    AudioPacketCache cache;
    // One packet is reused for the whole run, so its own payload is allocated before counting
    // starts.
    auto packet = audio(0, 0, 200);
    uint64_t now = 100000;
    uint32_t seq = 0;
    auto run = [&](int n) {
        for (int i = 0; i < n; ++i, now += 20) {
            packet.seq = seq++;
            packet.ts = now;
            cache.onAudioPacket(packet);
        }
    };
    run(3000);  // a minute of audio: blocks and index nodes are in place
    const uint64_t before = allocationCount();
    // 70000 numbers are more than the 65536 that 16 bits can hold, so reused numbers are covered
    // as well.
    run(70000);  // the 16-bit numbers wrap
    EXPECT_EQ(allocationCount() - before, 0u);
    EXPECT_LE(cache.size(), 301u);
    // 301 entries need two blocks of 299 slots; a third would mean that slots are not given back.
    EXPECT_LE(cache.poolBlocks(), 2u);
}

}  // namespace
