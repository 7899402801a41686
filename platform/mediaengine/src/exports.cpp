// The ten functions orvexrtc binds by name; nothing else is exported.
#include <atomic>
#include <new>

#include "chat_engine.h"
#include "engine_trace_service.h"
#include "video_views.h"

#define ORVEX_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Registered by the application through the SDK; used once media flows.
std::atomic<void*> g_videoRenderFactory{nullptr};
std::atomic<void*> g_audioFrameObserver{nullptr};
std::atomic<void*> g_videoFrameObserver{nullptr};

}  // namespace

ORVEX_ENGINE_EXPORT orvex::media::IChatEngine* createChatEngine(const char* profile, void* /*context*/) {
    return new (std::nothrow) orvex::engine::ChatEngine(profile);
}

ORVEX_ENGINE_EXPORT orvex::media::ITraceService* createTraceService() {
    return new (std::nothrow) orvex::engine::TraceService();
}

// No device needs a profile of its own.
ORVEX_ENGINE_EXPORT const char* findChatEngineProfile(const char* /*name*/) { return nullptr; }

ORVEX_ENGINE_EXPORT const char* getChatEngineVersionEx(int* build) {
    if (build != nullptr) *build = orvex::engine::kEngineBuild;
    return orvex::engine::kEngineVersion;
}

// The SDK announces a view before its command binds it; the bind carries
// the same view, so nothing is kept.
ORVEX_ENGINE_EXPORT void userManagerPendingView(uintptr_t, uintptr_t, uintptr_t) {}

// uid 0 is the local view; a view of 0 removes the uid's binding.
ORVEX_ENGINE_EXPORT void userManagerBindUserView(uintptr_t uid, uintptr_t view, uintptr_t renderMode, uintptr_t) {
    orvex::engine::bindUserView(uid, view, renderMode);
}

ORVEX_ENGINE_EXPORT void userManagerClearUserViews() { orvex::engine::clearUserViews(); }

ORVEX_ENGINE_EXPORT int registerVideoRenderFactory(void* factory) {
    g_videoRenderFactory.store(factory);
    return 0;
}

ORVEX_ENGINE_EXPORT int registerAudioFrameObserver(void* observer) {
    g_audioFrameObserver.store(observer);
    return 0;
}

ORVEX_ENGINE_EXPORT int registerVideoFrameObserver(void* observer) {
    g_videoFrameObserver.store(observer);
    return 0;
}
