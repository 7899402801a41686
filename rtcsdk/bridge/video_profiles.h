#pragma once
// The fixed table that turns a video profile number into resolution, frame
// rate and bitrate, its one writable custom row (id -1), and the keys of the
// engine's profile document that override bitrates. The table is per process.
#include <cstdint>

#include "json_wrapper.h"
#include "media_engine.h"

namespace orvex::rtc::che {

struct VideoProfileRow {
    int32_t id;
    int16_t width;  // landscape: width >= height in every built-in row
    int16_t height;
    int16_t frameRate;
    int16_t bitrateKbps;
};

constexpr int kVideoProfileRows = 32;
constexpr int32_t kCustomVideoProfile = -1;

// The row of `profileId` into `out` (width and height swapped unless
// landscape); an "audioEngine" with "rirud" true and a positive
// "maxBitRateSupported" (bit/s) replaces the bitrate. False, and `out`
// untouched, when the table has no such row. Any thread.
bool findVideoProfile(const commons::cjson::JsonWrapper& profile, int32_t profileId, bool landscape,
                      VideoEncoderConfig& out);

// Rewrites the custom row with the low 16 bits of each value. Any thread.
void setCustomVideoProfile(int32_t width, int32_t height, int32_t frameRate, int32_t bitrateKbps);

// A member of the profile's "audioEngine" object, or `defaultValue` when the
// document, the object or the member is missing (bool: or not a bool).
bool getAudioEngineBool(const commons::cjson::JsonWrapper& profile, const char* key, bool defaultValue);
int32_t getAudioEngineInt(const commons::cjson::JsonWrapper& profile, const char* key, int32_t defaultValue);
// "rirud": whether "maxBitRateSupported" overrides bitrates.
bool getAudioEngineAppFlag(const commons::cjson::JsonWrapper& profile, bool defaultValue);
// "maxBitRateSupported" in bit/s, unscaled.
int32_t getMaxBitRateSupported(const commons::cjson::JsonWrapper& profile, int32_t defaultValue);

}  // namespace orvex::rtc::che
