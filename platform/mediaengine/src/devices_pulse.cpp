// Device introspection over a private plain main loop: no thread inside the
// PulseAudio client, bounded by a deadline so a stuck server cannot hang us.
#include <pulse/pulseaudio.h>

#include <chrono>

#include "media_devices.h"

namespace mediadevices {
namespace {

constexpr std::chrono::milliseconds kPulseQueryTimeout{5000};
constexpr int kIterateMicros = 100 * 1000;

// Lives on list's stack. onInfo fills it through its data pointer while the loop dispatches, so it
// has to outlast the pending request.
struct Query {
    std::vector<Device> devices;
    bool done = false;
    bool failed = false;
};

// One template serves both listings because pa_sink_info and pa_source_info both have name and
// description. It runs once per device with eol 0, then a last time with eol positive at the end
// of the list or negative on an error.
template <typename Info>
void onInfo(pa_context*, const Info* info, int eol, void* data) {
    auto* query = static_cast<Query*>(data);
    if (eol != 0) {
        query->done = true;
        query->failed = eol < 0;
        return;
    }
    if (info != nullptr && info->name != nullptr) {
        query->devices.push_back({info->name, info->description != nullptr ? info->description : info->name});
    }
}

std::vector<Device> list(bool sinks) {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return {};
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "media devices");
    Query query;
    bool listing = false;
    const auto deadline = std::chrono::steady_clock::now() + kPulseQueryTimeout;
    if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (!query.done && std::chrono::steady_clock::now() < deadline) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
            // A request needs a ready context, and listing keeps later passes from sending it
            // again while the answer is pending.
            if (state == PA_CONTEXT_READY && !listing) {
                pa_operation* op = sinks ? pa_context_get_sink_info_list(context, onInfo<pa_sink_info>, &query)
                                         : pa_context_get_source_info_list(context, onInfo<pa_source_info>, &query);
                if (op == nullptr) break;
                // This drops only our reference; the request itself goes on.
                pa_operation_unref(op);
                listing = true;
            }
            // Each poll waits at most 100 ms, so the deadline is checked again even when the
            // server stays quiet.
            if (pa_mainloop_prepare(loop, kIterateMicros) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0) {
                break;
            }
        }
        pa_context_disconnect(context);
    }
    if (context != nullptr) pa_context_unref(context);
    pa_mainloop_free(loop);
    // A list cut short by a timeout or an error is dropped whole, so callers see the same empty
    // result as for no devices.
    if (!query.done || query.failed) return {};
    return std::move(query.devices);
}

}  // namespace

std::vector<Device> pulseSources() { return list(false); }
std::vector<Device> pulseSinks() { return list(true); }

}  // namespace mediadevices
