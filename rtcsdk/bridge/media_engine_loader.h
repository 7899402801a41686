#pragma once
// The SDK's contact with the media-engine library as a library: loaded once
// per process, its ten exports bound by name into one table, and a forwarder
// per export that answers a fixed result when the export is missing.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "orvex_media_engine.h"

namespace orvex::rtc::che {

// File name of the media engine as the loader asks for it.
constexpr const char kChatEngineLibrary[] = "libOrvexRTCEngine.so";
constexpr int kExportMissing = -7;

struct ChatEngineExports {
    void* module = nullptr;
    getChatEngineVersionEx_t getChatEngineVersionEx = nullptr;
    createChatEngine_t createChatEngine = nullptr;
    createTraceService_t createTraceService = nullptr;
    findChatEngineProfile_t findChatEngineProfile = nullptr;
    userManagerPendingView_t userManagerPendingView = nullptr;
    userManagerClearUserViews_t userManagerClearUserViews = nullptr;
    userManagerBindUserView_t userManagerBindUserView = nullptr;
    registerVideoRenderFactory_t registerVideoRenderFactory = nullptr;
    registerAudioFrameObserver_t registerAudioFrameObserver = nullptr;
    registerVideoFrameObserver_t registerVideoFrameObserver = nullptr;
};

// The table as it stands: all null until loadChatEngine ran. The library is
// never unloaded, so the bindings stay valid for the life of the process.
const ChatEngineExports& chatEngineExports();

// Loads the library on the first call only (any thread; later callers wait for
// the first); true when `createChatEngine` is bound.
bool loadChatEngine();
// The SDK module's own folder first, then the plain name (the loader's search
// order); null when neither loads.
void* loadModuleLibrary(const std::string& fileName);
// Folder of the module that holds this code, with a trailing '/'; "" if unknown.
std::string moduleFolder();

// True when chat engines can be made: `createChatEngine` is bound, or a test
// installed its factory (media_engine_loader_testing.h).
bool chatEngineCreatorBound();
// Through the test's factory when one is installed, else the export; null
// when neither is there or the creation failed.
media::IChatEngine* createChatEngine(const char* profile, void* context);

// Forwarders: they never load the library themselves.
const char* findChatEngineProfile(const char* name);
// "" and build 0 when the export is missing.
const char* getChatEngineVersionEx(int* build);
int registerAudioFrameObserver(void* observer);
int registerVideoFrameObserver(void* observer);
int registerVideoRenderFactory(void* factory);
void userManagerPendingView(uintptr_t priv, uintptr_t view, uintptr_t uid);
void userManagerBindUserView(uintptr_t uid, uintptr_t view, uintptr_t renderMode, uintptr_t reserved);
void userManagerClearUserViews();

namespace detail {
// The chat-engine factory a test installed in place of the export (set only by
// media_engine_loader_testing.cpp); empty otherwise.
using ChatEngineFactory = std::function<media::IChatEngine*(const char* profile, void* context)>;
struct ChatEngineOverride {
    std::mutex mutex;
    ChatEngineFactory factory;
};
ChatEngineOverride& chatEngineOverride();
}  // namespace detail

}  // namespace orvex::rtc::che
