/*
 * Loads the engine library from the test program's own folder and looks up typed pointers to its
 * functions. The destructor unloads it, so everything obtained through those pointers must be
 * released before this object goes.
 */
#pragma once
// The built libOrvexRTCEngine.so, opened as the SDK opens it, with its exports.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "orvex_media_engine.h"
#include "test_support.h"

struct EngineLibrary {
    EngineLibrary() {
        path = testsupport::programFolder() + "libOrvexRTCEngine.so";
        // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here
        // with a message and not in the middle of a test. RTLD_LOCAL keeps its symbols from
        // serving libraries loaded later.
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
        createChatEngine = reinterpret_cast<createChatEngine_t>(dlsym(module, "createChatEngine"));
        createTraceService = reinterpret_cast<createTraceService_t>(dlsym(module, "createTraceService"));
        getChatEngineVersionEx = reinterpret_cast<getChatEngineVersionEx_t>(dlsym(module, "getChatEngineVersionEx"));
        findChatEngineProfile = reinterpret_cast<findChatEngineProfile_t>(dlsym(module, "findChatEngineProfile"));
        userManagerBindUserView =
            reinterpret_cast<userManagerBindUserView_t>(dlsym(module, "userManagerBindUserView"));
        userManagerClearUserViews =
            reinterpret_cast<userManagerClearUserViews_t>(dlsym(module, "userManagerClearUserViews"));
    }
    // A constructor that throws never leads here, so module is a valid handle.
    ~EngineLibrary() { dlclose(module); }

    std::string path;
    void* module = nullptr;
    createChatEngine_t createChatEngine = nullptr;
    createTraceService_t createTraceService = nullptr;
    getChatEngineVersionEx_t getChatEngineVersionEx = nullptr;
    findChatEngineProfile_t findChatEngineProfile = nullptr;
    userManagerBindUserView_t userManagerBindUserView = nullptr;
    userManagerClearUserViews_t userManagerClearUserViews = nullptr;
};
