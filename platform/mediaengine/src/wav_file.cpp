/*
 * Turns a 16-bit PCM WAV file, mono or stereo, into mono samples at the engine's rate. The file is
 * read whole into memory, its chunks are walked until the sample data is found, and the sound is
 * then mixed down and resampled in one pass. The output vector is replaced only on success, so
 * after a failure the caller still has its old contents.
 */
#include "wav_file.h"

#include <cstring>
#include <fstream>

#include "audio_codec.h"

namespace orvex::engine {
namespace {

constexpr uint32_t kMinWavRate = 8000;
constexpr uint32_t kMaxWavRate = 192000;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool parseWav(const uint8_t* data, size_t size, std::vector<int16_t>& out) {
    if (data == nullptr || size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        return false;
    }
    uint16_t channels = 0;
    uint32_t rate = 0;
    bool haveFormat = false;
    const uint8_t* samples = nullptr;
    size_t sampleBytes = 0;
    size_t pos = 12;
    // pos never exceeds size here, so the unsigned subtraction cannot wrap.
    while (size - pos >= 8) {
        const uint8_t* chunk = data + pos;
        const size_t length = le32(chunk + 4);
        // Compared with what remains, not added to pos, so a huge length cannot overflow the
        // check.
        if (length > size - pos - 8) return false;
        const uint8_t* body = chunk + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16) return false;
            const uint16_t format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            const uint16_t bits = le16(body + 14);
            if (format != 1 || bits != 16 || (channels != 1 && channels != 2)) return false;
            if (rate < kMinWavRate || rate > kMaxWavRate) return false;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            samples = body;
            sampleBytes = length;
            // The walk ends at the sample data, so a format chunk placed after it is not seen and
            // the file is refused.
            break;
        }
        pos += 8 + length + (length & 1);  // chunks are padded to even sizes
        // An odd last chunk without its padding byte puts pos one past the end.
        if (pos > size) break;
    }
    if (!haveFormat || samples == nullptr) return false;
    // A partial frame at the end is cut off by the division.
    const size_t frames = sampleBytes / (2u * channels);
    if (frames == 0) return false;
    // Linear interpolation to 48 kHz is plenty for a device test's sound.
    const size_t outFrames = static_cast<size_t>(static_cast<uint64_t>(frames) * kSampleRate / rate);
    if (outFrames == 0) return false;
    auto mono = [&](size_t frame) {
        const uint8_t* p = samples + frame * 2u * channels;
        int value = static_cast<int16_t>(le16(p));
        // The sum is made in int, so two loud channels cannot overflow before being halved.
        if (channels == 2) value = (value + static_cast<int16_t>(le16(p + 2))) / 2;
        return value;
    };
    std::vector<int16_t> result(outFrames);
    for (size_t i = 0; i < outFrames; ++i) {
        const double at = static_cast<double>(i) * rate / kSampleRate;
        const size_t a = static_cast<size_t>(at);
        // The last input frame has no successor and is blended with itself, which avoids reading
        // past the samples.
        const size_t b = a + 1 < frames ? a + 1 : a;
        const double t = at - static_cast<double>(a);
        result[i] = static_cast<int16_t>(mono(a) + (mono(b) - mono(a)) * t);
    }
    out = std::move(result);
    return true;
}

bool readWavFile(const std::string& path, std::vector<int16_t>& out) {
    // Opened at the end so that tellg gives the size, which is checked against the limit before
    // any memory is taken for it.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<uint64_t>(size) > kMaxWavFileBytes) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // A short read counts as failure, so a partly filled buffer is not parsed.
    if (in.gcount() != size) return false;
    return parseWav(bytes.data(), bytes.size(), out);
}

}  // namespace orvex::engine
