/*
 * Loads the media engine library at most once and offers plain functions for its exports.
 * loadChatEngine runs loadOnce, which fills g_loaded and then publishes it through g_exports; the
 * wrappers fetch their pointer from that table at every call. Until the load, or when an export is
 * absent, they return a fallback or do nothing, so they may be called before it. A test factory,
 * when installed, takes the place of the library's createChatEngine, but not of the other exports.
 */
#include "media_engine_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "log.h"

namespace orvex::rtc::che {
namespace {

const ChatEngineExports kNoExports{};
ChatEngineExports g_loaded;
// Points to one of the two tables above and is never null, so chatEngineExports can dereference it
// unchecked. Nothing writes g_loaded after it is published.
std::atomic<const ChatEngineExports*> g_exports{&kNoExports};
std::once_flag g_load_once;
// Copies the factory under the lock, so the caller runs it with the mutex released.
detail::ChatEngineFactory testFactory() {
    detail::ChatEngineOverride& installed = detail::chatEngineOverride();
    std::lock_guard<std::mutex> lock(installed.mutex);
    return installed.factory;
}

template <typename Fn>
void bind(void* module, const char* name, Fn& slot) {
    // dlsym gives null for an absent name, which the wrappers test for.
    slot = reinterpret_cast<Fn>(dlsym(module, name));
}

void loadOnce() {
    commons::log(1, "[che] Loading chat engine");
    ChatEngineExports& table = g_loaded;
    table.module = loadModuleLibrary(kChatEngineLibrary);
    if (table.module != nullptr) {
        bind(table.module, "createChatEngine", table.createChatEngine);
        bind(table.module, "createTraceService", table.createTraceService);
        bind(table.module, "findChatEngineProfile", table.findChatEngineProfile);
        bind(table.module, "getChatEngineVersionEx", table.getChatEngineVersionEx);
        bind(table.module, "userManagerPendingView", table.userManagerPendingView);
        bind(table.module, "userManagerClearUserViews", table.userManagerClearUserViews);
        bind(table.module, "userManagerBindUserView", table.userManagerBindUserView);
        bind(table.module, "registerVideoRenderFactory", table.registerVideoRenderFactory);
        bind(table.module, "registerAudioFrameObserver", table.registerAudioFrameObserver);
        bind(table.module, "registerVideoFrameObserver", table.registerVideoFrameObserver);
    }
    // The release store pairs with the acquire in chatEngineExports: a thread that sees this table
    // sees its filled pointers too. It must come before the version query, which reads through
    // g_exports and would otherwise find the empty table and log build 0.
    g_exports.store(&g_loaded, std::memory_order_release);

    if (table.createChatEngine != nullptr) {
        int build = 0;
        const char* version = getChatEngineVersionEx(&build);
        commons::log(1, "[che] Chat engine ver %s build %d loaded", version, build);
    } else {
        commons::log(8, "[che] Failed to load chat engine");
    }
}

}  // namespace

const ChatEngineExports& chatEngineExports() { return *g_exports.load(std::memory_order_acquire); }

bool loadChatEngine() {
    // A failed load is final: loadOnce returns normally either way, so later calls skip it and
    // answer from the same table.
    std::call_once(g_load_once, loadOnce);
    return chatEngineExports().createChatEngine != nullptr;
}

detail::ChatEngineOverride& detail::chatEngineOverride() {
    static ChatEngineOverride installed;
    return installed;
}

bool chatEngineCreatorBound() {
    if (testFactory()) return true;
    return chatEngineExports().createChatEngine != nullptr;
}

media::IChatEngine* createChatEngine(const char* profile, void* context) {
    if (detail::ChatEngineFactory factory = testFactory()) return factory(profile, context);
    const auto fn = chatEngineExports().createChatEngine;
    return fn != nullptr ? fn(profile, context) : nullptr;
}

// Asks the dynamic linker which file holds this very function: "/opt/app/libx.so" gives
// "/opt/app/", the slash kept so a file name can be appended. An empty result sends
// loadModuleLibrary straight to the bare name.
std::string moduleFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&moduleFolder), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string path = info.dli_fname;
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

void* loadModuleLibrary(const std::string& fileName) {
    const std::string folder = moduleFolder();
    if (!folder.empty()) {
        // RTLD_NOW makes an unresolved function fail the load here rather than at a later call.
        if (void* module = dlopen((folder + fileName).c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    }
    return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

const char* findChatEngineProfile(const char* name) {
    const auto fn = chatEngineExports().findChatEngineProfile;
    return fn != nullptr ? fn(name) : nullptr;
}

// Never returns null, as loadOnce prints the result with %s.
const char* getChatEngineVersionEx(int* build) {
    const auto fn = chatEngineExports().getChatEngineVersionEx;
    if (fn == nullptr) {
        if (build != nullptr) *build = 0;
        return "";
    }
    const char* version = fn(build);
    return version != nullptr ? version : "";
}

int registerAudioFrameObserver(void* observer) {
    const auto fn = chatEngineExports().registerAudioFrameObserver;
    return fn != nullptr ? fn(observer) : kExportMissing;
}

int registerVideoFrameObserver(void* observer) {
    const auto fn = chatEngineExports().registerVideoFrameObserver;
    return fn != nullptr ? fn(observer) : kExportMissing;
}

int registerVideoRenderFactory(void* factory) {
    const auto fn = chatEngineExports().registerVideoRenderFactory;
    return fn != nullptr ? fn(factory) : kExportMissing;
}

void userManagerPendingView(uintptr_t priv, uintptr_t view, uintptr_t uid) {
    if (const auto fn = chatEngineExports().userManagerPendingView) fn(priv, view, uid);
}

void userManagerBindUserView(uintptr_t uid, uintptr_t view, uintptr_t renderMode, uintptr_t reserved) {
    if (const auto fn = chatEngineExports().userManagerBindUserView) fn(uid, view, renderMode, reserved);
}

void userManagerClearUserViews() {
    if (const auto fn = chatEngineExports().userManagerClearUserViews) fn();
}

}  // namespace orvex::rtc::che
