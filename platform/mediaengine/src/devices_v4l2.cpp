/*
 * Lists the cameras by opening each /dev entry whose name starts with "video" and asking the
 * driver what it can do. Nodes that cannot be opened or queried are left out.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "media_devices.h"

namespace mediadevices {

std::vector<Device> videoCaptureDevices() {
    std::vector<std::string> paths;
    if (DIR* dir = opendir("/dev")) {
        while (dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, "video", 5) == 0) paths.push_back(std::string("/dev/") + entry->d_name);
        }
        closedir(dir);
    }
    // readdir gives no fixed order, so sorting keeps the list stable between calls. The order is
    // by text: video10 comes before video2.
    std::sort(paths.begin(), paths.end());
    std::vector<Device> out;
    for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // Metadata nodes of the same camera answer too but cannot capture.
            const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if (caps & V4L2_CAP_VIDEO_CAPTURE) {
                const auto* card = reinterpret_cast<const char*>(cap.card);
                // The length is bounded by the field's size, so a name filling the whole array
                // needs no terminator.
                const std::string name(card, strnlen(card, sizeof cap.card));
                out.push_back({path, name.empty() ? path : name});
            }
        }
        close(fd);
    }
    return out;
}

}  // namespace mediadevices
