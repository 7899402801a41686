/*
 * Loads a crypto module and then the shared libraries in a folder whose names match the plugin
 * pattern. Each library must export a load entry that returns 0 for the given context; it is then
 * kept until the manager is destroyed. A plugin object owns its module, so every early exit while
 * loading frees the library through the destructor, and unload_plugin() is the common path for all
 * releases.
 */
#include "plugin_manager.h"

#include <dlfcn.h>
#include <glob.h>

#include <cstring>
#include <utility>

#include "log.h"

namespace orvex::commons {
namespace {

// The folder is taken literally: its own wildcard characters are escaped.
std::string glob_escape(const std::string& text) {
    // A folder "/opt/a[1]" becomes "/opt/a\[1\]", which glob matches as plain text.
    std::string out;
    for (const char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

// Nulling the source keeps its destructor from calling the unload entry or freeing the same module
// a second time.
plugin::plugin(plugin&& other) noexcept
    : module(std::exchange(other.module, nullptr)),
      context(std::exchange(other.context, nullptr)),
      load(std::exchange(other.load, nullptr)),
      unload(std::exchange(other.unload, nullptr)) {}

plugin& plugin::operator=(plugin&& other) noexcept {
    if (this != &other) {
        // The plugin held so far is released first, or its module would be lost when the members
        // are overwritten.
        plugin_manager::unload_plugin(*this);
        module = std::exchange(other.module, nullptr);
        context = std::exchange(other.context, nullptr);
        load = std::exchange(other.load, nullptr);
        unload = std::exchange(other.unload, nullptr);
    }
    return *this;
}

plugin::~plugin() { plugin_manager::unload_plugin(*this); }

plugin_manager::plugin_manager(void* context, const std::string& folder) {
    crypto_ = std::make_unique<crypto_module>(kCryptoLibraryName);
    // Dropped when loading failed, so a non-null crypto_ means a loaded module.
    if (!crypto_->loaded()) crypto_.reset();
    if (folder.empty()) return;

    std::string pattern = glob_escape(folder);
    if (pattern.back() != '/') pattern.push_back('/');
    pattern += kPluginPattern;
    glob_t found{};
    // No match is a nonzero result too, so an empty folder just leaves no plugins.
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) load_plugin(context, found.gl_pathv[i]);
    }
    ::globfree(&found);
}

plugin_manager::~plugin_manager() {
    crypto_.reset();
    // Leaves each entry with null pointers, so the destructors run by clear() do not call the
    // unload entries again.
    for (auto& p : plugins_) unload_plugin(p);
    plugins_.clear();
}

void plugin_manager::load_plugin(void* context, const std::string& path) {
    plugin p;
    p.module = load_library(path);
    if (p.module == nullptr) return;
    // The plugin's own exports: the symbol loader is not asked here.
    p.load = reinterpret_cast<plugin::load_entry>(::dlsym(p.module, kPluginLoadEntry));
    // Kept in a local until the load entry has succeeded; p.unload stays null before that, which
    // is how the early returns free the module without calling it. A plugin without this export is
    // still accepted.
    const auto unload = reinterpret_cast<plugin::unload_entry>(::dlsym(p.module, kPluginUnloadEntry));
    if (p.load == nullptr) {
        log(1, "error loading plugin %s", path.c_str());
        return;  // freed without calling any entry
    }
    const int result = p.load(context);
    if (result != 0) {
        log(2, "%s!%s() returns %d", path.c_str(), kPluginLoadEntry, result);
        return;  // a refused plugin is freed; its unload entry is never called
    }
    log(1, "plugin %s has been loaded successfully", path.c_str());
    p.context = context;
    p.unload = unload;
    plugins_.push_back(std::move(p));
}

void plugin_manager::unload_plugin(plugin& p) {
    // The entry's code lives in the module, so it has to run before the library is freed.
    if (p.unload != nullptr) p.unload(p.context);
    p.unload = nullptr;
    p.load = nullptr;
    free_library(p.module);
    p.module = nullptr;
}

}  // namespace orvex::commons
