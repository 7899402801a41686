/*
 * Checks the packet structs, the conversion between VideoFrameDesc and video_packet_t, and the
 * statistics kept by the packet observer base. The helpers fill and compare the fields shared by
 * both packet kinds through an rtc_packet_t reference, so one set of expectations serves audio and
 * video. The conversion test feeds values wider than their destinations to show which bits
 * survive, then converts back. The statistics test drives a small observer on a manual clock, so
 * the elapsed milliseconds are exact and need no sleeping.
 */
#include "media_packets.h"

#include <gtest/gtest.h>

#include <memory>

#include "clock.h"
#include "packet_filters.h"

using namespace orvex::rtc;

namespace {

void expectBaseDefaults(const rtc_packet_t& p) {
    EXPECT_EQ(p.uid, 0u);
    EXPECT_EQ(p.seq, 0u);
    EXPECT_EQ(p.length, 0u);
    EXPECT_EQ(p.ts, 0u);
    EXPECT_EQ(p.receiveTime, 0u);
    EXPECT_EQ(p.channel, -1);
    EXPECT_TRUE(p.payload.empty());
}

// The values differ from the defaults and from one another, so a field skipped or swapped by a
// copy shows up in expectBase. seq takes the largest 16-bit value, and ts is too large for 32
// bits, so a narrowed timestamp would fail.
void setBase(rtc_packet_t& p) {
    p.uid = 7;
    p.seq = 65535;
    p.length = 3;
    p.ts = 1234567890123;
    p.receiveTime = 987654321;
    p.channel = 2;
    p.payload = {1, 2, 3};
}

void expectBase(const rtc_packet_t& p) {
    EXPECT_EQ(p.uid, 7u);
    EXPECT_EQ(p.seq, 65535u);
    EXPECT_EQ(p.length, 3u);
    EXPECT_EQ(p.ts, 1234567890123u);
    EXPECT_EQ(p.receiveTime, 987654321u);
    EXPECT_EQ(p.channel, 2);
    EXPECT_EQ(p.payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(MediaPackets, DefaultsAreZeroWithNoChannelAndNoPayload) {
    rtc_packet_t base;
    audio_packet_t audio;
    video_packet_t video;
    expectBaseDefaults(base);
    expectBaseDefaults(audio);
    expectBaseDefaults(video);
    EXPECT_EQ(audio.opaqueWord, 0u);
    EXPECT_EQ(audio.sourceFlag, 0);
    EXPECT_EQ(audio.kindByte, 0);
    EXPECT_EQ(audio.deliveryResult, 0u);
    const uint8_t videoBytes[] = {video.kind,  video.streamType, video.info0, video.info1,
                                  video.info2, video.flags,      video.info3, video.localFlags};
    for (uint8_t b : videoBytes) EXPECT_EQ(b, 0);
    EXPECT_EQ(video.frameWord, 0u);
}

TEST(MediaPackets, CopiesKeepEveryFieldAndOwnTheirPayload) {
    audio_packet_t audio;
    setBase(audio);
    audio.opaqueWord = 0xDEADBEEF;
    audio.sourceFlag = 1;
    audio.kindByte = 9;
    audio.deliveryResult = 5;
    // Exercises copy construction; the video half below uses assignment instead.
    audio_packet_t audioCopy(audio);
    // Changed after the copy was made: if both packets shared one buffer, expectBase would find 99
    // where it wants 1.
    audio.payload[0] = 99;
    expectBase(audioCopy);
    EXPECT_EQ(audioCopy.opaqueWord, 0xDEADBEEF);
    EXPECT_EQ(audioCopy.sourceFlag, 1);
    EXPECT_EQ(audioCopy.kindByte, 9);
    EXPECT_EQ(audioCopy.deliveryResult, 5u);

    video_packet_t video;
    setBase(video);
    video.frameWord = 0x123456;
    video.kind = 1;
    video.streamType = 2;
    video.info0 = 3;
    video.info1 = 4;
    video.info2 = 5;
    video.flags = 6;
    video.info3 = 7;
    video.localFlags = 8;
    // Default-constructed first and assigned on the next line, so that the assignment operator
    // runs and not the copy constructor.
    video_packet_t videoCopy;
    videoCopy = video;
    video.payload.clear();
    expectBase(videoCopy);
    EXPECT_EQ(videoCopy.frameWord, 0x123456u);
    // The eight bytes were set to 1 through 8 in this same order, so one comparison catches a lost
    // field as well as two that changed places.
    EXPECT_EQ((std::vector<int>{videoCopy.kind, videoCopy.streamType, videoCopy.info0, videoCopy.info1,
                                videoCopy.info2, videoCopy.flags, videoCopy.info3, videoCopy.localFlags}),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(MediaPackets, DeletedThroughTheBaseFreeEverything) {
    // The pointer's static type is the base, so reset() deletes a derived packet through
    // rtc_packet_t. That is defined only while the base destructor is virtual. The test has no
    // expectations of its own; it relies on a leak checker or a crash to report trouble.
    std::unique_ptr<rtc_packet_t> audio = std::make_unique<audio_packet_t>();
    audio->payload.assign(4096, 1);
    std::unique_ptr<rtc_packet_t> video = std::make_unique<video_packet_t>();
    video->payload.assign(65535, 2);
    audio.reset();  // the leak checker sees whatever the base destructor missed
    video.reset();
}

TEST(MediaPackets, FrameDescriptionMapsBothWays) {
    const uint8_t data[] = {10, 20, 30, 40};
    VideoFrameDesc desc;
    desc.data = data;
    // 65540 cut to 16 bits is 4, exactly the size of data. A copy that used the full length would
    // read far past the array.
    desc.length = 0x10000 + 4;  // only the low 16 bits count
    // The top byte, 0xFF, is expected to be gone after conversion, leaving 0x123456.
    desc.frameWord = 0xFF123456;
    desc.byteA = 0xA1;
    desc.byteB = 0xB2;
    desc.valueC = 0x1203;  // only the low byte counts
    desc.valueD = 0x104;
    desc.valueE = 1;
    desc.valueF = 0x302;
    desc.valueG = 1;

    video_packet_t packet;
    // The expectations below pin the mapping: byteA to info0, byteB to info1, valueC to info2,
    // valueD to kind, valueE to streamType, valueF to flags and valueG to info3. The wide values
    // lose their upper bytes, so 0x1203 becomes 3, 0x104 becomes 4 and 0x302 becomes 2.
    fill_video_packet(desc, packet);
    EXPECT_EQ(packet.frameWord, 0x123456u);
    EXPECT_EQ(packet.payload, (std::vector<uint8_t>{10, 20, 30, 40}));
    EXPECT_EQ(packet.info0, 0xA1);
    EXPECT_EQ(packet.info1, 0xB2);
    EXPECT_EQ(packet.info2, 3);
    EXPECT_EQ(packet.kind, 4);
    EXPECT_EQ(packet.streamType, 1);
    EXPECT_EQ(packet.flags, 2);
    EXPECT_EQ(packet.info3, 1);

    const VideoFrameDesc back = make_frame_desc(packet);
    // The description points into the packet's payload and holds no copy, so it is usable only
    // while the packet lives and its payload is not resized.
    EXPECT_EQ(back.data, packet.payload.data());
    EXPECT_EQ(back.length, 4u);
    EXPECT_EQ(back.frameWord, 0x123456u);
    EXPECT_EQ(back.byteA, 0xA1);
    EXPECT_EQ(back.byteB, 0xB2);
    EXPECT_EQ(back.valueC, 3);
    EXPECT_EQ(back.valueD, 4);
    EXPECT_EQ(back.valueE, 1);
    EXPECT_EQ(back.valueF, 2);
    EXPECT_EQ(back.valueG, 0);  // never handed back to the engine
}

// Simulates a filter that takes delayMs to handle an audio packet and then passes or drops it. The
// clock pointer has to be set before the first audio packet, because onAudioPacket dereferences
// it.
class CountingObserver : public IPacketObserverFilter {
public:
    int onAudioPacket(audio_packet_t& packet) override {
        // Read before the clock advances, so that the time spent, delayMs, lies between this stamp
        // and the updateStats call.
        const uint32_t start = static_cast<uint32_t>(orvex::commons::tick_ms());
        clock->advance(delayMs);
        updateStats(drop ? 1 : 0, packet, start);
        return drop ? 1 : 0;
    }
    int onVideoPacket(video_packet_t&) override { return 0; }

    orvex::commons::manual_clock* clock = nullptr;
    uint64_t delayMs = 0;
    bool drop = false;
};

TEST(PacketObserverFilter, CountsEachDirectionAndOutcome) {
    orvex::commons::manual_clock clock;
    // Declared after the clock, hence destroyed before it, so the installed source does not
    // outlive the object it refers to.
    orvex::commons::scoped_clock_source installed(clock);
    CountingObserver observer;
    observer.clock = &clock;
    const uint32_t counters[] = {observer.audioSentCount,     observer.audioSentMs,         observer.audioSendDropped,
                                 observer.audioReceivedCount, observer.audioReceivedMs,     observer.audioReceiveDropped,
                                 observer.videoSentCount,     observer.videoSentMs,         observer.videoSendDropped,
                                 observer.videoReceivedCount, observer.videoReceivedMs,     observer.videoReceiveDropped};
    for (uint32_t c : counters) EXPECT_EQ(c, 0u);

    // The uid decides the direction: this packet keeps the default 0 and counts as sent, while the
    // other one, with uid 5, counts as received.
    audio_packet_t sent;
    audio_packet_t received;
    received.uid = 5;
    observer.delayMs = 3;
    observer.onAudioPacket(sent);
    observer.onAudioPacket(sent);
    observer.delayMs = 7;
    observer.onAudioPacket(received);
    // From here packets are dropped. The clock still advances 7 ms for each, but only the dropped
    // counters may move.
    observer.drop = true;
    observer.onAudioPacket(sent);
    observer.onAudioPacket(received);
    observer.onAudioPacket(received);

    EXPECT_EQ(observer.audioSentCount, 2u);
    // Two passed packets at 3 ms each give 6. The dropped one would have made it 13 had its time
    // been added.
    EXPECT_EQ(observer.audioSentMs, 6u);
    EXPECT_EQ(observer.audioSendDropped, 1u);
    EXPECT_EQ(observer.audioReceivedCount, 1u);
    EXPECT_EQ(observer.audioReceivedMs, 7u);
    EXPECT_EQ(observer.audioReceiveDropped, 2u);
    EXPECT_EQ(observer.videoSentCount + observer.videoReceivedCount + observer.videoSendDropped, 0u);
}

}  // namespace
