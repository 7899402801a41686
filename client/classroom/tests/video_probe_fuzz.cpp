// The size probe of a video file the user chose: any bytes give a size or
// none, read from the file alone.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "white_board_dlg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/video-probe-fuzz-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    int width = -1;
    int height = -1;
    const bool found = SOUI::CWhiteBoardDlg::ProbeVideoSize(path, &width, &height);
    ::unlink(path.c_str());
    if (!found && (width != -1 || height != -1)) std::abort();
    return 0;
}
