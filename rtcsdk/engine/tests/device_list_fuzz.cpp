// Feeds outside bytes as a device-list answer of the media engine, and as the
// key and value text of a typed object set (split at the first newline)
// through an engine double whose registry applies what is sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device_managers.h"
#include "engine_parameter.h"
#include "test_rtc_engine.h"

using namespace orvex::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<DeviceEntry> devices;
    parse_device_list(text.c_str(), devices);
    char name[kMaxDeviceIdLength];
    char id[kMaxDeviceIdLength];
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) copy_device_entry(devices, i, name, id);

    enginetest::TestRtcEngine engine(/*initialized=*/true, /*withCallContext=*/false);
    RtcEngineParameterImpl parameter(&engine);
    const size_t split = text.find('\n');
    const std::string key = text.substr(0, split);
    const std::string value = split == std::string::npos ? std::string() : text.substr(split + 1);
    if (parameter.setObject(key.c_str(), value.c_str()) == 0) {
        // What was sent is one object of exactly one member.
        const orvex::commons::cjson::JsonWrapper sent(engine.setTexts.back().c_str());
        if (!sent.isObject() || !sent.node()->child || sent.node()->child->next) __builtin_trap();
    }
    return 0;
}
