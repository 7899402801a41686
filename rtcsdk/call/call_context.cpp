/*
 * Ties one call session to the parameter registry: settings arrive here as cell changes or
 * unclaimed keys and are turned into work on the session's components. Filters may refuse or
 * rewrite a value, sinks act on it, and keys without a cell end in setValue and getValue.
 * callState gates what is accepted, while the media engine is shared by a reference count between
 * its users. Construction makes the cells, binds them, then makes the services; destruction stops
 * the call, then unbinds the handlers before it frees the components they use.
 */
#include "call_context.h"

#include <cctype>

#include <cstdio>
#include <mutex>

#include "call_manager.h"
#include "call_reporter.h"
#include "chat_engine.h"
#include "engine_notification.h"
#include "last_mile_test.h"
#include "log.h"
#include "media_engine.h"
#include "peer_manager.h"
#include "policy_service.h"
#include "recording_service.h"
#include "rtc_context.h"
#include "system_helpers.h"
#include "video_profiles.h"

namespace orvex::rtc {

namespace {

constexpr int kWrongState = -5;

std::mutex g_factory_mutex;
MediaEngineFactory g_factory;
PolicyServiceFactory g_policy_factory;
RecordingServiceFactory g_recording_factory;

}  // namespace

std::unique_ptr<MediaEngine> createMediaEngine(CallContext& context) {
    // The factory is copied under the lock and called after its release, since the mutex is not
    // recursive: a factory that installs another one would otherwise block itself.
    MediaEngineFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        factory = g_factory;
    }
    return factory ? factory(context) : che::createMediaEngine(context);
}

void setMediaEngineFactory(MediaEngineFactory factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_factory = std::move(factory);
}

std::unique_ptr<CallParameters> createCallParameters(ParameterRegistry& registry) {
    return std::make_unique<CallParameters>(registry);
}

std::unique_ptr<PolicyService> createPolicyService(CallContext& context, bool localOverride) {
    PolicyServiceFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        factory = g_policy_factory;
    }
    return factory ? factory(context, localOverride) : std::make_unique<PolicyService>(context, localOverride);
}

std::unique_ptr<RecordingService> createRecordingService(CallContext& context) {
    RecordingServiceFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        factory = g_recording_factory;
    }
    return factory ? factory(context) : std::make_unique<RecordingService>(context);
}

void setPolicyServiceFactory(PolicyServiceFactory factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_policy_factory = std::move(factory);
}

void setRecordingServiceFactory(RecordingServiceFactory factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_recording_factory = std::move(factory);
}

std::unique_ptr<LastMileTest> createLastMileTest(CallContext& context) {
    return std::make_unique<LastMileTest>(context);
}

std::unique_ptr<PeerManager> createPeerManager(CallContext& context) {
    return std::make_unique<PeerManager>(context);
}

std::unique_ptr<CallManager> createCallManager(CallContext& context) {
    return std::make_unique<CallManager>(context);
}

// The context must not be null here, as its registry is read at once. Passing the folder, even an
// empty one, gives the delegated constructor a set optional, so the override file is tried.
CallContext::CallContext(RtcContext* context, const std::string& configDirectory)
    : CallContext(context, *context->parameterRegistry(), configDirectory) {}

// The signal block (a base) and the plain members are in place before the
// cells exist; a value replayed into a cell while it registers only stores.
CallContext::CallContext(RtcContext* context, ParameterRegistry& registry,
                         const std::optional<std::string>& configDirectory)
    : TaskContextBase<2>(context), parameterRegistry(registry) {
    parameters = createCallParameters(registry);
    CallParameters& p = *parameters;
    p.lastmileTest.bindSink([this](const bool& on) { onNetworkTestChanged(on); });
    p.videoProfile.bindFilter([this](int& profile, bool& landscape) { return filterVideoProfile(profile, landscape); });
    p.videoPreview.bindSink([this](const bool& start) { onPreviewChanged(start); });
    p.videoEnabled.bindSink([this](const bool& enabled) { onVideoEnabledChanged(enabled); });
    p.channelProfile.bindSink([this](const int& profile) { onChannelProfileChanged(profile); });
    p.encryptionMode.bindFilter([this](std::string& mode) { return filterEncryptionMode(mode); });
    registry.setFallbackHandler(this);
    try {
        // Made before the override file is read, because a file that applies is announced to it
        // through setLocalOverride.
        policyService = createPolicyService(*this, false);
        recordingService = createRecordingService(*this);
        if (configDirectory && applyOverrideFile(*configDirectory)) policyService->setLocalOverride(true);
        // A value that reached the cell before (replayed, or from the file).
        setLastMileTest(p.lastmileTest.value());
    } catch (...) {
        // No destructor runs for a half-built context: the registry must not keep it.
        registry.setFallbackHandler(nullptr);
        throw;
    }
}

CallContext::~CallContext() {
    // A running call is left as the application would leave it.
    stopActiveCall();
    // From here on a set only stores its value.
    CallParameters& p = *parameters;
    // The handlers reach the media engine and the probe, which are freed below, so they must be
    // unbound first.
    p.lastmileTest.bindSink(nullptr);
    p.videoProfile.bindFilter(nullptr);
    p.videoPreview.bindSink(nullptr);
    p.videoEnabled.bindSink(nullptr);
    p.channelProfile.bindSink(nullptr);
    p.encryptionMode.bindFilter(nullptr);
    parameterRegistry.setFallbackHandler(nullptr);
    // The manager uses the peer table and the cells while it goes.
    callManager.reset();
    peerManager.reset();
    recordingService.reset();
    policyService.reset();
    lastMileTest.reset();
    // Freed whatever the count says, so references still held by a preview or a key read end with
    // the session.
    mediaEngine.reset();
    mediaEngineRefs = 0;
    parameters.reset();
}

RtcEngineNotification* CallContext::notification() const { return context ? context->notification() : nullptr; }

CallView::Fields CallContext::viewFields() const {
    Fields fields;
    // Points into channelName, so the fields are good only until the name changes or the session
    // ends.
    fields.channel = channelName.c_str();
    fields.uid = uid;
    fields.joinStartMs = joinStartMs;
    fields.linkUp = linkUp;
    if (parameters) {
        fields.audioQualityIndication = parameters->audioQualityIndication.value();
        fields.transportQualityIndication = parameters->transportQualityIndication.value();
    }
    return fields;
}

// The pointer leads into the running call's reporter: null without one, and not to be kept past
// the end of the call.
std::vector<int32_t>* CallContext::reportCounters() {
    if (!callManager || !callManager->callReporter) return nullptr;
    return &callManager->callReporter->counters();
}

int CallContext::networkType() const {
    return context ? context->networkMonitor()->current().type : commons::network::kNetworkUnknown;
}

int CallContext::preferredFamily() const { return context ? context->getPreferredAddressFamily() : kFamilyIpv4; }

// The first reference makes the engine and later ones find it in place: with a preview and a
// device manager holding one each, the count is 2 over one engine.
void CallContext::addRefMediaEngine() {
    ++mediaEngineRefs;
    commons::log(1, "addRef of media engine, ref=%d", mediaEngineRefs);
    if (!mediaEngine) mediaEngine = createMediaEngine(*this);
}

void CallContext::delRefMediaEngine() {
    --mediaEngineRefs;
    commons::log(1, "delRef of media engine, ref=%d", mediaEngineRefs);
    // A release beyond the count is put back to 0, so that the next addRefMediaEngine counts from
    // 1 again.
    if (mediaEngineRefs <= 0) {
        mediaEngine.reset();
        mediaEngineRefs = 0;
    }
}

int CallContext::setLastMileTest(bool on) {
    if (on) {
        if (!lastMileTest) lastMileTest = createLastMileTest(*this);
    } else if (lastMileTest) {
        // Both results are read before the probe is destroyed; switching off without a probe
        // leaves the earlier ones.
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
    // The limit is 1048576 bytes and the buffer holds 1048577: a file of exactly the limit passes,
    // while a larger one fills the buffer and is refused.
    if (n == 0 || n > kMaxOverrideFileBytes) return false;
    cJSON* node = cJSON_ParseWithLength(text.data(), n);
    if (!node) return false;
    const commons::cjson::JsonWrapper document(node, true);
    parameterRegistry.applyJson(document, true, true);
    return true;
}

void CallContext::requestVideoStream(uint32_t uid, int stream) {
    commons::log(1, "[cc] request to switch user %u video stream to %d", uid, stream);
    // A peer already on that stream is not asked again; outside a call no
    // peer is known and every request goes out.
    uint8_t current = 0;
    if (peerManager && peerManager->getPeerVideoStreamType(uid, current) && current == stream) return;
    videoStreamRequestSignal(uid, stream);
}

void CallContext::onNetworkTestChanged(bool on) {
    setLastMileTest(on);
    reportApiCall(on ? "rtc.api.enable_network_test" : "rtc.api.disable_network_test");
}

void CallContext::onVideoEnabledChanged(bool enabled) {
    commons::log(1, "API call to %s video", enabled ? "enable" : "disable");
    // An echo test does not count here: outside a call, only a set preview cell lets the change
    // reach local video.
    if (callState == kCallInCall || parameters->videoPreview.value()) localVideoSignal(enabled);
    reportApiCall(enabled ? "rtc.api.enable_video" : "rtc.api.disable_video");
}

void CallContext::onPreviewChanged(bool start) {
    const char* verb = start ? "start" : "stop";
    // An echo test refuses a preview just as a call does. The check comes before the counting, so
    // a refused start or stop changes no reference.
    if (callState != kCallIdle) {
        commons::log(4, "API call failed to %s video preview due to not in idle mode", verb);
        return;
    }
    commons::log(1, "API call to %s video preview", verb);
    if (start) {
        ++previewMediaEngineRefs;
        addRefMediaEngine();
        // The reference comes first so that an engine exists when local video is switched on.
        if (mediaEngine) localVideoSignal(true);
        reportApiCall("rtc.api.start_preview");
        return;
    }
    // A stop without a start gives back nothing: the reference may be a
    // call's or a device manager's.
    if (previewMediaEngineRefs > 0) {
        --previewMediaEngineRefs;
        delRefMediaEngine();
    }
    // When the preview held the last reference the engine is gone by now and there is nothing left
    // to signal. With another holder the count falls from 2 to 1, and the live engine must still
    // be told to stop local video.
    if (mediaEngine) localVideoSignal(false);
    reportApiCall("rtc.api.stop_preview");
}

bool CallContext::lookUpVideoProfile(int profile, bool landscape, VideoEncoderConfig& out) {
    if (context) return context->getVideoProfile(profile, landscape, out);
    return che::findVideoProfile(commons::cjson::JsonWrapper(), profile, landscape, out);
}

int CallContext::filterVideoProfile(int& profile, bool& landscape) {
    if (callState == kCallInCall) return kWrongState;
    VideoEncoderConfig config;
    // The lookup comes before the engine is touched, so an unknown profile leaves the running
    // encoder settings alone.
    if (!lookUpVideoProfile(profile, landscape, config)) return parameter_codes::kWrongType;
    if (mediaEngine) mediaEngine->setVideoEncoderConfig(config);
    commons::log(1, "video profile is set to %d landscape %s", profile, landscape ? "true" : "false");
    return 0;
}

bool CallContext::getVideoProfile(VideoEncoderConfig& out) {
    return lookUpVideoProfile(parameters->videoProfile.first(), parameters->videoProfile.second(), out);
}

bool CallContext::isBroadcastChannelProfile() const {
    const int profile = parameters->channelProfile.value();
    return profile == 1 || profile == 2;
}

namespace {

// Sets the notification's quiet flag and puts the old one back on every way out.
class QuietApiEvents {
public:
    // The old flag is saved rather than assumed false, so a scope opened inside an already quiet
    // one leaves it quiet.
    explicit QuietApiEvents(RtcEngineNotification* n) : n_(n), saved_(n && n->quiet()) {
        if (n_) n_->setQuiet(true);
    }
    ~QuietApiEvents() {
        if (n_) n_->setQuiet(saved_);
    }
    QuietApiEvents(const QuietApiEvents&) = delete;
    QuietApiEvents& operator=(const QuietApiEvents&) = delete;

private:
    RtcEngineNotification* n_;
    bool saved_;
};

// Both roles get the same keys; the value of receiveMode and its place in the object differ.
cJSON* audioEngineProfile(bool audience) {
    cJSON* object = cJSON_CreateObject();
    cJSON_AddBoolToObject(object, "standardVP8", true);
    cJSON_AddNumberToObject(object, "videoCodecIndex", 1);
    cJSON_AddNumberToObject(object, "applicationMode", 1);
    if (!audience) cJSON_AddBoolToObject(object, "receiveMode", false);
    cJSON_AddBoolToObject(object, "h264HardwareDecoding", true);
    cJSON_AddBoolToObject(object, "h264HardwareEncoding", true);
    if (audience) cJSON_AddBoolToObject(object, "receiveMode", true);
    return object;
}

}  // namespace

void CallContext::mergeAudioEngineProfile(bool audience) {
    if (!context) return;
    commons::cjson::JsonWrapper update;
    update.setObject();
    update.addMember("audioEngine", audioEngineProfile(audience));
    context->getProfile()->merge(update);
}

void CallContext::clearAudioEngineProfile() {
    if (!context) return;
    commons::cjson::JsonWrapper* profile = context->getProfile();
    commons::cjson::JsonWrapper audioEngine = profile->getObject("audioEngine");
    if (audioEngine.isObject()) {
        // Only these three members go, so an object with anything else in it stays in the profile.
        for (const char* name : {"standardVP8", "videoCodecIndex", "receiveMode"}) audioEngine.removeMember(name);
        if (!audioEngine.node()->child) profile->removeMember("audioEngine");
    }
    if (!profile->isValid() || (profile->isObject() && !profile->node()->child)) context->setProfile(nullptr);
}

void CallContext::onChannelProfileChanged(int) {
    // API events raised by the stores below stay silent until this scope ends, also on the early
    // return.
    QuietApiEvents quiet(notification());
    CallParameters& p = *parameters;
    const int profile = p.channelProfile.value();
    // The cast folds both range checks into one: -1 becomes 4294967295 and is turned away just as
    // 3 is, before any cell is touched.
    if (static_cast<unsigned>(profile) > 2) return;
    // Common starting values, from which the role below departs: moving from audience to
    // broadcaster clears both mutes here, sets the audio delay to 100 and then raises it to 350.
    p.audioMuteMe.store(false);
    p.videoMuteMe.store(false);
    p.audioCodec.store(std::string());
    p.audioMinPlayoutDelay.store(100);
    const char* name = "free";
    if (profile == 1) {
        name = "broadcaster";
        p.audioMinPlayoutDelay.store(350);
        p.videoMinPlayoutDelay.store(350);
        mergeAudioEngineProfile(false);
    } else if (profile == 2) {
        name = "audience";
        mergeAudioEngineProfile(true);
        // An audience member ends with both own mutes set, over the false stored above, and with
        // minimum delays of 2000 in place of the broadcaster's 350.
        p.audioMuteMe.store(true);
        p.audioMinPlayoutDelay.store(2000);
        p.videoMuteMe.store(true);
        p.videoMinPlayoutDelay.store(2000);
    } else {
        clearAudioEngineProfile();
    }
    commons::log(1, "set channel profile to %s", name);
}

void CallContext::reportApiCall(const char* api) {
    if (RtcEngineNotification* n = notification()) n->onApiCallExecuted(api, 0);
}

int CallContext::filterEncryptionMode(std::string& mode) {
    if (callState == kCallInCall) return kWrongState;
    std::string lower = mode;
    // The cast matters: tolower is undefined for a negative char other than EOF, and a byte above
    // 127 can be one. "AES-128-XTS" comes out as "aes-128-xts" and passes the check below.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.empty() && lower != "aes-128-xts" && lower != "aes-256-xts") return parameter_codes::kWrongType;
    mode = std::move(lower);
    return 0;
}

bool CallContext::isPacketEncryptionEnabled() const {
    return (context && context->packetObserver()) || !parameters->encryptionMasterKey.value().empty();
}

// handled is cleared only at the end, so a known key with a bad value can be told from a key not
// served here, although both answer with the same code.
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
        // A missing uid reads as 0 and a missing stream as -1, so the range check refuses both;
        // uid 7 with stream 3 passes, with stream 4 it does not.
        const uint32_t uid = value.getUIntValue("uid", 0);
        const int stream = value.getIntValue("stream", -1);
        if (uid == 0 || stream < 0 || stream > 3) return parameter_codes::kWrongType;
        requestVideoStream(uid, stream);
        return 0;
    }
    // One branch serves both keys, and start remembers which of them matched. An empty string is
    // refused before the recording service sees it.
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
    // Reading this key has a side effect: each read takes a reference that needs a matching read
    // of "rtc.delref_media_engine". The 0 handed back is a fixed answer, not the count.
    if (key == "rtc.addref_media_engine") {
        ++parameterMediaEngineRefs;
        addRefMediaEngine();
        value.setInt(0);
        return 0;
    }
    if (key == "rtc.delref_media_engine") {
        // Only a reference this key handed out can be given back.
        if (parameterMediaEngineRefs <= 0) return kWrongState;
        // Kept apart from mediaEngineRefs: with a preview also holding one, a single add makes the
        // total 2, and giving it back leaves the preview's 1.
        --parameterMediaEngineRefs;
        delRefMediaEngine();
        value.setInt(0);
        return 0;
    }
    return parameter_codes::kWrongType;
}

}  // namespace orvex::rtc
