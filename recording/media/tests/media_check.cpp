/*
 * Runs ffprobe and ffmpeg as shell commands and turns their output into values a test can compare.
 * Paths pass through Quote and commands through Run, whose captured bytes are then parsed as text
 * or taken as raw pixels and samples. The frequency measures share one Goertzel routine and work
 * on windows of decoded samples, cut short where the samples end. Failures come back as empty
 * results or an unreadable Probe, not as exceptions of this code's own.
 */
#include "media_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mediacheck {
namespace {

// A single quote cannot be escaped inside shell single quotes, so each one closes the string, adds
// an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The result grows with the window's length and is not normalised, so compare powers only over
// windows of the same size.
double Power(const std::vector<float>& samples, size_t begin, size_t count, int rate, double frequency) {
    // Goertzel: the power of one frequency.
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
    double previous = 0, beforePrevious = 0;
    for (size_t i = begin; i < begin + count && i < samples.size(); ++i) {
        const double current = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

}  // namespace

bool Run(const std::string& command, std::string* out) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (out) *out = std::move(output);
    return status == 0;
}

std::string Stream::operator[](const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// The pointer leads into this Probe's own vector, so the Probe must outlive it and its streams
// stay unchanged.
const Stream* Probe::first(const std::string& codecType) const {
    for (const Stream& stream : streams) {
        if (stream["codec_type"] == codecType) return &stream;
    }
    return nullptr;
}

Probe ProbeFile(const std::string& path) {
    Probe probe;
    std::string out;
    const std::string command =
        "ffprobe -v error -show_entries "
        "stream=codec_type,codec_name,width,height,pix_fmt,r_frame_rate,avg_frame_rate,nb_frames,"
        "sample_rate,channels,start_time,duration:format=duration -of compact " +
        Quote(path) + " 2>&1";
    if (!Run(command, &out)) {
        probe.error = out;
        return probe;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> fields;
        std::istringstream parts(line);
        std::string part;
        std::string section;
        while (std::getline(parts, part, '|')) {
            const size_t equals = part.find('=');
            // A compact line looks like stream|codec_name=h264|width=960: the part without an
            // equals sign names the section, the others are fields.
            if (equals == std::string::npos) {
                section = part;
            } else {
                fields[part.substr(0, equals)] = part.substr(equals + 1);
            }
        }
        if (section == "stream") probe.streams.push_back(Stream{fields});
        // A duration that is absent or not a number becomes 0.
        if (section == "format") probe.duration = std::atof(fields["duration"].c_str());
    }
    probe.readable = true;
    return probe;
}

std::vector<uint8_t> DecodePicture(const std::string& path, int index, int width, int height) {
    std::string out;
    const std::string command = "ffmpeg -v error -i " + Quote(path) + " -map 0:v:0 -vf 'select=eq(n\\," +
                                std::to_string(index) + "),scale=" + std::to_string(width) + ":" +
                                std::to_string(height) + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
    // An index past the last picture can yield no bytes even when ffmpeg succeeds, so the size
    // decides too: 48 x 27 needs exactly 3888 bytes.
    if (!Run(command, &out) || out.size() != static_cast<size_t>(width) * height * 3) return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

double RedShare(const std::vector<uint8_t>& rgb) {
    if (rgb.empty()) return 0;
    size_t red = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        if (rgb[i] > 200 && rgb[i + 1] < 60 && rgb[i + 2] < 60) ++red;
    }
    return static_cast<double>(red) / (rgb.size() / 3);
}

std::vector<float> DecodeAudio(const std::string& path, int rate) {
    std::string out;
    const std::string command = "ffmpeg -v error -i " + Quote(path) + " -map 0:a:0 -ac 1 -ar " +
                                std::to_string(rate) + " -f f32le - 2>/dev/null";
    if (!Run(command, &out)) return {};
    // The division drops an incomplete sample at the end. The bytes are copied unconverted, which
    // relies on a little-endian host.
    std::vector<float> samples(out.size() / sizeof(float));
    std::memcpy(samples.data(), out.data(), samples.size() * sizeof(float));
    return samples;
}

double DominantFrequency(const std::vector<float>& samples, size_t begin, size_t count, int rate,
                         double from, double to, double step) {
    // Starting below zero lets silence, with power 0, still select the first candidate. Ties keep
    // the lower frequency, and an empty range returns 0. The step must be positive for the scan to
    // end.
    double best = 0, bestPower = -1;
    for (double f = from; f <= to; f += step) {
        const double power = Power(samples, begin, count, rate, f);
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

double ToneProminence(const std::vector<float>& samples, size_t begin, size_t count, int rate,
                      double frequency, double from, double to, double step) {
    std::vector<double> powers;
    for (double f = from; f <= to; f += step) powers.push_back(Power(samples, begin, count, rate, f));
    if (powers.empty()) return 0;
    // Only the middle element needs its sorted place; 100 to 3000 in steps of 10 gives 291 powers,
    // so index 145.
    std::nth_element(powers.begin(), powers.begin() + powers.size() / 2, powers.end());
    const double median = powers[powers.size() / 2];
    const double tone = Power(samples, begin, count, rate, frequency);
    // Digital silence has a zero median, so the bare power is returned instead of dividing by
    // zero.
    return median > 0 ? tone / median : tone;
}

double Rms(const std::vector<float>& samples, size_t begin, size_t count) {
    double sum = 0;
    size_t n = 0;
    // n counts the samples really read, so a window running past the end is averaged over what
    // exists.
    for (size_t i = begin; i < begin + count && i < samples.size(); ++i, ++n) sum += double{samples[i]} * samples[i];
    return n > 0 ? std::sqrt(sum / n) : 0;
}

void WriteToneWav(const std::string& path, double frequency, double seconds, int rate) {
    const uint32_t count = static_cast<uint32_t>(seconds * rate);
    const uint32_t dataBytes = count * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 bytes of header minus 8 is 36.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (uint32_t i = 0; i < count; ++i) {
        const double value = 0.5 * std::sin(2.0 * M_PI * frequency * i / rate);
        // Half amplitude peaks near 16383, well inside 16 bits; the second cast keeps the bit
        // pattern of negative values.
        u16(static_cast<uint16_t>(static_cast<int16_t>(value * 32767)));
    }
}

}  // namespace mediacheck
