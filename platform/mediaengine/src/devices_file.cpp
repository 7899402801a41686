/*
 * Builds the engine's configuration from one of two places: the JSON file named by
 * ORVEX_ENGINE_CONFIG, or the devices found on the machine. loadEngineConfig chooses; a file goes
 * through readEngineConfigFile and then parseEngineConfig. A file that cannot be used yields a
 * logged warning and default settings, not an error and not the machine's devices.
 */
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "engine_config.h"
#include "engine_trace_service.h"
#include "media_devices.h"

namespace orvex::engine {
namespace {

constexpr size_t kMaxConfigFileBytes = 1 << 20;
constexpr double kMaxToneHz = 20000.0;

EngineConfig fallback(const std::string& why) {
    TraceService::engineLine(kTraceWarning, "engine config " + why + "; using defaults");
    return EngineConfig{};
}

// A missing key gives an empty list. Entries keep the file's order, which matters because the
// first one is the default selection.
std::vector<EngineDevice> readDevices(const cJSON* root, const char* key) {
    std::vector<EngineDevice> out;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(root, key)) {
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(entry, "id");
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(entry, "name");
        const cJSON* tone = cJSON_GetObjectItemCaseSensitive(entry, "tone_hz");
        const cJSON* source = cJSON_GetObjectItemCaseSensitive(entry, "source");
        // A device needs an id: the SDK selects by it and drops entries without.
        if (!cJSON_IsString(id) || *id->valuestring == '\0') continue;
        EngineDevice device;
        // Holds for speakers and cameras as well; parseEngineConfig sets it again for microphones.
        device.synthetic = true;
        device.id = id->valuestring;
        device.name = cJSON_IsString(name) ? name->valuestring : "";
        // A number too large for a double parses as infinity and is ignored like a missing one.
        // Finite values are clamped: 25000 becomes 20000 and -5 becomes 0.
        if (cJSON_IsNumber(tone) && std::isfinite(tone->valuedouble)) {
            device.toneHz = std::fmin(std::fmax(tone->valuedouble, 0.0), kMaxToneHz);
        }
        if (cJSON_IsString(source)) device.source = source->valuestring;
        out.push_back(std::move(device));
    }
    return out;
}

// A value of the wrong type counts as missing, but an empty string is returned as it is.
std::string readString(const cJSON* root, const char* key, const std::string& otherwise) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    return cJSON_IsString(item) ? item->valuestring : otherwise;
}

std::vector<EngineDevice> fromMachine(const std::vector<mediadevices::Device>& devices) {
    std::vector<EngineDevice> out;
    for (const mediadevices::Device& device : devices) {
        EngineDevice entry;
        entry.id = device.id;
        entry.name = device.name;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

EngineConfig parseEngineConfig(const std::string& text, const std::string& source) {
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    // Covers both failed parsing, where root is null, and valid JSON of another kind. cJSON_Delete
    // accepts null.
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return fallback(source + " is not a JSON object");
    }
    EngineConfig config;
    config.microphones = readDevices(root, "microphones");
    // A microphone entry that names a source is captured from it and is not synthetic.
    for (EngineDevice& microphone : config.microphones) microphone.synthetic = microphone.source.empty();
    config.speakers = readDevices(root, "speakers");
    config.cameras = readDevices(root, "cameras");
    config.recordingDevice = readString(root, "recording_device", "");
    config.playbackDevice = readString(root, "playback_device", "");
    config.camera = readString(root, "camera", "");
    config.playout = readString(root, "playout", config.playout);
    // May be null. The lookups and type checks below accept that, so a file without "fail" forces
    // nothing.
    const cJSON* fail = cJSON_GetObjectItemCaseSensitive(root, "fail");
    // Needs a JSON true; a 1 does not count.
    config.failInit = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fail, "init"));
    config.failStartCall = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fail, "start_call"));
    // Results forced on the video engine; a non-number or 0 forces nothing.
    const auto result = [&](const char* name) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(fail, name);
        // The limits keep the cast within int, and writing them as a negated range also turns NaN
        // away. 2e9 gives 0, and -3.7 gives -3.
        if (!cJSON_IsNumber(item) || !(item->valuedouble >= -1e9 && item->valuedouble <= 1e9)) return 0;
        return static_cast<int>(item->valuedouble);
    };
    config.startCaptureResult = result("start_capture");
    config.renderResult = result("render");
    // The strings were copied into config, so nothing there points into the tree.
    cJSON_Delete(root);
    return config;
}

EngineConfig readEngineConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fallback(path + " cannot be read");
    // One byte over the limit is enough to tell that a file is too large without reading the rest:
    // a 5 MiB file stops at 1048577 bytes.
    std::string content(kMaxConfigFileBytes + 1, '\0');
    in.read(&content[0], static_cast<std::streamsize>(content.size()));
    // Reading a file shorter than the buffer sets the fail bit as a matter of course, so just
    // bad() marks a real error.
    if (in.bad()) return fallback(path + " cannot be read");
    // Cuts off the unused zero bytes, which would otherwise count toward the size and reach the
    // parser.
    content.resize(static_cast<size_t>(in.gcount()));
    if (content.size() > kMaxConfigFileBytes) return fallback(path + " is too large");
    return parseEngineConfig(content, path);
}

EngineConfig loadEngineConfig() {
    const char* path = std::getenv("ORVEX_ENGINE_CONFIG");
    if (path != nullptr && *path != '\0') {
        EngineConfig config = readEngineConfigFile(path);
        // Set even when the file could not be used, so the chat engine does not turn to the
        // machine's own devices. An empty variable counts as unset.
        config.fromFile = true;
        return config;
    }
    EngineConfig config;
    config.microphones = fromMachine(mediadevices::pulseSources());
    config.speakers = fromMachine(mediadevices::pulseSinks());
    config.cameras = fromMachine(mediadevices::videoCaptureDevices());
    return config;
}

}  // namespace orvex::engine
