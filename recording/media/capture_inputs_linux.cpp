// Linux inputs: the X display in $DISPLAY through "x11grab"; audio devices
// through PulseAudio, or ALSA when PulseAudio refuses the name; "lavfi:" names
// a filter graph that stands in for a device in tests.
#include "capture_inputs.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavdevice/version.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/macros.h>
}

#include "recorder_log.h"

namespace vidrex {
namespace {

constexpr const char* kFilterPrefix = "lavfi:";

int OpenWith(AVFormatContext** input, const char* formatName, const std::string& url,
             AVDictionary** options) {
    const AVInputFormat* format = av_find_input_format(formatName);
    if (format == nullptr) return AVERROR_DEMUXER_NOT_FOUND;
    return avformat_open_input(input, url.c_str(), format, options);
}

}  // namespace

// libavdevice brings libavfilter and what its filters link (speech synthesis,
// GL, Vulkan, ...): over 50 libraries, about 13 MB mostly private to the
// process. A client loads this module for every lesson but records only some,
// so the devices are loaded at the first recording, not with the module.
// RTLD_NODELETE: libavformat keeps pointers into the device tables.
bool RegisterCaptureDevices() {
    static bool registered = false;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* const name = "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR);
        void* devices = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        auto registerAll = devices ? reinterpret_cast<void (*)()>(dlsym(devices, "avdevice_register_all")) : nullptr;
        if (registerAll == nullptr) {
            const char* error = dlerror();
            LogError(kModule, "capture devices unavailable: %s \n", error ? error : name);
            return;
        }
        registerAll();
        registered = true;
    });
    return registered;
}

int OpenDesktopInput(AVFormatContext** input, int framesPerSecond) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return AVERROR(EINVAL);
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "framerate", framesPerSecond, 0);
    const int ret = OpenWith(input, "x11grab", display, &options);
    av_dict_free(&options);
    return ret;
}

int OpenAudioInput(AVFormatContext** input, const char* deviceName) {
    if (std::strncmp(deviceName, kFilterPrefix, std::strlen(kFilterPrefix)) == 0) {
        // A device delivers in real time; an unpaced filter source would flood
        // the queue faster than it can be recorded.
        const std::string graph = std::string(deviceName + std::strlen(kFilterPrefix)) + ",arealtime";
        return OpenWith(input, "lavfi", graph, nullptr);
    }
    const int ret = OpenWith(input, "pulse", deviceName, nullptr);
    if (ret >= 0) return ret;
    return OpenWith(input, "alsa", deviceName, nullptr);
}

StampClock StampClockOf(const AVFormatContext* input) {
    const char* name = input->iformat ? input->iformat->name : "";
    for (const char* device : {"x11grab", "pulse", "alsa"}) {
        if (std::strcmp(name, device) == 0) return StampClock::kWallClock;
    }
    if (std::strcmp(name, "lavfi") == 0) return StampClock::kOwnCount;
    return StampClock::kUnknown;
}

}  // namespace vidrex
