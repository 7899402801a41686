/*
 * Creates, configures and releases the wrapper's single engine and its singleton, and carries
 * channel and mute calls to that engine. GetOrvexObject makes both and initialises the engine;
 * after that the calls load the engine pointer from an atomic and return -1 when it is null.
 * Settings go out as JSON text through a parameter interface that is queried and released within
 * each call. Device managers are queried from the same engine and kept in two static slots, which
 * must be emptied before the engine is released.
 */
#include "orvex_object.h"

#include <cstdio>
#include <new>
#include <type_traits>

#include "event_handler.h"
#include "rtc_engine_parameter.h"
#include "wrapper_log.h"

// The two entry points of orvexrtc the wrapper imports.
extern "C" {
orvex::rtc::IRtcEngine* createOrvexRtcEngine();
const char* getOrvexRtcEngineVersion(int* build);
}

namespace lmorvex {
namespace {

using orvex::rtc::IRtcEngine;
using orvex::rtc::IRtcEngineParameter;

constexpr int kMaxVideoBitrate = 300000;
constexpr int kChannelProfile = 0;
constexpr int kVideoProfile = 20;
constexpr size_t kProfileBytes = 256;
constexpr size_t kMuteBytes = 512;

// A parameter interface for one call, released when it goes.
class Parameter {
public:
    // A null engine or a refused query leaves parameter_ null, so callers test the object before
    // they use the arrow operator.
    explicit Parameter(IRtcEngine* engine) {
        void* out = nullptr;
        if (engine != nullptr && engine->queryInterface(orvex::rtc::kInterfaceParameter, &out) == 0)
            parameter_ = static_cast<IRtcEngineParameter*>(out);
    }
    ~Parameter() {
        if (parameter_ != nullptr) parameter_->release();
    }
    // A copy would hold the same interface and release it a second time.
    Parameter(const Parameter&) = delete;
    Parameter& operator=(const Parameter&) = delete;
    IRtcEngineParameter* operator->() const { return parameter_; }
    explicit operator bool() const { return parameter_ != nullptr; }

private:
    IRtcEngineParameter* parameter_ = nullptr;
};

// Returns false both when no parameter interface can be had and when the engine refuses the
// profile.
bool MergeProfile(IRtcEngine* engine, const char* text) {
    Parameter parameter(engine);
    if (!parameter) return false;
    return parameter->setProfile(text, true) == 0;
}

const char* Word(bool value) { return value ? "true" : "false"; }

// The cast from void* is unchecked, so id must name the interface that Manager stands for. The
// caller owns the result and has to release it; null means no engine or a refusal.
template <class Manager>
Manager* QueryManager(int id) {
    IRtcEngine* engine = COrvexObject::Engine();
    void* out = nullptr;
    if (engine == nullptr || engine->queryInterface(id, &out) != 0) return nullptr;
    return static_cast<Manager*>(out);
}

}  // namespace

std::atomic<COrvexObject*> COrvexObject::sInstance{nullptr};
std::atomic<IRtcEngine*> COrvexObject::sEngine{nullptr};
std::unique_ptr<AudioHolder> COrvexObject::sAudio;
std::unique_ptr<VideoHolder> COrvexObject::sVideo;
std::atomic<bool> COrvexObject::sInChannel{false};

// A function-local static is built on first use and in a thread-safe way, so the lock is ready
// even for a caller that runs during static initialisation.
std::mutex& COrvexObject::Mutex() {
    static std::mutex mutex;
    return mutex;
}

// The separate load and store create just one object and one engine only because the caller holds
// Mutex(). A non-null result doesn't prove there is an engine, as creating it may have given null.
COrvexObject* COrvexObject::GetOrvexObject() {
    COrvexObject* object = sInstance.load();
    if (object == nullptr) {
        object = new (std::nothrow) COrvexObject();
        if (object == nullptr) return nullptr;
        sInstance.store(object);
        const char* version = getOrvexRtcEngineVersion(nullptr);
        WrapperLog("get orvex sdk version = %s\n", version ? version : "");
    }
    IRtcEngine* engine = sEngine.load();
    if (engine == nullptr) {
        engine = createOrvexRtcEngine();
        sEngine.store(engine);
    }
    if (engine != nullptr) {
        // Every time: the engine keeps its first handler and id and answers later calls with 0.
        orvex::rtc::RtcEngineContext context;
        context.eventHandler = &COXEngineEventHandler::Instance();
        context.appId = kAppId;
        engine->initialize(context);
        WrapperLog("SetVideoMaxBitrate = %d\n", object->SetVideoMaxBitrate() ? 1 : 0);
    }
    return object;
}

IRtcEngine* COrvexObject::GetEngine() {
    IRtcEngine* engine = sEngine.load();
    if (engine == nullptr) {
        engine = createOrvexRtcEngine();
        sEngine.store(engine);
    }
    return engine;
}

void COrvexObject::CloseOrvexObject() {
    sAudio.reset();
    sVideo.reset();
    // The exchange clears the shared pointer before the release, so a second close finds null and
    // releases nothing.
    if (IRtcEngine* engine = sEngine.exchange(nullptr)) engine->release();
    // Without this, a leave after the next initialisation would reach an engine that never joined.
    sInChannel = false;
    delete sInstance.exchange(nullptr);
}

// The returned reference lasts until the next refresh, release or close of the same slot destroys
// the holder. If the holder can't be allocated, the previous one is still released and the slot
// ends up null.
template <class Holder>
Holder& Refresh(std::unique_ptr<Holder>& slot, int id) {
    // The new manager is had before the last goes, so the engine is never
    // left without one in between.
    std::unique_ptr<Holder> fresh(new (std::nothrow) Holder());
    if (fresh) fresh->manager = QueryManager<std::remove_pointer_t<decltype(fresh->manager)>>(id);
    slot = std::move(fresh);
    // One per Holder type, with a null manager, so callers get a valid reference to test even when
    // allocation failed.
    static Holder empty;
    return slot ? *slot : empty;
}

AudioHolder& COrvexObject::GetAudioManger() { return Refresh(sAudio, orvex::rtc::kInterfaceAudioDeviceManager); }

VideoHolder& COrvexObject::GetVdieoManger() { return Refresh(sVideo, orvex::rtc::kInterfaceVideoDeviceManager); }

void COrvexObject::ReleaseAudioManger() { sAudio.reset(); }

void COrvexObject::ReleaseVideoManger() { sVideo.reset(); }

bool COrvexObject::SetVideoMaxBitrate() {
    char text[kProfileBytes];
    // With 300000 filled in the text is 75 characters, well inside the 256-byte buffer.
    std::snprintf(text, sizeof text, "{\"audioEngine\":{\"video\":{\"setMaxVideoBitrate\":{\"maxVideoBitrate\":%d}}}}",
                  kMaxVideoBitrate);
    return MergeProfile(sEngine.load(), text);
}

bool COrvexObject::SetStandardVP8() {
    char text[kProfileBytes];
    std::snprintf(text, sizeof text, "{\"audioEngine\":{\"standardVP8\":%s}}", Word(false));
    return MergeProfile(sEngine.load(), text);
}

// Video, profiles and the codec setting are applied before the join. Their failures are at most
// logged and don't stop it; the return value is the join's own code, or -1 without an engine.
int COrvexObject::JoinChannel(const char* channel, unsigned int uid) {
    IRtcEngine* engine = sEngine.load();
    if (engine == nullptr) return -1;
    engine->enableVideo();
    WrapperLog(" m_lpOrvexEngine->setChannelProfile = %d\n", engine->setChannelProfile(kChannelProfile));
    SetStandardVP8();
    WrapperLog(" m_lpOrvexEngine->setVideoProfile = %d\n", engine->setVideoProfile(kVideoProfile, true));
    const int joined = engine->joinChannel("", channel, "", uid);
    WrapperLog(" m_lpOrvexEngine->joinChannel = %d\n", joined);
    // A failed join leaves the flag as it was, so an earlier successful join still gets its leave.
    if (joined == 0) sInChannel = true;
    return joined;
}

int COrvexObject::LeaveChannel() {
    IRtcEngine* engine = sEngine.load();
    if (engine == nullptr) return -1;
    // The exchange reads and clears in one step, so of two threads leaving at once only one
    // reaches the engine.
    if (!sInChannel.exchange(false)) {
        WrapperLog(" leave skipped: no channel joined since the last leave\n");
        return 0;
    }
    {
        // The inner scope releases the parameter interface before the engine leaves the channel.
        Parameter parameter(engine);
        if (parameter) parameter->setBool("che.video.enableUsbCameraEvent", false);
    }
    const int left = engine->leaveChannel();
    WrapperLog(" m_lpOrvexEngine->leaveChannel = %d\n", left);
    return left;
}

int COrvexObject::MuteLocalVideo(bool mute) {
    Parameter parameter(sEngine.load());
    if (!parameter) return -1;
    char text[kMuteBytes];
    // The two keys are opposites: muting sends mute_me true and local.send false.
    std::snprintf(text, sizeof text, "{\"rtc.video.mute_me\":%s,\"che.video.local.send\":%s}", Word(mute), Word(!mute));
    return parameter->setParameters(text);
}

int COrvexObject::MuteLocalAudio(bool mute) {
    Parameter parameter(sEngine.load());
    if (!parameter) return -1;
    char text[kMuteBytes];
    // Unlike the video pair, both audio keys carry the same value.
    std::snprintf(text, sizeof text, "{\"rtc.audio.mute_me\":%s,\"che.audio.mute_me\":%s}", Word(mute), Word(mute));
    return parameter->setParameters(text);
}

int COrvexObject::MuteRemoteVideo(unsigned int uid, bool mute) {
    Parameter parameter(sEngine.load());
    if (!parameter) return -1;
    char text[kMuteBytes];
    // %u keeps large ids positive: uid 4000000000 muted gives {"uid":4000000000,"mute":true}.
    std::snprintf(text, sizeof text, "{\"uid\":%u,\"mute\":%s}", uid, Word(mute));
    return parameter->setObject("rtc.video.mute_peer", text);
}

int COrvexObject::MuteRemoteAudio(unsigned int uid, bool mute) {
    Parameter parameter(sEngine.load());
    if (!parameter) return -1;
    char text[kMuteBytes];
    std::snprintf(text, sizeof text, "{\"uid\":%u,\"mute\":%s}", uid, Word(mute));
    return parameter->setObject("rtc.audio.mute_peer", text);
}

}  // namespace lmorvex
