#pragma once
// The playback test's sound file: a RIFF WAVE of 16-bit PCM, mono or stereo,
// at any usual rate, turned into the engine's 48 kHz mono.
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::engine {

constexpr size_t kMaxWavFileBytes = 64u << 20;

// False (out untouched) for anything else: another format, a cut or
// inconsistent chunk, no samples.
bool parseWav(const uint8_t* data, size_t size, std::vector<int16_t>& out);
bool readWavFile(const std::string& path, std::vector<int16_t>& out);

}  // namespace orvex::engine
