#pragma once
// The one format both devices are brought to before they are mixed.

namespace sonrex {

constexpr int kMaxOutputRate = 32000;
constexpr int kMp3ModeJointStereo = 1;
constexpr int kMp3ModeMono = 3;
// One second of MP3 in the file takes at least this many bytes.
constexpr int kChunkBytes = 4000;

struct DeviceFormat {
    int blockAlign = 0;
    int bytesPerSecond = 0;
    int channels = 0;
    int rate = 0;
};

struct OutputFormat {
    int rate = 0;
    int channels = 0;
    int bytesPerSecond = 0;  // n: one output second of 16-bit samples
    int mode = kMp3ModeMono;
};

// The smaller rate, at most 32 kHz; mono when either device is mono.
inline OutputFormat OutputFormatOf(const DeviceFormat& microphone, const DeviceFormat& soundCard) {
    OutputFormat out;
    out.rate = microphone.rate < soundCard.rate ? microphone.rate : soundCard.rate;
    if (out.rate > kMaxOutputRate) out.rate = kMaxOutputRate;
    out.channels = (microphone.channels == 1 || soundCard.channels == 1) ? 1 : 2;
    out.bytesPerSecond = out.rate * out.channels * 2;
    out.mode = out.channels == 1 ? kMp3ModeMono : kMp3ModeJointStereo;
    return out;
}

}  // namespace sonrex
