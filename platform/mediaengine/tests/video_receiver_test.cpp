// The receiving side's rules with a clock the test sets: the engine's
// receiver class, compiled in.
#include <gtest/gtest.h>

#include <string>

#include "video_codec.h"
#include "video_pattern.h"
#include "video_receiver.h"

namespace {

using namespace orvex::engine;

// A few real frames: key, delta, delta, ...
struct Stream {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    Stream() {
        VideoEncoderSettings settings;
        settings.width = 160;
        settings.height = 120;
        EXPECT_TRUE(encoder.configure(settings));
    }
    // number is raised before the key test, so it is 1 for the first picture, which is therefore
    // requested as a key frame whatever the argument. Exactly one frame per picture is expected;
    // an empty one is returned on failure so that callers have nothing to index wrongly.
    EncodedFrame encoded(bool key) {
        drawPattern(number++, 160, 120, picture);
        std::vector<EncodedFrame> out;
        EXPECT_TRUE(encoder.encode(picture.data(), key || number == 1, out));
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? EncodedFrame{} : out[0];
    }
    // Each call moves the encoder on by one picture, so a test loses a frame by calling this and
    // ignoring the result. The fragment flag follows the key state that the encoder reports, not
    // the argument.
    std::vector<std::vector<uint8_t>> next(bool key = false) {
        const EncodedFrame frame = encoded(key);
        std::vector<std::vector<uint8_t>> fragments;
        EXPECT_TRUE(fragmentFrame(frame.data.data(), frame.data.size(), frame.key, fragments));
        return fragments;
    }
    VideoEncoder encoder;
    std::vector<uint8_t> picture;
    uint32_t number = 0;
};

// Gives the result of the last push only. With fragments in order that is the one that completes
// the frame; with an empty list it is a default Result.
VideoReceiver::Result pushAll(VideoReceiver& receiver, uint32_t word, const std::vector<std::vector<uint8_t>>& fragments,
                              int64_t now) {
    VideoReceiver::Result last;
    for (const auto& f : fragments) last = receiver.push(word, f.data(), f.size(), now);
    return last;
}

// The gap left by word 1 is noticed at 1100 and asks for a key frame. At 1599 only 499 ms have
// passed, so nothing is asked; at 1600 it is exactly 500 and the second request goes out. The key
// frame at 1650 ends the wait, which leaves the count at 2.
TEST(VideoReceiver, KeyFrameRequestsAreSpacedBy500Ms) {
    Stream stream;
    VideoReceiver receiver;
    auto r = pushAll(receiver, 0, stream.next(), 1000);
    EXPECT_TRUE(r.firstComplete);
    EXPECT_TRUE(r.firstDecoded);
    EXPECT_EQ(r.keyWidth, 160);
    EXPECT_NE(r.decoded, nullptr);
    stream.next();  // frame 1 lost
    r = pushAll(receiver, 2, stream.next(), 1100);
    EXPECT_TRUE(r.requestKey);
    EXPECT_EQ(r.decoded, nullptr);
    r = pushAll(receiver, 3, stream.next(), 1599);
    EXPECT_FALSE(r.requestKey) << "within 500 ms of the last";
    r = pushAll(receiver, 4, stream.next(), 1600);
    EXPECT_TRUE(r.requestKey) << "500 ms later, still without a key frame";
    r = pushAll(receiver, 5, stream.next(true), 1650);
    EXPECT_NE(r.decoded, nullptr);
    // Reported once for this receiver, already at word 0; recovery after a loss does not repeat
    // it.
    EXPECT_FALSE(r.firstDecoded);
    r = pushAll(receiver, 6, stream.next(), 1700);
    EXPECT_NE(r.decoded, nullptr);
    EXPECT_EQ(receiver.keyRequests(), 2u);
}

// The first key frame is encoded and thrown away, so the receiver starts on a delta. Its request
// goes out at time 0: the 500 ms spacing counts from an earlier request, and there is none yet.
TEST(VideoReceiver, AJoinerMidStreamAsksAtOnceAndStartsAtTheKeyFrame) {
    Stream stream;
    VideoReceiver receiver;
    stream.next();
    auto r = pushAll(receiver, 1, stream.next(), 0);
    EXPECT_TRUE(r.completed);
    EXPECT_FALSE(r.firstComplete) << "a delta frame cannot be shown";
    EXPECT_TRUE(r.requestKey);
    r = pushAll(receiver, 2, stream.next(true), 10);
    EXPECT_TRUE(r.firstComplete);
    EXPECT_TRUE(r.firstDecoded);
}

TEST(VideoReceiver, ARestartedSenderIsFollowedFromItsKeyFrame) {
    Stream first;
    VideoReceiver receiver;
    // Leaves the receiver at word 5002.
    for (uint32_t w = 0; w < 3; ++w) EXPECT_NE(pushAll(receiver, 5000 + w, first.next(), 0).decoded, nullptr);
    Stream restarted;  // numbers from 0 again, far behind the window
    const auto fragments = restarted.next();
    auto r = pushAll(receiver, 0, fragments, 10);
    EXPECT_NE(r.decoded, nullptr);
    EXPECT_NE(pushAll(receiver, 1, restarted.next(), 20).decoded, nullptr);
    // A late fragment of an old frame is refused.
    const auto old = first.next();
    // One fragment is enough here, since the refusal shows in accepted. The receiver now follows
    // the restarted sender at word 1 and does not return to the old numbers.
    EXPECT_FALSE(receiver.push(5002, old[0].data(), old[0].size(), 30).accepted);
}

// 0x1000000 masked to 24 bits is 0, the word right after 0xFFFFFF, so the four pushes are
// consecutive frames to the receiver and each delta finds its predecessor.
TEST(VideoReceiver, FrameWordsWrapAt24Bits) {
    Stream stream;
    VideoReceiver receiver;
    EXPECT_NE(pushAll(receiver, 0xFFFFFE, stream.next(), 0).decoded, nullptr);
    EXPECT_NE(pushAll(receiver, 0xFFFFFF, stream.next(), 0).decoded, nullptr);
    EXPECT_NE(pushAll(receiver, 0x1000000, stream.next(), 0).decoded, nullptr) << "only the low 24 bits count";
    EXPECT_NE(pushAll(receiver, 1, stream.next(), 0).decoded, nullptr);
    // The distance is signed and runs from the second argument to the first: 0 lies one step after
    // 0xFFFFFF, not 16777215 before it.
    EXPECT_EQ(frameDistance(0, 0xFFFFFF), 1);
    EXPECT_EQ(frameDistance(0xFFFFFF, 0), -1);
}

TEST(VideoReceiver, FragmentsOutOfOrderAndAFullPendingList) {
    VideoReceiver receiver;
    // Noise compresses badly: a small key frame of it takes several fragments.
    VideoEncoderSettings settings;
    settings.width = 160;
    settings.height = 120;
    settings.bitsPerSecond = 2000000;
    VideoEncoder encoder;
    ASSERT_TRUE(encoder.configure(settings));
    // One luma byte per pixel plus half as many for chroma: 19200 + 9600 = 28800 bytes.
    std::vector<uint8_t> picture(160 * 120 * 3 / 2);
    // A fixed seed gives the same noise, and so the same input, in every run. The bytes come from
    // bit 16 upwards because the low bits of such a generator repeat after short periods.
    uint32_t seed = 1;
    for (uint8_t& p : picture) p = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    std::vector<EncodedFrame> out;
    ASSERT_TRUE(encoder.encode(picture.data(), true, out));
    std::vector<std::vector<uint8_t>> fragments;
    ASSERT_TRUE(fragmentFrame(out[0].data.data(), out[0].data.size(), true, fragments));
    // With three or more, the reverse order below has a middle fragment as well as a first and a
    // last.
    ASSERT_GE(fragments.size(), 3u);
    // Tests i before lowering it, so the unsigned index runs down to 0 without wrapping. Fragment
    // 0 comes last and must be the one that completes the frame.
    for (size_t i = fragments.size(); i-- > 0;) {
        const auto r = receiver.push(0, fragments[i].data(), fragments[i].size(), 0);
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.completed, i == 0);
        if (i == 0) {
            EXPECT_NE(r.decoded, nullptr);
        }
    }
    // Eight incomplete frames are kept; a ninth pushes the oldest out.
    const std::vector<uint8_t> part = {0, 0, 2, 0, 1, 2, 3};
    // The header in part says index 0 of 2, and the second fragment is never sent, so each word
    // stays pending. Words 1 to 8 fill the list without loss; word 9 makes the count of lost
    // frames 1.
    for (uint32_t w = 1; w <= 8; ++w) EXPECT_TRUE(receiver.push(w, part.data(), part.size(), 0).accepted);
    EXPECT_EQ(receiver.lostFrames(), 0u);
    EXPECT_TRUE(receiver.push(9, part.data(), part.size(), 0).accepted);
    EXPECT_EQ(receiver.lostFrames(), 1u);
}

TEST(VideoReceiver, KeyFramesLargerThanTheLargestSizeAreRefusedBeforeDecoding) {
    struct Case {
        int width;
        int height;
        bool allowed;
    } cases[] = {
        {kMaxVideoWidth, kMaxVideoHeight, true},
        {kMaxVideoHeight, kMaxVideoWidth, true},  // portrait
        {kMaxVideoWidth + 1, kMaxVideoHeight, false},
        {kMaxVideoWidth, kMaxVideoHeight + 1, false},
        {16383, 16383, false},
        {0, 120, false},
    };
    // The limit holds for either orientation, yet one pixel more on either side is refused, and so
    // is a zero width.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(keyFrameSizeAllowed(c.width, c.height), c.allowed);
    }

    // A real key frame whose header names a picture that is far too large.
    Stream stream;
    VideoReceiver receiver;
    std::vector<std::vector<uint8_t>> fragments = stream.next(true);
    std::vector<uint8_t>& first = fragments.front();
    // In a VP8 key frame bytes 6 and 7 hold the width and 8 and 9 the height, low byte first. Even
    // positions get 0xFF and odd ones 0x3F, so both read 0x3FFF = 16383. The offset skips the
    // fragment header, and only the first fragment holds these bytes.
    for (int i : {6, 7, 8, 9}) first[kFragmentHeaderBytes + i] = i % 2 ? 0x3F : 0xFF;
    auto r = pushAll(receiver, 0, fragments, 0);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.decoded, nullptr);
    EXPECT_FALSE(r.firstComplete) << "nothing to show";
    EXPECT_TRUE(r.requestKey);
    EXPECT_EQ(receiver.oversizedKeyFrames(), 1u);
    EXPECT_EQ(receiver.lostFrames(), 1u);
    // The deltas after it have nothing to stand on; the next key frame decodes.
    r = pushAll(receiver, 1, stream.next(), 10);
    EXPECT_EQ(r.decoded, nullptr);
    r = pushAll(receiver, 2, stream.next(true), 600);
    ASSERT_NE(r.decoded, nullptr);
    // The refused frame did not use up firstComplete; it comes with the first picture that can be
    // shown.
    EXPECT_TRUE(r.firstComplete);
    EXPECT_EQ(r.keyWidth, 160);
    EXPECT_EQ(receiver.oversizedKeyFrames(), 1u);
}

// The size check follows the VP8 bytes' own key bit: the fragment header's
// flag is only what the sender claims, and a not-key flag on a key frame of
// 16383 x 16383 once took the decoder 17 s and 874 MB.
TEST(VideoReceiver, TheKeyFrameSizeIsCheckedWhateverTheFragmentFlagSays) {
    // flaggedKey goes into the fragment header and vp8Key into the encoder, so the sender's claim
    // and the real frame type vary separately. The expected result depends on the frame's type and
    // size and is the same under either flag.
    struct Case {
        bool flaggedKey;
        bool vp8Key;
        int width;  // 0: the encoder's own 160 x 120
        int height;
        bool decoded;
    } cases[] = {
        {true, false, 0, 0, true},
        {false, false, 0, 0, true},
        {true, true, 0, 0, true},
        {false, true, 0, 0, true},
        {true, true, kMaxVideoWidth + 1, kMaxVideoHeight, false},
        {false, true, kMaxVideoWidth + 1, kMaxVideoHeight, false},
        {true, true, 16383, 16383, false},
        {false, true, 16383, 16383, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flaggedKey ? "flagged key, " : "flagged not key, ") +
                     (c.vp8Key ? "VP8 key " : "VP8 inter ") + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        Stream stream;
        VideoReceiver receiver;
        // Gives the inter frames among the cases a picture to refer to.
        ASSERT_NE(pushAll(receiver, 0, stream.next(true), 0).decoded, nullptr);
        EncodedFrame frame = stream.encoded(c.vp8Key);
        ASSERT_EQ(frame.key, c.vp8Key);
        // Bytes 6 to 9 are overwritten below, so the frame must have at least ten.
        ASSERT_GE(frame.data.size(), 10u);
        if (c.width > 0) {
            // Low byte first: 16383 becomes 0xFF, 0x3F. The top two bits of each pair are VP8's
            // scaling bits and stay 0 for sizes up to 16383.
            frame.data[6] = static_cast<uint8_t>(c.width);
            frame.data[7] = static_cast<uint8_t>(c.width >> 8);
            frame.data[8] = static_cast<uint8_t>(c.height);
            frame.data[9] = static_cast<uint8_t>(c.height >> 8);
        }
        std::vector<std::vector<uint8_t>> fragments;
        ASSERT_TRUE(fragmentFrame(frame.data.data(), frame.data.size(), c.flaggedKey, fragments));
        const auto r = pushAll(receiver, 1, fragments, 10);
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.decoded != nullptr, c.decoded);
        EXPECT_EQ(receiver.oversizedKeyFrames(), c.decoded ? 0u : 1u);
        EXPECT_EQ(r.requestKey, !c.decoded) << "a refused picture asks for the next key frame";
    }
}

TEST(VideoFragments, SplitAtMost1000BytesAndAtMost64) {
    // A fragment of 1000 bytes has 4 of header and 996 of frame, so 2500 splits into 996 + 996 +
    // 508 and the last fragment is 512 bytes long.
    const std::vector<uint8_t> frame(2500, 7);
    std::vector<std::vector<uint8_t>> fragments;
    ASSERT_TRUE(fragmentFrame(frame.data(), frame.size(), true, fragments));
    ASSERT_EQ(fragments.size(), 3u);
    EXPECT_EQ(fragments[0].size(), 1000u);
    EXPECT_EQ(fragments[2].size(), 4u + 2500 - 2 * 996);
    // Header of the last fragment: index 2, counted from 0, out of 3, with the key flag set.
    EXPECT_EQ(fragments[2][1], 2);
    EXPECT_EQ(fragments[2][2], 3);
    EXPECT_EQ(fragments[2][0], 1);
    // 64 fragments hold 63744 bytes; one byte more would need a 65th. The refusal also clears the
    // three fragments left from the call before.
    const std::vector<uint8_t> huge(64 * 996 + 1, 7);
    EXPECT_FALSE(fragmentFrame(huge.data(), huge.size(), false, fragments));
    EXPECT_TRUE(fragments.empty());
}

}  // namespace
