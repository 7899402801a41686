/*
 * Runs plugin_manager against a folder of real shared libraries and checks which ones stay open,
 * what value their entries receive and when they are closed. The probe given to the manager is
 * written by the plugins' own entries, so its counters show what ran, while library_loaded() and
 * the captured log show the rest. The symbol loader outlives a single manager and some tests
 * replace it, so the fixture puts the built-in one back after each test.
 */
#include "plugin_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"
#include "plugin_probe.h"
#include "test_support.h"

using namespace orvex::commons;

namespace {

const std::string kPluginDir = TEST_PLUGIN_DIR;

// RTLD_NOLOAD never maps the library; it gives a handle only when the process already has it open.
// That handle adds a reference, so it is closed again, or the check itself would keep the library
// loaded.
bool library_loaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// Hides a single name and passes the others on, so the crypto module sees a loader with one
// function missing.
void* loader_without_cleanup(const char* name) {
    if (std::strcmp(name, "EVP_cleanup") == 0) return nullptr;
    return resolve_builtin_symbol(name);
}

class CommonsCryptoPluginTest : public ::testing::Test {
protected:
    void TearDown() override { set_external_symbol_loader(&resolve_builtin_symbol); }
};

}  // namespace

TEST_F(CommonsCryptoPluginTest, KeepsOnlyPluginsThatLoad) {
    const std::string good = kPluginDir + "/libapm-good.so";
    const std::string refusing = kPluginDir + "/libapm-refusing.so";
    const std::string entryless = kPluginDir + "/libapm-entryless.so";
    plugin_probe probe;
    LogCapture log;
    {
        plugin_manager manager(&probe, kPluginDir);
        ASSERT_EQ(manager.plugins().size(), 1u);
        const plugin& kept = manager.plugins().front();
        EXPECT_EQ(kept.context, &probe);
        EXPECT_NE(kept.load, nullptr);
        EXPECT_NE(kept.unload, nullptr);
        EXPECT_NE(manager.crypto(), nullptr);

        // Two load entries ran (good, refusing); only the kept plugin stays open.
        EXPECT_EQ(probe.loads, 2);
        EXPECT_EQ(probe.load_value, &probe);
        EXPECT_EQ(probe.unloads, 0);
        EXPECT_TRUE(library_loaded(good));
        EXPECT_FALSE(library_loaded(refusing));
        EXPECT_FALSE(library_loaded(entryless));
        EXPECT_TRUE(log.contains(1, "plugin " + good + " has been loaded successfully"));
        EXPECT_TRUE(log.contains(2, refusing + "!loadOrvexRtcEnginePlugin() returns 5"));
        EXPECT_TRUE(log.contains(1, "error loading plugin " + entryless));
    }
    // The refused plugin's unload entry never ran; the kept one's ran once.
    EXPECT_EQ(probe.unloads, 1);
    EXPECT_EQ(probe.unload_value, &probe);
    EXPECT_FALSE(library_loaded(good));
}

TEST_F(CommonsCryptoPluginTest, FoldersWithoutPluginsStillMakeTheCryptoModule) {
    testsupport::TempDir empty;
    // The cases are no folder name at all, a folder that exists but is empty, and a path that does
    // not exist.
    for (const std::string& folder : {std::string(), empty.path(), empty.file("missing")}) {
        SCOPED_TRACE(folder);
        plugin_probe probe;
        plugin_manager manager(&probe, folder);
        EXPECT_TRUE(manager.plugins().empty());
        ASSERT_NE(manager.crypto(), nullptr);
        EXPECT_EQ(manager.crypto()->module(), nullptr);
        EXPECT_EQ(probe.loads, 0);
    }
}

TEST_F(CommonsCryptoPluginTest, IncompleteLoaderLeavesEncryptionUnavailable) {
    // Replaced before the manager is built, because the result is checked right after
    // construction.
    set_external_symbol_loader(&loader_without_cleanup);
    plugin_probe probe;
    plugin_manager manager(&probe, kPluginDir);
    EXPECT_EQ(manager.crypto(), nullptr);
    // The missing crypto function does not stop plugin loading: the good plugin is still kept.
    EXPECT_EQ(manager.plugins().size(), 1u);
}

TEST_F(CommonsCryptoPluginTest, DefaultFolderIsTheCodesOwn) {
    LogCapture log;
    const std::string folder = get_default_plugin_directory();
    std::string expected = testsupport::programFolder();
    // The two paths differ only by the last character of programFolder(), so it is dropped before
    // comparing.
    expected.pop_back();
    EXPECT_EQ(folder, expected);
    EXPECT_TRUE(log.contains(1, "use default plugin directory: '" + expected + "'"));
}

TEST_F(CommonsCryptoPluginTest, LibrariesAndSymbolsByNameOrPath) {
    // A bare name is looked for beside the program, then on the search path.
    EXPECT_EQ(load_library("libapm-good.so"), nullptr);
    EXPECT_EQ(load_library(""), nullptr);
    void* handle = load_library(kPluginDir + "/libapm-good.so");
    ASSERT_NE(handle, nullptr);

    // With a loader set, the handle is not asked; cleared, it is.
    EXPECT_EQ(get_symbol(handle, kPluginLoadEntry), nullptr);
    EXPECT_EQ(get_symbol(nullptr, "EVP_EncryptUpdate"), resolve_builtin_symbol("EVP_EncryptUpdate"));
    set_external_symbol_loader(nullptr);
    EXPECT_EQ(get_symbol(handle, kPluginLoadEntry), ::dlsym(handle, kPluginLoadEntry));
    EXPECT_EQ(get_symbol(handle, "EVP_EncryptUpdate"), nullptr);
    // Without a loader or a handle there is nowhere to look, so the answer is null.
    EXPECT_EQ(get_symbol(nullptr, kPluginLoadEntry), nullptr);
    free_library(handle);
}
