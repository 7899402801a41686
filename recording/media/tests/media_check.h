#pragma once
// Reading recordings back for tests: ffprobe's view of the streams, decoded
// pictures and samples from ffmpeg, and the frequency content of a tone.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mediacheck {

// Runs a shell command; its standard output in *out. True when it exited 0.
bool Run(const std::string& command, std::string* out = nullptr);

struct Stream {
    std::map<std::string, std::string> fields;  // ffprobe's names
    std::string operator[](const std::string& key) const;
};

struct Probe {
    bool readable = false;
    std::string error;
    std::vector<Stream> streams;
    double duration = 0;
    const Stream* first(const std::string& codecType) const;
};

Probe ProbeFile(const std::string& path);

// Picture number `index` of the first video stream, scaled to width x height,
// as RGB bytes; empty when it cannot be decoded.
std::vector<uint8_t> DecodePicture(const std::string& path, int index, int width, int height);
// Share of the picture's pixels that are plainly red.
double RedShare(const std::vector<uint8_t>& rgb);

// The first audio stream, mixed to mono, as float samples at `rate`.
std::vector<float> DecodeAudio(const std::string& path, int rate);

// The frequency (Hz) with the most power between from and to, scanned in
// steps, over samples[begin, begin + count).
double DominantFrequency(const std::vector<float>& samples, size_t begin, size_t count, int rate,
                         double from, double to, double step);
// Power at `frequency` divided by the median power of the scan: how plainly
// one tone stands out of the rest.
double ToneProminence(const std::vector<float>& samples, size_t begin, size_t count, int rate,
                      double frequency, double from, double to, double step);

// Root mean square of samples[begin, begin + count).
double Rms(const std::vector<float>& samples, size_t begin, size_t count);

// A mono 16-bit WAV file with a sine tone.
void WriteToneWav(const std::string& path, double frequency, double seconds, int rate);

}  // namespace mediacheck
