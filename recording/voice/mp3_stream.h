#pragma once
// One MP3 stream over libmp3lame: constant 16 kbit/s, private, copyright and
// original flags, no bit reservoir, no CRC, no VBR header. A recording is one
// stream, cut into the file's chunks a second at a time.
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
    // Appends every complete frame and keeps the stream going: what is
    // encoded next follows on with no gap. Without the bit reservoir each
    // frame carries all of its own data.
    bool FlushFrames(std::vector<uint8_t>* out);
    // Appends what the encoder still holds and ends the stream.
    bool Flush(std::vector<uint8_t>* out);
    void Close();
    bool isOpen() const { return lame_ != nullptr; }

    // The rate the encoder writes for a given output rate: 16 kbit/s has no
    // MPEG-1 frame, so 32 kHz is written as 16 kHz.
    static int EncodedRate(int rate);

private:
    lame_global_struct* lame_ = nullptr;
    int channels_ = 1;
};

// One output second on a running stream, as the start of its file chunk: the
// complete frames the second finished, unpadded (the samples short of a frame
// wait for the next second). False when the encoder failed.
bool EncodeSecond(Mp3Stream* stream, const int16_t* samples, size_t count, std::vector<uint8_t>* chunk);
// Pads a chunk with zero bytes to at least kChunkBytes.
void PadChunk(std::vector<uint8_t>* chunk);

}  // namespace sonrex
