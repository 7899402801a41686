// Feeds lines of the link between the host and the page process to both of
// its ends. The page process's loop reads the whole input with the suite's
// page application (contexts, calls of its native functions, messages); the
// host engine reads each line as its page process's answer, and each line is
// also handed to it as a DevTools message, so that bridge requests from an
// attached page wait for those answers.
#include "chromium_readers_testing.h"
#include "sub_process_app.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Writes what the socket takes without a reader.
void writeAll(int fd, const std::string& bytes) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// One unmasked text frame, as the browser sends it.
std::string textFrame(const std::string& payload) {
    std::string frame(1, static_cast<char>(0x81));
    const uint64_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(n);
    } else if (n < 65536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xff);
    } else {
        frame += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return frame + payload;
}

int socketPair(int sv[2], int flags) {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, sv);
}

// As LmWebProcess runs when the host starts it.
void pageSide(const std::string& text) {
    static CefRefPtr<SubProcessClientApp> app = new SubProcessClientApp;
    int link[2];
    if (socketPair(link, 0) != 0) std::abort();
    writeAll(link[1], text);
    close(link[1]);  // the page's answers go nowhere
    std::string program = "LmWebProcess";
    std::string type = "--type=renderer";
    std::string channel = "--channel-fd=" + std::to_string(link[0]);
    char* argv[] = {&program[0], &type[0], &channel[0], nullptr};
    CefExecuteProcess(CefMainArgs(3, argv), app.get(), nullptr);
}

void hostSide(const std::string& text) {
    int page[2];
    // The engine's lines to the page process are never read: a full link refuses them.
    if (socketPair(page, SOCK_NONBLOCK) != 0) std::abort();
    auto readers = browser_internal::MakeChromiumReadersForTesting();
    readers->AttachPage(1, "S1", "T1");
    readers->SetPageChannel(page[0]);
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        int devtools[2];
        if (socketPair(devtools, 0) != 0) std::abort();
        writeAll(devtools[1], textFrame(line));
        close(devtools[1]);
        readers->ReadDevTools(devtools[0]);
        readers->PageLine(line);
    }
    close(page[1]);
    readers->ReadPageLines();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    pageSide(text);
    hostSide(text);
    return 0;
}
