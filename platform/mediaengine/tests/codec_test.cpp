// The engine's Opus and VP8 coding on their own: what a peer's packets may
// be and how the encoder follows its settings.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_codec.h"
#include "video_codec.h"
#include "video_pattern.h"

namespace {

using namespace orvex::engine;

TEST(AudioCodec, PacketsOfTwentyToSixtyMsAreDecodedAndLongerOnesRefused) {
    AudioEncoder encoder;
    ASSERT_TRUE(encoder.ok());
    ToneGenerator tone;
    tone.setFrequency(440);
    for (const int samples : {kFrameSamples, 2 * kFrameSamples, kMaxPacketSamples}) {
        SCOPED_TRACE(samples);
        std::vector<int16_t> pcm(static_cast<size_t>(samples));
        tone.fill(pcm.data(), samples, 8000);
        uint8_t packet[kMaxPacketBytes];
        const int bytes = encoder.encode(pcm.data(), samples, packet, sizeof packet);
        ASSERT_GT(bytes, 2);
        EXPECT_EQ(opusPacketSamples(packet, bytes), samples);
        AudioDecoder decoder;
        std::vector<int16_t> out(kMaxPacketSamples);
        EXPECT_EQ(decoder.decode(packet, bytes, out.data(), kMaxPacketSamples), samples);
    }
    // Six 20 ms frames in one packet (code 3, equal sizes): 120 ms, which
    // Opus allows and this engine does not play.
    std::vector<int16_t> pcm(kFrameSamples);
    tone.fill(pcm.data(), kFrameSamples, 8000);
    uint8_t packet[kMaxPacketBytes];
    const int bytes = encoder.encode(pcm.data(), kFrameSamples, packet, sizeof packet);
    ASSERT_GT(bytes, 2);
    ASSERT_EQ(packet[0] & 3, 0) << "one frame";
    std::vector<uint8_t> six{static_cast<uint8_t>(packet[0] | 3), 6};
    for (int i = 0; i < 6; ++i) six.insert(six.end(), packet + 1, packet + bytes);
    const int length = static_cast<int>(six.size());
    EXPECT_EQ(opus_packet_get_nb_samples(six.data(), length, kSampleRate), 6 * kFrameSamples);
    EXPECT_EQ(opusPacketSamples(six.data(), length), -1);
}

// The moving pattern with a little noise on its light, new each frame, so
// that the encoder has detail to spend more bits on.
void noisyPattern(uint32_t number, int width, int height, std::vector<uint8_t>& i420) {
    drawPattern(number, width, height, i420);
    uint32_t state = number * 2654435761u + 1;
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        state = state * 1664525u + 1013904223u;
        i420[i] = uint8_t(std::clamp(int(i420[i]) + int(state >> 28) - 8, 16, 235));
    }
}

// Bytes per second of frames [from, from + count) of the moving pattern.
double bytesPerSecond(VideoEncoder& encoder, uint32_t& number, int skip, int count, int fps) {
    std::vector<uint8_t> picture;
    size_t bytes = 0;
    for (int i = 0; i < skip + count; ++i) {
        noisyPattern(number++, 320, 240, picture);
        std::vector<EncodedFrame> out;
        EXPECT_TRUE(encoder.encode(picture.data(), false, out));
        if (i >= skip) {
            for (const EncodedFrame& frame : out) bytes += frame.data.size();
        }
    }
    return double(bytes) * fps / count;
}

TEST(VideoCodec, EncodedBytesFollowABitrateChange) {
    VideoEncoderSettings settings;
    settings.width = 320;
    settings.height = 240;
    settings.fps = 15;
    settings.bitsPerSecond = 60000;
    VideoEncoder encoder;
    ASSERT_TRUE(encoder.configure(settings));
    uint32_t number = 0;
    const double low = bytesPerSecond(encoder, number, 15, 45, settings.fps);
    settings.bitsPerSecond = 480000;
    ASSERT_TRUE(encoder.configure(settings));
    const double high = bytesPerSecond(encoder, number, 15, 45, settings.fps);
    settings.bitsPerSecond = 60000;
    ASSERT_TRUE(encoder.configure(settings));
    const double lowAgain = bytesPerSecond(encoder, number, 15, 45, settings.fps);
    EXPECT_GT(high, 3 * low) << low << " then " << high;
    EXPECT_GT(high, 3 * lowAgain) << high << " then " << lowAgain;
    // Each within reach of its target (bytes, not bits).
    EXPECT_LT(low, 60000 / 8 * 1.5);
    EXPECT_GT(high, 480000 / 8 * 0.5);
}

}  // namespace
