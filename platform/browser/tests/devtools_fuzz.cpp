// Feeds bytes as the browser's end of the DevTools connection: the WebSocket
// frames, the JSON messages they carry and the engine's reader of every event
// (targets, frames, paused bridge requests, drag data, screencast frames,
// downloads), with two attached pages and a page-process link. At the end the
// page process goes, so requests still waiting for it are answered.
#include "chromium_readers_testing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Writes what the socket takes without a reader.
void writeAll(int fd, const uint8_t* data, size_t size) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace browser_internal;
    int stream[2];
    int page[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0) std::abort();
    // The engine's lines to the page process are never read: a full link refuses them.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, page) != 0) std::abort();
    writeAll(stream[1], data, size);
    close(stream[1]);

    auto readers = MakeChromiumReadersForTesting();
    readers->AttachPage(1, "S1", "T1");
    readers->AttachPage(2, "S2", "T2");
    readers->SetPageChannel(page[0]);
    readers->ReadDevTools(stream[0]);
    close(page[1]);
    readers->ReadPageLines();
    return 0;
}
