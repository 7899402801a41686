// Outside files the engine reads: the first byte picks the playback test's
// WAV (even) or the device file (odd); the rest is the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_config.h"
#include "wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        std::vector<int16_t> samples;
        if (orvex::engine::parseWav(data + 1, size - 1, samples) && samples.empty()) std::abort();
    } else {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        const orvex::engine::EngineConfig config = orvex::engine::parseEngineConfig(text, "fuzz input");
        for (const auto& device : config.microphones) {
            if (device.id.empty() || device.toneHz < 0) std::abort();
        }
    }
    return 0;
}
