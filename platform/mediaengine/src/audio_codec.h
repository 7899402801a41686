#pragma once
// The audio format the engine works in, its synthetic source and the Opus
// coding around libopus. Each object belongs to one thread.
#include <cstdint>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace orvex::engine {

constexpr int kSampleRate = 48000;
constexpr int kFrameSamples = kSampleRate / 50;  // one 20 ms period, mono
constexpr int kMaxFramesPerPacket = 3;           // 60 ms, Opus's longest frame
constexpr int kMaxPacketSamples = kFrameSamples * kMaxFramesPerPacket;
constexpr int kOpusBitrate = 32000;
constexpr int kMaxPacketBytes = 1500;
constexpr int kFullVolume = 255;

// A sine at a set frequency; 0 Hz is silence. The phase carries over frames.
class ToneGenerator {
public:
    void setFrequency(double hz) { hz_ = hz; }
    // amplitude: peak sample value.
    void fill(int16_t* out, int samples, double amplitude);

private:
    double hz_ = 0;
    double phase_ = 0;  // radians, kept in [0, 2pi)
};

// Peak of the samples as 0-255.
int peakLevel(const int16_t* samples, int count);

// Opus in VOIP mode at 32 kbit/s, mono 48 kHz.
class AudioEncoder {
public:
    AudioEncoder();
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;
    bool ok() const { return encoder_ != nullptr; }
    void setDtx(bool on);
    // Encodes one Opus frame of `samples` (960, 1920 or 2880); the packet's
    // size, or a negative libopus error. With DTX a silent frame gives 1-2
    // bytes, which is not worth sending.
    int encode(const int16_t* pcm, int samples, uint8_t* out, int capacity);

private:
    ::OpusEncoder* encoder_ = nullptr;
};

// Samples (at 48 kHz) the packet decodes to, or -1 when it is not a packet
// this engine plays: malformed, or longer than 60 ms.
int opusPacketSamples(const uint8_t* data, int length);

class AudioDecoder {
public:
    AudioDecoder();
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;
    bool ok() const { return decoder_ != nullptr; }
    // Decoded samples, or a negative error. A null packet conceals `maxSamples`.
    int decode(const uint8_t* data, int length, int16_t* out, int maxSamples);

private:
    ::OpusDecoder* decoder_ = nullptr;
};

}  // namespace orvex::engine
