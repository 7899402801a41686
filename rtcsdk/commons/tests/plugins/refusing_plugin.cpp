// A plugin whose load entry refuses with 5.
#include "plugin_probe.h"

PLUGIN_EXPORT int loadOrvexRtcEnginePlugin(void* value) {
    ++static_cast<plugin_probe*>(value)->loads;
    return 5;
}

PLUGIN_EXPORT void unloadOrvexRtcEnginePlugin(void* value) { ++static_cast<plugin_probe*>(value)->unloads; }
