// What the engine benches share: an observer that ignores the engine, and
// the end of a peer pipeline run in a child.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <cstdio>

#include "chat_engine.h"

namespace enginebench {

struct NullObserver : orvex::media::IChatEngineObserver {
    void onEngineNotice(intptr_t) override {}
    void onEngineError(int) override {}
    void onEngineWarning(int) override {}
    void onEngineEvent(int) override {}
    void onTextNotice1(const char*, intptr_t, intptr_t) override {}
    void onTextNotice2(const char*, intptr_t, intptr_t) override {}
};

// Prints an error message's text; `message` stays the caller's.
inline void printPipelineError(GstMessage* message) {
    GError* e = nullptr;
    gst_message_parse_error(message, &e, nullptr);
    std::fprintf(stderr, "pipeline: %s\n", e != nullptr ? e->message : "?");
    g_clear_error(&e);
}

// Stops and frees the pipeline and its bus; answers `result`.
inline int endPipeline(GstElement* pipeline, GstBus* bus, int result) {
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

}  // namespace enginebench
