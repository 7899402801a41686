// A plugin that loads.
#include "plugin_probe.h"

// Returning 0 makes the manager keep this plugin; the stored value lets the test compare pointers
// afterwards.
PLUGIN_EXPORT int loadOrvexRtcEnginePlugin(void* value) {
    auto* probe = static_cast<plugin_probe*>(value);
    ++probe->loads;
    probe->load_value = value;
    return 0;
}

PLUGIN_EXPORT void unloadOrvexRtcEnginePlugin(void* value) {
    auto* probe = static_cast<plugin_probe*>(value);
    ++probe->unloads;
    probe->unload_value = value;
}
