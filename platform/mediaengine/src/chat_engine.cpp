/*
 * Turns keyed parameters and call control into actions on one audio and one video engine. The
 * typed setters pass through applyKey, which checks and acts on known keys, then through store,
 * which keeps the value as JSON text. getParameter goes the other way: answerKey reports live
 * state, and the stored text is the fallback. init must succeed before initVideo or startCall
 * will, and initVideo before getVideoEngine hands anything out. mutex_ guards the changing state
 * and is not recursive, while config_ is const and is read without it.
 */
#include "chat_engine.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <climits>
#include <memory>
#include <new>

#include "wav_file.h"

namespace orvex::engine {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = -1;
constexpr int kBadValue = -2;
constexpr int kNotMine = 1;  // never a setter's result: the key is only stored
constexpr int kMaxChannelProfile = 2;

std::atomic<int> g_engineCount{0};

// Out-of-range numbers saturate instead of overflowing the conversion.
int toInt(double value) {
    // NaN is the one value unequal to itself, and converting it to int would be undefined.
    if (!(value == value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    // In range by now, so the cast just drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int>(value);
}

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// An empty result means printing failed, since no JSON value prints as nothing. The text is copied
// so that cJSON's buffer can be freed here.
std::string printJson(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    if (text == nullptr) return "";
    std::string result = text;
    cJSON_free(text);
    return result;
}

// Adds quotes and escapes, so even an empty string gives two quote characters. Callers can
// therefore read an empty result as failure.
std::string jsonString(const std::string& text) {
    JsonPtr item(cJSON_CreateString(text.c_str()), cJSON_Delete);
    return item ? printJson(item.get()) : "";
}

// The default selection: the configured one when listed, else the first.
std::string defaultDevice(const std::vector<EngineDevice>& devices, const std::string& configured) {
    // A configured id that is not listed is passed over: "b" with just "a" listed selects "a".
    for (const EngineDevice& device : devices) {
        if (device.id == configured) return configured;
    }
    return devices.empty() ? "" : devices.front().id;
}

// Carries one result out to the caller, who owns it and must end it with release(). The private
// destructor rules out stack objects and outside deletes. The pointer from text() dies with the
// object.
class ParameterValue final : public media::IParameterValue {
public:
    explicit ParameterValue(std::string text) : text_(std::move(text)) {}
    const char* text() const override { return text_.c_str(); }
    void release() override { delete this; }

private:
    ~ParameterValue() = default;
    std::string text_;
};

}  // namespace

ChatEngine::ChatEngine(const char* profile) : number_(++g_engineCount), config_(loadEngineConfig()) {
    recordingDevice_ = defaultDevice(config_.microphones, config_.recordingDevice);
    playbackDevice_ = defaultDevice(config_.speakers, config_.playbackDevice);
    // Stays false when the configured speaker is empty or not listed, even though playbackDevice_
    // then names the first speaker. init then passes no sink name.
    playbackChosen_ = !config_.playbackDevice.empty() && playbackDevice_ == config_.playbackDevice;
    camera_ = defaultDevice(config_.cameras, config_.camera);
    video_.setCamera(cameraChoice(camera_));
    if (const EngineDevice* mic = findDevice(config_.microphones, recordingDevice_)) {
        audio_.setMicrophone(mic->captured(), mic->synthetic, mic->toneHz);
    } else {
        // Nothing listed: the server's default source, unless the device file
        // stands in for the machine.
        audio_.setMicrophone("", config_.fromFile, kDefaultToneHz);
    }
    video_.setForcedResults(config_.startCaptureResult, config_.renderResult);
    // audio_ is declared before video_ and so destroyed after it, which keeps this pointer valid
    // for video_'s whole life.
    video_.setAudioEngine(&audio_);
    // Comes last so that the profile's keys override the defaults chosen above. A profile that
    // does not parse leaves those defaults standing.
    if (profile != nullptr && *profile != '\0') setParameters(profile);
}

// The machine's cameras are captured; the device file's are doubles: the
// pattern, or the GStreamer source its entry names in front of the capture.
CameraChoice ChatEngine::cameraChoice(const std::string& id) const {
    CameraChoice choice;
    choice.device = id;
    if (!config_.fromFile) {
        choice.pattern = false;
        return choice;
    }
    const EngineDevice* device = findDevice(config_.cameras, id);
    choice.source = device != nullptr ? device->source : "";
    // An entry without a source, or an id that is not listed, ends up with the pattern.
    choice.pattern = choice.source.empty();
    return choice;
}

// Stops both engines while the object is still whole, then frees it. The pointer must not be used
// after this call.
void ChatEngine::release() {
    terminate();
    delete this;
}

int ChatEngine::init(media::IChatEngineObserver* observer) {
    std::string target = config_.playout;
    std::string sinkName;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Fails before initialized_ is set, so on a fresh engine startCall and initVideo keep
        // failing too.
        if (config_.failInit) return kFailed;
        observer_ = observer;
        initialized_ = true;
        if (playbackChosen_) sinkName = playbackDevice_;
    }
    // The engine's number keeps engines from sharing a playout file: for the second engine
    // "file:/tmp/out" becomes "file:/tmp/out/engine-2.pcm". Targets without the prefix pass
    // unchanged.
    if (target.rfind("file:", 0) == 0) target += "/engine-" + std::to_string(number_) + ".pcm";
    audio_.start(target, sinkName);
    return kOk;
}

int ChatEngine::initVideo() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return kFailed;
    videoInitialized_ = true;
    return kOk;
}

// Clears the flags first, so that a startCall or initVideo arriving during the shutdown fails.
// release() calls this as well, so it may run on an engine already terminated or never
// initialized.
int ChatEngine::terminate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calling_ = false;
        initialized_ = false;
        videoInitialized_ = false;
        observer_ = nullptr;
    }
    // Outside the lock: the engine's threads may be inside an SDK callback
    // that calls back in here.
    audio_.setCalling(false);
    // Video shuts down while audio_, which it was handed in the constructor, has not yet been
    // stopped.
    video_.shutdown();
    audio_.stop();
    return kOk;
}

// The flag and both engines change under one lock, so a stopCall from another thread cannot slip
// in between and leave audio and video in different states.
int ChatEngine::startCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || config_.failStartCall) return kFailed;
    calling_ = true;
    audio_.setCalling(true);
    video_.setCalling(true);
    return kOk;
}

int ChatEngine::stopCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    calling_ = false;
    audio_.setCalling(false);
    video_.setCalling(false);
    return kOk;
}

bool ChatEngine::isCalling() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calling_;
}

// Sends each member to the setter for its JSON type. Null and array members match no branch and
// count as failures: {"che.audio.mute_me":true,"x":null} mutes and still returns kFailed.
int ChatEngine::setParameters(const char* json) {
    if (json == nullptr) return kFailed;
    JsonPtr root(cJSON_Parse(json), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) return kFailed;
    int result = kOk;
    for (const cJSON* member = root->child; member != nullptr; member = member->next) {
        int r = kFailed;
        if (cJSON_IsBool(member)) {
            r = setBoolParameter(member->string, cJSON_IsTrue(member));
        } else if (cJSON_IsNumber(member)) {
            r = setIntParameter(member->string, toInt(member->valuedouble));
        } else if (cJSON_IsString(member)) {
            r = setStringParameter(member->string, member->valuestring);
        } else if (cJSON_IsObject(member)) {
            // If printing fails, the empty text does not parse in setObjectParameter and the
            // member is reported as failed.
            r = setObjectParameter(member->string, printJson(member).c_str());
        }
        // A member's own code, such as kBadValue, is folded into kFailed here. Callers of the
        // single setters see it unchanged.
        if (r != kOk) result = kFailed;  // the other members still apply
    }
    return result;
}

media::IAudioEngine* ChatEngine::getAudioEngine() { return &audio_; }
media::IVideoEngine* ChatEngine::getVideoEngine() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null before initVideo and again after terminate.
    return videoInitialized_ ? &video_ : nullptr;
}

// Both engines write into the same buffer, seen as an array of uint32_t. No size is passed, so the
// caller must provide room for the counters of both.
int ChatEngine::getPerformanceCounters(void* counters) {
    if (counters == nullptr) return kFailed;
    audio_.fillCounters(static_cast<uint32_t*>(counters));
    video_.fillCounters(static_cast<uint32_t*>(counters));
    return kOk;
}

// Acts first and stores after, as the other setters do: a refused value leaves the text stored
// earlier in place. Keys the engine does not know are stored without further checks.
int ChatEngine::setBoolParameter(const char* key, bool value) {
    if (key == nullptr) return kFailed;
    const int result = applyKey(key, KeyValue{KeyValue::kBool, value, 0, {}});
    if (result != kOk && result != kNotMine) return result;
    return store(key, value ? "true" : "false");
}

int ChatEngine::setIntParameter(const char* key, int value) {
    if (key == nullptr) return kFailed;
    const int result = applyKey(key, KeyValue{KeyValue::kInt, false, value, {}});
    if (result != kOk && result != kNotMine) return result;
    return store(key, std::to_string(value));
}

int ChatEngine::setStringParameter(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return kFailed;
    const int result = applyKey(key, KeyValue{KeyValue::kString, false, 0, value});
    if (result != kOk && result != kNotMine) return result;
    return store(key, jsonString(value));
}

int ChatEngine::setObjectParameter(const char* key, const char* json) {
    if (key == nullptr || json == nullptr) return kFailed;
    JsonPtr item(cJSON_Parse(json), cJSON_Delete);
    if (!item || !cJSON_IsObject(item.get())) return kFailed;
    const int result = applyKey(key, KeyValue{KeyValue::kObject, false, 0, json});
    if (result != kOk && result != kNotMine) return result;
    // Stores the reprinted object rather than the caller's text, so { "a" : 1 } reads back as
    // {"a":1}.
    return store(key, printJson(item.get()));
}

// The result points into the list passed in. Callers here pass lists of config_, which never
// change, so the pointer stays good without the lock.
const EngineDevice* ChatEngine::findDevice(const std::vector<EngineDevice>& devices, const std::string& id) const {
    for (const EngineDevice& device : devices) {
        if (device.id == id) return &device;
    }
    return nullptr;
}

// Gives one [index, id, name] array per device, such as [[0,"m1","Mic"]]. With no devices it gives
// [], which is not empty text, so getParameter still succeeds.
std::string ChatEngine::deviceList(const std::vector<EngineDevice>& devices) {
    JsonPtr list(cJSON_CreateArray(), cJSON_Delete);
    if (!list) return "";
    int index = 0;
    for (const EngineDevice& device : devices) {
        cJSON* entry = cJSON_CreateArray();
        if (entry == nullptr) return "";
        // Attached before it is filled, so the list's deleter frees it on every path out.
        cJSON_AddItemToArray(list.get(), entry);
        cJSON_AddItemToArray(entry, cJSON_CreateNumber(index++));
        cJSON_AddItemToArray(entry, cJSON_CreateString(device.id.c_str()));
        cJSON_AddItemToArray(entry, cJSON_CreateString(device.name.c_str()));
    }
    return printJson(list.get());
}

// Checks the value before acting, so kBadValue means nothing was changed. Must be called without
// mutex_ held, as several branches take it.
int ChatEngine::applyKey(const std::string& key, const KeyValue& value) {
    const bool isText = value.type == KeyValue::kString;
    const bool isInt = value.type == KeyValue::kInt;
    if (key == "che.audio.set_recording_device") {
        // A value that is not a string and an id that is not listed both end as null, and so as
        // kBadValue.
        const EngineDevice* device = isText ? findDevice(config_.microphones, value.text) : nullptr;
        if (device == nullptr) return kBadValue;
        std::lock_guard<std::mutex> lock(mutex_);
        recordingDevice_ = device->id;
        // Called under the lock so that recordingDevice_ and the microphone in use change together
        // when two threads select at once.
        audio_.setMicrophone(device->captured(), device->synthetic, device->toneHz);
        return kOk;
    }
    if (key == "che.audio.set_playback_device") {
        const EngineDevice* device = isText ? findDevice(config_.speakers, value.text) : nullptr;
        if (device == nullptr) return kBadValue;
        std::lock_guard<std::mutex> lock(mutex_);
        playbackDevice_ = device->id;
        // From now on init passes this speaker as the sink instead of leaving the choice open.
        playbackChosen_ = true;
        audio_.setSinkName(device->id);
        return kOk;
    }
    if (key == "che.video.local.camera_id") {
        const EngineDevice* device = isText ? findDevice(config_.cameras, value.text) : nullptr;
        if (device == nullptr) return kBadValue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            camera_ = device->id;
        }
        // Called after the lock is released. cameraChoice reads just config_ and needs none.
        video_.setCamera(cameraChoice(device->id));
        return kOk;
    }
    const bool isFlag = value.type == KeyValue::kBool || isInt;
    // For strings and objects this is false and means nothing; the isFlag checks below turn them
    // away first. Integers count as true unless 0.
    const bool flag = value.type == KeyValue::kBool ? value.boolean : value.number != 0;
    if (key == "che.video.local.capture") {
        // Capture starts through start capture only; false stops it.
        if (!isFlag) return kBadValue;
        if (!flag) video_.stopCapture();
        return kOk;
    }
    if (key == "che.video.local.send") {
        if (!isFlag) return kBadValue;
        video_.setSending(flag);
        return kOk;
    }
    if (key == "che.video.local.render") {
        if (!isFlag) return kBadValue;
        // True is accepted and stored but starts no rendering.
        if (!flag) video_.stopLocalRender();
        return kOk;
    }
    if (key == "che.video.peer.stop_render") {
        if (!isInt) return kBadValue;
        // The cast wraps, so ids above INT_MAX can be passed as negative numbers: -1 stands for
        // 4294967295.
        video_.stopRemoteRender(static_cast<unsigned>(value.number));
        return kOk;
    }
    if (key == "che.video.peer.stop_all_renders") {
        if (!isFlag) return kBadValue;
        if (flag) video_.stopAllRemoteRenders();
        return kOk;
    }
    if (key == "che.audio.input.volume" || key == "che.audio.output.volume") {
        // Both ends are allowed, 0 and kFullVolume. A value outside is refused, not clamped.
        if (!isInt || value.number < 0 || value.number > kFullVolume) return kBadValue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (key == "che.audio.input.volume") {
            inputVolume_ = value.number;
            audio_.setInputVolume(value.number);
        } else {
            outputVolume_ = value.number;
            audio_.setOutputVolume(value.number);
        }
        return kOk;
    }
    if (key == "che.audio.test.start_recording_device") {
        // Zero is refused here because setRecordingTest(0) is how the test is stopped.
        if (!isInt || value.number <= 0) return kBadValue;
        audio_.setRecordingTest(value.number);
        return kOk;
    }
    if (key == "che.audio.test.stop_recording_device") {
        // The value is not looked at, so even false stops the test. The playback stop below works
        // the same way.
        audio_.setRecordingTest(0);
        return kOk;
    }
    if (key == "che.audio.test.start_playback_device") {
        std::vector<int16_t> samples;
        // The value is a file path. A file that cannot be read as WAV is refused before any
        // playback starts.
        if (!isText || !readWavFile(value.text, samples)) return kBadValue;
        audio_.startPlaybackTest(std::move(samples));
        return kOk;
    }
    if (key == "che.audio.test.stop_playback_device") {
        audio_.stopPlaybackTest();
        return kOk;
    }
    if (key == "che.audio.volume_indication") {
        // Zero is accepted here, unlike for the recording test.
        if (!isInt || value.number < 0) return kBadValue;
        audio_.setVolumeIndication(value.number);
        return kOk;
    }
    if (key == "che.audio.codec.name") {
        // The one codec both ends have; the SDK falls back to it when told another.
        if (!isText || (value.text != "opus" && value.text != "OPUS")) return kBadValue;
        return kOk;
    }
    if (key == "che.audio.mute_me") {
        if (value.type != KeyValue::kBool && !isInt) return kBadValue;
        audio_.setMuted(value.type == KeyValue::kBool ? value.boolean : value.number != 0);
        return kOk;
    }
    return kNotMine;
}

// Empty text means the key is not answered here, and getParameter then looks in the store. Device
// ids go through jsonString, so having no device still yields a non-empty answer.
std::string ChatEngine::answerKey(const std::string& key) {
    if (key == "che.audio.enum_recording") return deviceList(config_.microphones);
    if (key == "che.audio.enum_playback") return deviceList(config_.speakers);
    if (key == "che.video.local.enum_camera") return deviceList(config_.cameras);
    std::lock_guard<std::mutex> lock(mutex_);
    if (key == "che.audio.get_recording_device") return jsonString(recordingDevice_);
    if (key == "che.audio.get_playback_device") return jsonString(playbackDevice_);
    if (key == "che.video.local.get_camera_id") return jsonString(camera_);
    if (key == "che.audio.input.volume") return std::to_string(inputVolume_);
    if (key == "che.audio.output.volume") return std::to_string(outputVolume_);
    return "";
}

// On success the caller owns *value and must release it. On failure it is null, provided value
// itself was not. Keys that are acted on but not answered live, such as "che.audio.mute_me", fail
// until they have been set once.
int ChatEngine::getParameter(const char* key, int /*argument*/, media::IParameterValue** value) {
    if (value == nullptr) return kFailed;
    *value = nullptr;
    if (key == nullptr) return kFailed;
    std::string text = answerKey(key);
    if (text.empty()) {
        // answerKey has let go of the lock by now; taking it while still held would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = parameters_.find(key);
        if (it == parameters_.end()) return kFailed;
        text = it->second;
    }
    *value = new (std::nothrow) ParameterValue(std::move(text));
    return *value != nullptr ? kOk : kFailed;
}

int ChatEngine::setChannelProfile(int profile) {
    if (profile < 0 || profile > kMaxChannelProfile) return kFailed;
    std::lock_guard<std::mutex> lock(mutex_);
    channelProfile_ = profile;
    return kOk;
}

// Empty jsonText means printing failed upstream, and storing it would hand back text that is not
// JSON. Takes mutex_ itself, so callers must not hold it.
int ChatEngine::store(const char* key, std::string jsonText) {
    if (key == nullptr || *key == '\0' || jsonText.empty()) return kFailed;
    std::lock_guard<std::mutex> lock(mutex_);
    parameters_[key] = std::move(jsonText);
    return kOk;
}

}  // namespace orvex::engine
