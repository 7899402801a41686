// Inflates outside bytes (policy documents) and reads them as a zip archive.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zip_helpers.h"

// Traps when a successful inflate returns more than kMaxInflatedBytes, then gives the same bytes
// to the zip reader, which takes a path. An anonymous memory file named through /proc/self/fd
// supplies that path, so no file on disk is needed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string out;
    if (orvex::commons::uncompress_buffer(input, out) == 0 && out.size() > orvex::commons::kMaxInflatedBytes) {
        __builtin_trap();
    }

    const int fd = ::memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0) return 0;
    // After a short write the archive would be cut, so extraction runs when the count equals size.
    if (::write(fd, data, size) == ssize_t(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        orvex::commons::zip_extract_to_string(path, "policy.json", out);
    }
    ::close(fd);
    return 0;
}
