/*
 * Ties a call to the media engine's chat engine. The constructor hooks the bridge to the call
 * context's parameter registry and signals, then init loads, creates and configures the chat
 * engine. Registry values pass through setValue to setParameter, while codec settings pass through
 * setAudioCodecConfig to the audio engine. These methods share chatEngine_ and audioEngine_ and
 * answer -7 while the one they need is null, so they can be called after a load that failed.
 * Teardown runs the other way, from the registry to the engine, the threads and the queues.
 */
#include "chat_engine.h"

#include <cJSON.h>

#include <cstdlib>
#include <new>

#include "call_context.h"
#include "call_manager.h"
#include "call_reporter.h"
#include "engine_notification.h"
#include "log.h"
#include "media_engine_loader.h"
#include "rtc_context.h"

namespace orvex::rtc::che {

namespace {

constexpr const char* kVolumeIndicationKey = "che.audio.volume_indication";
constexpr const char* kRecapIntervalKey = "che.audio.recap.interval";
constexpr const char* kAudioCodecNameKey = "che.audio.codec.name";
constexpr int kNotLoaded = -7;
constexpr int kInvalidArgument = -2;
constexpr int kFailed = -1;

}  // namespace

std::unique_ptr<MediaEngine> createMediaEngine(CallContext& context) {
    return std::unique_ptr<MediaEngine>(new (std::nothrow) ChatEngine(context));
}

// Construction completes even when init fails; the outcome reaches the application as a
// notification, not as an exception or a result. Registration comes before init because init binds
// the same prefix once the engine can take values.
ChatEngine::ChatEngine(CallContext& context) : context_(&context), keySet_{kVolumeIndicationKey, kRecapIntervalKey} {
    // Values set before the bridge existed stay pending: there is no chat engine yet.
    context_->parameterRegistry.registerParameter(kParameterPrefix, this);

    context_->channelJoinedSignal.connect(this, &ChatEngine::onJoined);
    context_->leaveChannelSignal.connect(this, [this] { onLeaveChannel(); });
    context_->peerOfflineSignal.connect(this, &ChatEngine::onPeerOffline);
    context_->localVideoSignal.connect(this, [this](bool on) { onVideoEnable(on); });
    context_->audioReceiveStatSignal.connect(this, &ChatEngine::onPeerReceiveStat);
    context_->commandQueuePerfSignal.connect(this, &ChatEngine::onQueuePerf);
    context_->eventQueuePerfSignal.connect(this, &ChatEngine::onThreadPerf);

    if (init() != 0) {
        reportError(kErrorLoadChatEngine, "load chat engine error");
    } else {
        reportEvent(kEventLoadChatEngine, "load chat engine success");
    }
}

ChatEngine::~ChatEngine() {
    // Unregistering comes first, so the registry no longer holds this object when the engine is
    // released.
    context_->parameterRegistry.unregisterParameter(kParameterPrefix);
    releaseChatEngine();
    keySet_.clear();
    // The engine's threads are gone with the chat engine; the worker threads
    // end here, so no job outlives the members it uses.
    endThread(videoThread_);
    endThread(audioThread_);
    watchdogTimer_.reset();
    videoQueue_.reset();
    eventQueue_.reset();
}

// The order matters: the engine must exist and be initialised before it gets its profile, hands
// out its audio engine or receives pending parameters. A repeated call reuses an existing chat
// engine but runs its init again.
int ChatEngine::init() {
    if (!chatEngineCreatorBound()) {
        loadChatEngine();
        if (!chatEngineCreatorBound()) {
            commons::log(4, "[che] cannot load chat engine!");
            return kNotLoaded;
        }
    }
    if (chatEngine_ == nullptr) {
        void* contextWord = nullptr;
        IMediaEngineContext* engineContext = context_->context ? context_->context->mediaEngineContext() : nullptr;
        char acquired = 0;
        // acquireContext may replace this pointer, which starts at a local byte. What it holds
        // after a 0 result becomes the context word; any other result leaves the word null.
        void* acquiredAddress = &acquired;
        if (engineContext != nullptr && engineContext->acquireContext(&acquiredAddress) == 0) {
            contextWord = acquiredAddress;
        }
        std::string profile;
        if (context_->context) profile = context_->context->getProfile()->toString(false);
        commons::log(1, "[che] create chat engine, ctx:%p profile:%p", contextWord,
                     profile.empty() ? nullptr : static_cast<const void*>(profile.c_str()));
        // Without a profile the engine gets an empty string, not null. The text belongs to a local
        // string and ends with this block.
        chatEngine_ = createChatEngine(profile.c_str(), contextWord);
        // The context is held just for the creation and is given back even when that yields no
        // engine. A non-null word implies that engineContext is non-null too.
        if (contextWord != nullptr) engineContext->releaseContext(contextWord);
        if (chatEngine_ == nullptr) return kNotLoaded;
    }
    // Once created the chat engine stays, even when its init fails.
    if (chatEngine_->init(this) != 0) return kFailed;
    applyChannelProfile();
    // The result is not checked: a chat engine without an audio engine still counts as
    // initialised, and setAudioCodecConfig then answers -7.
    attachAudioEngine();
    if (context_->parameters->videoEnabled.value()) initVideoEngine();
    // Now that there is a chat engine, hand it the values kept for "che.".
    context_->parameterRegistry.bindParameter(kParameterPrefix, this, false);
    // The event queue is made only when there is an audio or a video engine.
    if (audioEngine_ != nullptr || videoEngine_ != nullptr) createEventQueue();
    commons::log(1, "[che] chat engine initialized");
    return 0;
}

void ChatEngine::applyChannelProfile() {
    const int profile = context_->parameters->channelProfile.value();
    if (profile >= 0 && profile <= 2) chatEngine_->setChannelProfile(profile);
}

int ChatEngine::attachAudioEngine() {
    // The null test keeps the transport and the jitter observer from being attached twice; a
    // repeated call just answers 0.
    if (audioEngine_ == nullptr) {
        audioEngine_ = chatEngine_->getAudioEngine();
        if (audioEngine_ == nullptr) return kFailed;
        audioEngine_->attachTransport(this);
        audioEngine_->attachJitterStatistics(this);
    }
    return 0;
}

int ChatEngine::setParameter(const std::string& key, const commons::cjson::JsonWrapper& value) {
    if (chatEngine_ == nullptr) return kNotLoaded;
    const cJSON* item = value.node();
    int result = kFailed;
    if (item == nullptr) return kFailed;
    if (cJSON_IsBool(item)) {
        result = chatEngine_->setBoolParameter(key.c_str(), cJSON_IsTrue(item));
    } else if (cJSON_IsNumber(item)) {
        // valueint is cJSON's integer view of the number: 2.7 arrives as 2, and values beyond the
        // int range are clamped to its limits.
        result = chatEngine_->setIntParameter(key.c_str(), item->valueint);
    } else if (cJSON_IsString(item)) {
        if (item->valuestring == nullptr) return kFailed;
        result = chatEngine_->setStringParameter(key.c_str(), item->valuestring);
    } else if (cJSON_IsObject(item)) {
        // An object is handed over as its JSON text, which lives in this local string for the
        // length of the call.
        const std::string text = value.toString(false);
        if (text.empty()) return kFailed;
        result = chatEngine_->setObjectParameter(key.c_str(), text.c_str());
    } else {
        return kFailed;
    }
    if (result != 0) return result;
    // An accepted "che.audio.recap.interval" answers 1, while an accepted "che.audio.codec.name"
    // answers 0. Callers must therefore not take every non-zero result for a failure.
    return keySet_.count(key) != 0 ? 1 : 0;
}

int ChatEngine::getParameter(const std::string& key, int argument, commons::cjson::JsonWrapper& out) {
    if (chatEngine_ == nullptr) return kNotLoaded;
    media::IParameterValue* answer = nullptr;
    int result = chatEngine_->getParameter(key.c_str(), argument, &answer);
    if (result == 0) {
        // The text belongs to the answer object, so it is parsed into out before the release
        // below. The release also runs when the engine reports a failure but still hands back an
        // object.
        const char* text = answer != nullptr ? answer->text() : nullptr;
        out.parse(text != nullptr ? text : "");
        result = out.isValid() ? 0 : kFailed;
    }
    if (answer != nullptr) answer->release();
    return result;
}

int ChatEngine::setValue(const std::string& key, const commons::cjson::JsonWrapper& value, bool&) {
    return setParameter(key, value);
}

int ChatEngine::getValue(const std::string& key, const char* argument, commons::cjson::JsonWrapper& value) {
    // A read request's argument is text; the chat engine takes a number.
    const int number = argument != nullptr ? static_cast<int>(std::strtol(argument, nullptr, 10)) : 0;
    return getParameter(key, number, value);
}

int ChatEngine::setAudioCodecName(const char* name) {
    // The name is checked before the engine, so a null or empty name answers -2 even when nothing
    // is loaded.
    if (name == nullptr || *name == '\0') return kInvalidArgument;
    if (chatEngine_ == nullptr) return kNotLoaded;
    return chatEngine_->setStringParameter(kAudioCodecNameKey, name);
}

// Fields are optional: a null codec name or a negative dtx or delay skips its step. A failing step
// ends the sequence, but the steps before it stay applied.
int ChatEngine::setAudioCodecConfig(const AudioCodecConfig& config) {
    if (audioEngine_ == nullptr) return kNotLoaded;
    int result = 0;
    if (config.codecName != nullptr && (result = setAudioCodecName(config.codecName)) != 0) return result;
    if (config.dtx >= 0 && (result = audioEngine_->setDtx(config.dtx)) != 0) return result;
    // The two packet values are set together or not at all: 2 frames with interleave -1 skips
    // both, while 2 with 0 passes them on.
    if (config.framesPerPacket >= 1 && config.interleavesPerPacket >= 0) {
        result = audioEngine_->setPacketization(config.framesPerPacket, config.interleavesPerPacket);
        if (result != 0) return result;
        // The reporter's counters are updated only after the engine has accepted the values. Each
        // slot is checked against the size, so a vector of 21 entries takes slot 20 and skips slot
        // 21.
        if (std::vector<int32_t>* counters = reporterCounters()) {
            if (counters->size() > kFramesPerPacketSlot) (*counters)[kFramesPerPacketSlot] = config.framesPerPacket;
            if (counters->size() > kInterleavesPerPacketSlot) {
                (*counters)[kInterleavesPerPacketSlot] = config.interleavesPerPacket;
            }
        }
    }
    if (config.minPlayoutDelay >= 0 && (result = audioEngine_->setMinPlayoutDelay(config.minPlayoutDelay)) != 0) {
        return result;
    }
    if (config.maxPlayoutDelay >= 0 && (result = audioEngine_->setMaxPlayoutDelay(config.maxPlayoutDelay)) != 0) {
        return result;
    }
    return 0;
}

int ChatEngine::applyAudioParameters() {
    const CallParameters& p = *context_->parameters;
    // This copy must outlive the setAudioCodecConfig call, because config.codecName points into
    // it. An empty codec becomes null, which leaves the engine's codec alone.
    const std::string codec = p.audioCodec.value();
    AudioCodecConfig config;
    config.codecName = codec.empty() ? nullptr : codec.c_str();
    config.dtx = p.audioDtx.value();
    config.framesPerPacket = p.audioFramesPerPacket.value();
    config.interleavesPerPacket = p.audioInterleavesPerPacket.value();
    config.minPlayoutDelay = p.audioMinPlayoutDelay.value();
    config.maxPlayoutDelay = p.audioMaxPlayoutDelay.value();
    return setAudioCodecConfig(config);
}

void ChatEngine::releaseChatEngine() {
    if (chatEngine_ == nullptr) return;
    commons::log(1, "[che] chat engine destroying");
    // The call is left while the engine pointers are still set, since they are cleared just below.
    onLeaveChannel();
    media::IChatEngine* engine = chatEngine_;
    // The members are cleared before the engine is shut down, so a null check made from here on
    // finds no engine, and a second release returns at once. The local pointer carries the engine
    // through terminate and then release.
    chatEngine_ = nullptr;
    audioEngine_ = nullptr;
    videoEngine_ = nullptr;
    engine->terminate();
    engine->release();
    commons::log(1, "[che] chat engine destroyed");
}

void ChatEngine::reportError(int code, const char* text) {
    // Without a notification object the report is dropped.
    if (RtcEngineNotification* notification = context_->notification()) notification->onError(code, text);
}

void ChatEngine::reportEvent(int code, const char* text) {
    if (RtcEngineNotification* notification = context_->notification()) {
        notification->onMediaEngineEvent(code, text);
    }
}

std::vector<int32_t>* ChatEngine::reporterCounters() const {
    CallManager* manager = context_->callManager.get();
    if (manager == nullptr || !manager->callReporter) return nullptr;
    // The pointer leads into the call reporter's own vector, so it must not be kept beyond the
    // reporter's life; setAudioCodecConfig fetches it anew for each use.
    return &manager->callReporter->counters();
}

}  // namespace orvex::rtc::che
