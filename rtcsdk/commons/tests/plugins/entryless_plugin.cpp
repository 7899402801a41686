// A plugin without the load entry.
#include "plugin_probe.h"

PLUGIN_EXPORT void unloadOrvexRtcEnginePlugin(void* value) { ++static_cast<plugin_probe*>(value)->unloads; }
