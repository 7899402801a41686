// The device file is read from outside: any bytes give a device set or an
// empty one, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tandema::DeviceSet set = tandema::parseDeviceText(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    for (const tandema::DeviceInfo& device : set.cameras) {
        char field[128];
        tandema::copyText(field, sizeof field, device.name);
    }
    return 0;
}
