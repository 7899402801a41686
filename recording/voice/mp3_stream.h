#pragma once
// One MP3 stream over libmp3lame: constant 16 kbit/s, private, copyright and
// original flags, no bit reservoir, no CRC, no VBR header. A second of audio
// is encoded by a stream of its own.
#include <cstddef>
#include <cstdint>
#include <vector>

struct lame_global_struct;

namespace sonrex {

constexpr int kMp3BitRateKbps = 16;

class Mp3Stream {
public:
    Mp3Stream() = default;
    ~Mp3Stream();
    Mp3Stream(const Mp3Stream&) = delete;
    Mp3Stream& operator=(const Mp3Stream&) = delete;

    // False when the encoder refuses the configuration.
    bool Open(int rate, int resampleRate, int mode);
    // Appends the encoded samples (interleaved when stereo) to *out.
    bool Encode(const int16_t* samples, size_t count, std::vector<uint8_t>* out);
    // Appends what the encoder still holds and ends the stream.
    bool Flush(std::vector<uint8_t>* out);
    void Close();

    // The rate the encoder writes for a given output rate: 16 kbit/s has no
    // MPEG-1 frame, so 32 kHz is written as 16 kHz.
    static int EncodedRate(int rate);

private:
    lame_global_struct* lame_ = nullptr;
    int channels_ = 1;
};

// One output second as its file chunk: encoded, flushed and padded with
// zero bytes to at least kChunkBytes. False when the encoder refused.
bool EncodeChunk(const int16_t* samples, size_t count, int rate, int mode, std::vector<uint8_t>* chunk);

}  // namespace sonrex
