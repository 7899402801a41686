#include "call_context.h"

#include <cctype>

#include <cstdio>
#include <mutex>

#include "call_manager.h"
#include "last_mile_test.h"
#include "log.h"
#include "media_engine.h"
#include "peer_manager.h"
#include "policy_service.h"
#include "recording_service.h"
#include "rtc_context.h"
#include "system_helpers.h"

namespace orvex::rtc {

namespace {

constexpr int kWrongState = -5;

std::mutex g_factory_mutex;
MediaEngineFactory g_factory;

}  // namespace

std::unique_ptr<MediaEngine> createMediaEngine(CallContext& context) {
    MediaEngineFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        factory = g_factory;
    }
    return factory ? factory(context) : nullptr;
}

void setMediaEngineFactory(MediaEngineFactory factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_factory = std::move(factory);
}

CallContext::CallContext(RtcContext* context, ParameterRegistry& registry,
                         const std::optional<std::string>& configDirectory)
    : TaskContextBase<2>(context), parameterRegistry(registry), parameters(std::make_unique<CallParameters>(registry)) {
    parameters->lastmileTest.bindSink([this](const bool& on) { setLastMileTest(on); });
    parameters->encryptionMode.bindFilter([this](std::string& mode) { return filterEncryptionMode(mode); });
    registry.setFallbackHandler(this);
    policyService = std::make_unique<PolicyService>(*this, false);
    recordingService = std::make_unique<RecordingService>(*this);
    if (configDirectory && applyOverrideFile(*configDirectory)) policyService->setLocalOverride(true);
    // A value that reached the cell before (replayed, or from the file).
    setLastMileTest(parameters->lastmileTest.value());
}

CallContext::~CallContext() {
    callManager.reset();
    peerManager.reset();
    parameters->lastmileTest.bindSink(nullptr);
    parameters->encryptionMode.bindFilter(nullptr);
    lastMileTest.reset();
    mediaEngine.reset();
    recordingService.reset();
    policyService.reset();
    parameterRegistry.setFallbackHandler(nullptr);
}

int CallContext::networkType() const {
    return context ? context->networkMonitor()->current().type : commons::network::kNetworkUnknown;
}

int CallContext::preferredFamily() const { return context ? context->getPreferredAddressFamily() : kFamilyIpv4; }

void CallContext::addRefMediaEngine() {
    ++mediaEngineRefs;
    commons::log(1, "addRef of media engine, ref=%d", mediaEngineRefs);
    if (!mediaEngine) mediaEngine = createMediaEngine(*this);
}

void CallContext::delRefMediaEngine() {
    --mediaEngineRefs;
    commons::log(1, "delRef of media engine, ref=%d", mediaEngineRefs);
    if (mediaEngineRefs <= 0) {
        mediaEngine.reset();
        mediaEngineRefs = 0;
    }
}

int CallContext::setLastMileTest(bool on) {
    if (on) {
        if (!lastMileTest) lastMileTest = std::make_unique<LastMileTest>(*this);
    } else if (lastMileTest) {
        lastMileResultA = lastMileTest->quality();
        lastMileResultB = lastMileTest->resultWord();
        lastMileTest.reset();
    }
    return 0;
}

bool CallContext::applyOverrideFile(const std::string& configDirectory) {
    const std::string path = commons::join_path(configDirectory, kOverrideFileName);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    // One byte past the limit tells a file that is too large.
    std::string text(kMaxOverrideFileBytes + 1, '\0');
    const size_t n = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    if (n == 0 || n > kMaxOverrideFileBytes) return false;
    cJSON* node = cJSON_ParseWithLength(text.data(), n);
    if (!node) return false;
    const commons::cjson::JsonWrapper document(node, true);
    parameterRegistry.applyJson(document, true, true);
    return true;
}

void CallContext::requestVideoStream(uint32_t uid, int stream) {
    commons::log(1, "[cc] request to switch user %u video stream to %d", uid, stream);
    // The stream listeners hear it through the peer manager, which comes
    // with the call's media path.
}

int CallContext::filterEncryptionMode(std::string& mode) {
    if (callState == kCallInCall) return kWrongState;
    std::string lower = mode;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.empty() && lower != "aes-128-xts" && lower != "aes-256-xts") return parameter_codes::kWrongType;
    mode = std::move(lower);
    return 0;
}

bool CallContext::isPacketEncryptionEnabled() const {
    return (context && context->packetObserver()) || !parameters->encryptionMasterKey.value().empty();
}

int CallContext::setValue(const std::string& key, const commons::cjson::JsonWrapper& value, bool& handled) {
    const cJSON* item = value.node();
    if (key == "rtc.log_file") {
        if (!cJSON_IsString(item) || !item->valuestring) return parameter_codes::kWrongType;
        commons::set_log_file(item->valuestring, kLogFileSizeLimit);
        return 0;
    }
    if (key == "rtc.log_filter") {
        if (!cJSON_IsNumber(item)) return parameter_codes::kWrongType;
        commons::set_log_filter(item->valueint);
        return 0;
    }
    if (key == "rtc.video.request_stream") {
        if (!cJSON_IsObject(item)) return parameter_codes::kWrongType;
        const uint32_t uid = value.getUIntValue("uid", 0);
        const int stream = value.getIntValue("stream", -1);
        if (uid == 0 || stream < 0 || stream > 3) return parameter_codes::kWrongType;
        requestVideoStream(uid, stream);
        return 0;
    }
    const bool start = key == "rtc.api.start_recording_service";
    if (start || key == "rtc.api.stop_recording_service") {
        if (!cJSON_IsString(item) || !item->valuestring || !*item->valuestring) return parameter_codes::kWrongType;
        return start ? recordingService->start(item->valuestring) : recordingService->stop(item->valuestring);
    }
    if (key == "rtc.api.query_recording_service_status") {
        if (!cJSON_IsTrue(item)) return parameter_codes::kWrongType;
        return recordingService->queryStatus();
    }
    handled = false;
    return parameter_codes::kWrongType;
}

int CallContext::getValue(const std::string& key, const char*, commons::cjson::JsonWrapper& value) {
    if (key == "rtc.call_id") {
        value.setString(callId.c_str());
        return 0;
    }
    if (key == "rtc.addref_media_engine") {
        ++parameterMediaEngineRefs;
        addRefMediaEngine();
        value.setInt(0);
        return 0;
    }
    if (key == "rtc.delref_media_engine") {
        // Only a reference this key handed out can be given back.
        if (parameterMediaEngineRefs <= 0) return kWrongState;
        --parameterMediaEngineRefs;
        delRefMediaEngine();
        value.setInt(0);
        return 0;
    }
    return parameter_codes::kWrongType;
}

}  // namespace orvex::rtc
