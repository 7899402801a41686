/*
 * Supplies device lists and a live microphone level. loadDevices() picks one of two sources: a
 * JSON file, read by parseDeviceFile() and parseDeviceText(), or the machine's own cameras and
 * PulseAudio sources; both fill a DeviceSet. PulseLevelReader works apart from that set: its
 * constructor opens a source, then readBlockLevel() turns the same main loop by hand until a block
 * of samples is there.
 */
#include "devices.h"

#include <cjson/cJSON.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "media_devices.h"

namespace tandema {
namespace {

constexpr size_t kMaxDeviceFileBytes = 1 << 20;
constexpr std::chrono::milliseconds kPulseQueryTimeout{5000};
constexpr int kLevelSampleRate = 16000;
constexpr int kLevelBlockSamples = kLevelSampleRate / 10;  // 100 ms

void logLine(const std::string& line) {
    std::fprintf(stderr, "tandema: %s\n", line.c_str());
}

// A missing key gives an empty list, since the iteration macro accepts a null array. Entries
// lacking either string are skipped; the rest keep the file's order, duplicates included.
std::vector<DeviceInfo> readList(const cJSON* root, const char* key) {
    std::vector<DeviceInfo> out;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, key);
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(entry, "name");
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(entry, "id");
        if (!cJSON_IsString(name) || !cJSON_IsString(id)) continue;
        out.push_back({name->valuestring, id->valuestring});
    }
    return out;
}

std::string readString(const cJSON* root, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

std::vector<DeviceInfo> toDeviceInfo(const std::vector<mediadevices::Device>& devices) {
    std::vector<DeviceInfo> out;
    for (const mediadevices::Device& device : devices) out.push_back({device.name, device.id});
    return out;
}

}  // namespace

DeviceSet parseDeviceFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content;
    if (in) {
        // Asking for one byte over the limit makes an oversized file show by its length alone. A
        // shorter file ends the read with eofbit and failbit set, which is normal here, so the
        // check below uses bad() and not fail().
        content.resize(kMaxDeviceFileBytes + 1);
        in.read(&content[0], static_cast<std::streamsize>(content.size()));
        content.resize(static_cast<size_t>(in.gcount()));
    }
    if (!in.is_open() || in.bad() || content.size() > kMaxDeviceFileBytes) {
        DeviceSet set;
        set.fromFile = true;
        logLine("device file " + path + " cannot be read");
        return set;
    }
    return parseDeviceText(content, path);
}

DeviceSet parseDeviceText(const std::string& content, const std::string& source) {
    DeviceSet set;
    set.fromFile = true;
    cJSON* root = cJSON_ParseWithLength(content.data(), content.size());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        logLine("device file " + source + " is not a JSON object");
        return set;
    }
    set.cameras = readList(root, "cameras");
    set.microphones = readList(root, "microphones");
    set.activeCamera = readString(root, "active_camera");
    set.activeMicrophone = readString(root, "active_microphone");
    const cJSON* level = nullptr;
    cJSON_ArrayForEach(level, cJSON_GetObjectItemCaseSensitive(root, "levels")) {
        // Clamped while still a double, because converting a value outside int's range is
        // undefined. 150 becomes 100 and 42.9 is cut to 42.
        if (cJSON_IsNumber(level)) set.levels.push_back(static_cast<int>(std::clamp(level->valuedouble, 0.0, 100.0)));
    }
    cJSON_Delete(root);
    // The recorder takes the microphone's id as its input name.
    for (const DeviceInfo& mic : set.microphones) set.recorderMicrophones.push_back({mic.id, mic.id});
    return set;
}

// An empty TANDEMA_DEVICES counts as unset. Once a file is named, the machine is not consulted,
// even if the file proves unreadable. The machine path leaves the active ids and levels empty.
DeviceSet loadDevices() {
    const char* file = std::getenv("TANDEMA_DEVICES");
    if (file && *file) return parseDeviceFile(file);
    DeviceSet set;
    set.cameras = toDeviceInfo(mediadevices::videoCaptureDevices());
    set.microphones = toDeviceInfo(mediadevices::pulseSources());
    for (const DeviceInfo& source : set.microphones) set.recorderMicrophones.push_back({source.id, source.id});
    return set;
}

// `width` must be at least 1, as width - 1 would wrap around at 0. With width 5 and the bytes 61
// 62 63 C3 A9, n starts at 4, where A9 is a continuation byte, so it drops to 3 and only "abc" is
// copied.
void copyText(char* field, size_t width, const std::string& text) {
    std::memset(field, 0, width);
    size_t n = std::min(text.size(), width - 1);
    // Never leave half a UTF-8 character at the cut.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text.data(), n);
}

// Blocks until the stream is ready, a step fails or the deadline passes. stream_ is set only at
// PA_STREAM_READY, so ok() means ready to record; after a failure the destructor still releases
// the loop and context.
PulseLevelReader::PulseLevelReader(const std::string& source) {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "tandema");
    if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        logLine("record test: no PulseAudio server");
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPulseQueryTimeout;
    pa_stream* stream = nullptr;
    while (std::chrono::steady_clock::now() < deadline) {
        pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
        if (state == PA_CONTEXT_READY && !stream) {
            pa_sample_spec spec{};
            spec.format = PA_SAMPLE_S16LE;
            spec.rate = kLevelSampleRate;
            spec.channels = 1;
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.fragsize = kLevelBlockSamples * 2;
            stream = pa_stream_new(context_, "level test", &spec, nullptr);
            if (!stream || pa_stream_connect_record(stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) break;
        }
        if (stream) {
            pa_stream_state_t st = pa_stream_get_state(stream);
            if (st == PA_STREAM_READY) {
                stream_ = stream;
                return;
            }
            if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) break;
        }
        if (!iterate()) break;
    }
    if (stream) pa_stream_unref(stream);
    logLine("record test cannot open " + source);
}

// Released in reverse order of creation: the stream uses the context, and the context uses the
// loop.
PulseLevelReader::~PulseLevelReader() {
    if (stream_) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
}

// One turn of the loop. The wait is in microseconds, so at most 100 ms, which lets the constructor
// check its deadline even when no event arrives.
bool PulseLevelReader::iterate() {
    return pa_mainloop_prepare(loop_, 100 * 1000) >= 0 && pa_mainloop_poll(loop_) >= 0 &&
           pa_mainloop_dispatch(loop_) >= 0;
}

// Surplus samples stay in pending_ for the next call: with 1000 waiting and 1000 arriving, 1600
// are used and 400 remain.
int PulseLevelReader::readBlockLevel() {
    if (!stream_) return -1;
    while (pending_.size() < static_cast<size_t>(kLevelBlockSamples)) {
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return -1;
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_readable_size(stream_) > 0 && pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0) {
            if (data) {
                const auto* samples = static_cast<const int16_t*>(data);
                pending_.insert(pending_.end(), samples, samples + bytes / 2);
            } else {
                pending_.insert(pending_.end(), bytes / 2, 0);  // a hole: silence
            }
            // A hole must be dropped just like data, or the next peek would return the same
            // fragment again.
            pa_stream_drop(stream_);
            continue;
        }
        if (!iterate()) return -1;
    }
    // Widening to int before abs() lets -32768 become 32768. A peak of 16384 gives 1638400 / 32767
    // = 50; peaks below 328 give 0.
    int peak = 0;
    for (int i = 0; i < kLevelBlockSamples; ++i) peak = std::max(peak, std::abs(static_cast<int>(pending_[i])));
    pending_.erase(pending_.begin(), pending_.begin() + kLevelBlockSamples);
    return std::min(100, peak * 100 / 32767);
}

}  // namespace tandema
