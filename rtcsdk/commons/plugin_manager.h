#pragma once
// Audio-processing plugins ("libapm-*.so" in the plugin folder) and the crypto
// module, both owned by the engine context from the start of the engine's
// services until it is destroyed. Lives on the thread that starts those
// services.
#include <memory>
#include <string>
#include <vector>

#include "crypto_module.h"

namespace orvex::commons {

constexpr const char* kPluginPattern = "libapm-*.so";
constexpr const char* kPluginLoadEntry = "loadOrvexRtcEnginePlugin";
constexpr const char* kPluginUnloadEntry = "unloadOrvexRtcEnginePlugin";

// One loaded plugin: movable, not copyable.
struct plugin {
    using load_entry = int (*)(void* context);
    using unload_entry = void (*)(void* context);

    plugin() = default;
    plugin(plugin&& other) noexcept;
    plugin& operator=(plugin&& other) noexcept;
    plugin(const plugin&) = delete;
    plugin& operator=(const plugin&) = delete;
    ~plugin();

    void* module = nullptr;
    // Passed to the load entry and kept for the unload entry.
    void* context = nullptr;
    load_entry load = nullptr;
    unload_entry unload = nullptr;
};

class plugin_manager {
public:
    // Creates the crypto module (kept only when it loaded), then loads every
    // plugin of `folder` in name order; an empty folder loads none.
    plugin_manager(void* context, const std::string& folder);
    // The crypto module first, then the plugins in list order.
    ~plugin_manager();
    plugin_manager(const plugin_manager&) = delete;
    plugin_manager& operator=(const plugin_manager&) = delete;

    // Null when encryption is unavailable.
    crypto_module* crypto() const { return crypto_.get(); }
    const std::vector<plugin>& plugins() const { return plugins_; }

    // Calls the unload entry with the plugin's value, then frees its library.
    static void unload_plugin(plugin& p);

private:
    void load_plugin(void* context, const std::string& path);

    std::vector<plugin> plugins_;
    std::unique_ptr<crypto_module> crypto_;
};

}  // namespace orvex::commons
