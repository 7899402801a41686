/*
 * Looks up encoder settings by profile number and lets the engine's profile document replace the
 * bitrate. findVideoProfile scans the table, copies the matching row, orients it and then asks the
 * audioEngine readers for the override. Only row 0 changes at run time, so only its values are
 * guarded by the mutex.
 */
#include "video_profiles.h"

#include <mutex>

namespace orvex::rtc::che {
namespace {

constexpr char kAudioEngine[] = "audioEngine";
constexpr char kAppFlagKey[] = "rirud";
constexpr char kMaxBitRateKey[] = "maxBitRateSupported";

// Row 0 is the custom row; the others never change.
VideoProfileRow g_profiles[kVideoProfileRows] = {
    {-1, 0, 0, 0, 0},          {0, 160, 120, 15, 65},      {2, 120, 120, 15, 50},
    {10, 320, 180, 15, 140},   {12, 180, 180, 15, 100},    {13, 240, 180, 15, 120},
    {20, 320, 240, 15, 200},   {22, 240, 240, 15, 140},    {23, 424, 240, 15, 220},
    {30, 640, 360, 15, 400},   {32, 360, 360, 15, 260},    {33, 640, 360, 30, 600},
    {35, 360, 360, 30, 400},   {36, 480, 360, 15, 320},    {37, 480, 360, 30, 490},
    {40, 640, 480, 15, 500},   {42, 480, 480, 15, 400},    {43, 640, 480, 30, 750},
    {45, 480, 480, 30, 600},   {47, 848, 480, 15, 610},    {48, 848, 480, 30, 930},
    {50, 1280, 720, 15, 1130}, {52, 1280, 720, 30, 1710},  {54, 960, 720, 15, 910},
    {55, 960, 720, 30, 1380},  {60, 1920, 1080, 15, 2080}, {62, 1920, 1080, 30, 3150},
    {64, 1920, 1080, 60, 4780}, {66, 2560, 1440, 30, 4850}, {67, 2560, 1440, 60, 7350},
    {70, 3840, 2160, 30, 8190}, {72, 3840, 2160, 60, 13500},
};

// The custom row is written by API threads and read by the engine thread.
std::mutex g_custom_mutex;

// Keeps the low 16 bits and reads them as signed: 70000 becomes 4464 and 40000 becomes -25536.
// Out-of-range input wraps and is not clamped.
int16_t low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

}  // namespace

bool findVideoProfile(const commons::cjson::JsonWrapper& profile, int32_t profileId, bool landscape,
                      VideoEncoderConfig& out) {
    // A local copy, so the lock is held just for copying the custom row and not during the JSON
    // lookups below.
    VideoProfileRow row{};
    bool found = false;
    for (int i = 0; i < kVideoProfileRows && !found; ++i) {
        // The id can be read without the lock even for row 0, because setCustomVideoProfile never
        // writes it.
        if (g_profiles[i].id != profileId) continue;
        if (i == 0) {
            std::lock_guard<std::mutex> lock(g_custom_mutex);
            row = g_profiles[0];
        } else {
            row = g_profiles[i];
        }
        found = true;
    }
    // Must stay ahead of the first write to out, since callers rely on a failed lookup leaving it
    // unchanged.
    if (!found) return false;

    out.width = landscape ? row.width : row.height;
    out.height = landscape ? row.height : row.width;
    out.frameRate = row.frameRate;
    out.bitrateKbps = row.bitrateKbps;
    if (getAudioEngineAppFlag(profile, false)) {
        // With -1 as default, a missing limit fails the test for a positive value and the table's
        // bitrate stays.
        const int32_t maxBitRate = getMaxBitRateSupported(profile, -1);
        // Converts bit/s to kbit/s, rounding down: 800000 gives 800, while 999 gives 0.
        if (maxBitRate > 0) out.bitrateKbps = maxBitRate / 1000;
    }
    return true;
}

void setCustomVideoProfile(int32_t width, int32_t height, int32_t frameRate, int32_t bitrateKbps) {
    // Held over all four assignments, so a concurrent lookup gets either the old row or the new
    // one, never a mixture.
    std::lock_guard<std::mutex> lock(g_custom_mutex);
    VideoProfileRow& row = g_profiles[0];
    row.width = low16(width);
    row.height = low16(height);
    row.frameRate = low16(frameRate);
    row.bitrateKbps = low16(bitrateKbps);
}

bool getAudioEngineBool(const commons::cjson::JsonWrapper& profile, const char* key, bool defaultValue) {
    // Covers a wrapper with no parsed document. When the document is valid but lacks the object or
    // the key, the default passed to the lookup below takes over.
    if (!profile.isValid()) return defaultValue;
    return profile.getObject(kAudioEngine).getBooleanValue(key, defaultValue);
}

int32_t getAudioEngineInt(const commons::cjson::JsonWrapper& profile, const char* key, int32_t defaultValue) {
    if (!profile.isValid()) return defaultValue;
    return profile.getObject(kAudioEngine).getIntValue(key, defaultValue);
}

bool getAudioEngineAppFlag(const commons::cjson::JsonWrapper& profile, bool defaultValue) {
    return getAudioEngineBool(profile, kAppFlagKey, defaultValue);
}

int32_t getMaxBitRateSupported(const commons::cjson::JsonWrapper& profile, int32_t defaultValue) {
    return getAudioEngineInt(profile, kMaxBitRateKey, defaultValue);
}

}  // namespace orvex::rtc::che
