/*
 * Compares the library's dynamic symbols, as listed by nm, with a fixed set, so both a missing
 * export and an extra one fail. It then calls the version and profile functions through the loaded
 * library.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "engine_library.h"

namespace {

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    // Empty output leads to an empty set of functions, so a command that could not be run fails
    // the comparison.
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

}  // namespace

TEST(MediaEngineExports, ExactlyTheTenFunctionsAreExported) {
    const std::string library = testsupport::programFolder() + "libOrvexRTCEngine.so";
    std::istringstream lines(run("nm -D --defined-only '" + library + "'"));
    std::set<std::string> functions;  // every defined dynamic symbol
    std::string address, type, name;
    // Reads three fields per symbol. Undefined symbols have no address and would shift the fields,
    // which is why nm is asked for defined ones only.
    while (lines >> address >> type >> name) {
        functions.insert(name);
    }
    const std::set<std::string> expected{
        "createChatEngine",          "createTraceService",         "findChatEngineProfile",
        "getChatEngineVersionEx",    "userManagerPendingView",     "userManagerBindUserView",
        "userManagerClearUserViews", "registerVideoRenderFactory", "registerAudioFrameObserver",
        "registerVideoFrameObserver"};
    EXPECT_EQ(functions, expected);
}

TEST(MediaEngineExports, VersionAndProfile) {
    EngineLibrary engine;
    int build = 0;
    EXPECT_STREQ(engine.getChatEngineVersionEx(&build), "1.0.0");
    EXPECT_GT(build, 0);
    // The build number is optional: a null pointer must still give the version.
    EXPECT_STREQ(engine.getChatEngineVersionEx(nullptr), "1.0.0");
    EXPECT_EQ(engine.findChatEngineProfile("Linux 6.1.0"), nullptr);
}
