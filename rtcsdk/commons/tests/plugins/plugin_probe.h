#pragma once
// What the test plugins record, through the value the plugin manager passes them.
struct plugin_probe {
    int loads = 0;
    int unloads = 0;
    void* load_value = nullptr;
    void* unload_value = nullptr;
};

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
