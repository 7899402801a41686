#include "chat_engine.h"

#include <cjson/cJSON.h>

#include <climits>
#include <memory>
#include <new>

namespace orvex::engine {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = -1;
constexpr int kMaxChannelProfile = 2;

// Out-of-range numbers saturate instead of overflowing the conversion.
int toInt(double value) {
    if (!(value == value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string printJson(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    if (text == nullptr) return "";
    std::string result = text;
    cJSON_free(text);
    return result;
}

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

ChatEngine::ChatEngine(const char* profile) {
    if (profile != nullptr && *profile != '\0') setParameters(profile);
}

void ChatEngine::release() {
    terminate();
    delete this;
}

int ChatEngine::init(media::IChatEngineObserver* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = observer;
    initialized_ = true;
    return kOk;
}

int ChatEngine::initVideo() { return kFailed; }

int ChatEngine::terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    calling_ = false;
    initialized_ = false;
    observer_ = nullptr;
    return kOk;
}

int ChatEngine::startCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return kFailed;
    calling_ = true;
    return kOk;
}

int ChatEngine::stopCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    calling_ = false;
    return kOk;
}

bool ChatEngine::isCalling() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calling_;
}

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
            r = setObjectParameter(member->string, printJson(member).c_str());
        }
        if (r != kOk) result = kFailed;  // the other members still apply
    }
    return result;
}

media::IAudioEngine* ChatEngine::getAudioEngine() { return nullptr; }
media::IVideoEngine* ChatEngine::getVideoEngine() { return nullptr; }
int ChatEngine::getPerformanceCounters(void*) { return kFailed; }

int ChatEngine::setBoolParameter(const char* key, bool value) { return store(key, value ? "true" : "false"); }

int ChatEngine::setIntParameter(const char* key, int value) { return store(key, std::to_string(value)); }

int ChatEngine::setStringParameter(const char* key, const char* value) {
    if (value == nullptr) return kFailed;
    JsonPtr item(cJSON_CreateString(value), cJSON_Delete);
    if (!item) return kFailed;
    return store(key, printJson(item.get()));
}

int ChatEngine::setObjectParameter(const char* key, const char* json) {
    if (json == nullptr) return kFailed;
    JsonPtr item(cJSON_Parse(json), cJSON_Delete);
    if (!item || !cJSON_IsObject(item.get())) return kFailed;
    return store(key, printJson(item.get()));
}

int ChatEngine::getParameter(const char* key, int /*argument*/, media::IParameterValue** value) {
    if (value == nullptr) return kFailed;
    *value = nullptr;
    if (key == nullptr) return kFailed;
    std::string text;
    {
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

int ChatEngine::store(const char* key, std::string jsonText) {
    if (key == nullptr || *key == '\0' || jsonText.empty()) return kFailed;
    std::lock_guard<std::mutex> lock(mutex_);
    parameters_[key] = std::move(jsonText);
    return kOk;
}

}  // namespace orvex::engine
