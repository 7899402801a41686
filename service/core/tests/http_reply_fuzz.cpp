// Feeds a reply body through the transfer's write callbacks in the pieces
// curl might deliver, then reads it back as the callers do: the JSON from the
// first '{', and a download that sniffs storage error documents.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file.h"
#include "lm_http_request_manager.h"
#include "test_support.h"
#include "websocket_log.h"
#include "file_testing.h"
#include "websocket_log_testing.h"

struct HttpReplyFuzzAccess {
    // A transfer takes the reply limit when it starts; the harness starts none.
    static void prepare(HttpRequest& request) {
        request.maxReply_ = LMHttpRequestManager::kMaxReplyBytes;
    }
    static size_t collect(const char* data, size_t size, HttpRequest& request) {
        return HttpRequest::collectReply(const_cast<char*>(data), 1, size, &request);
    }
    static size_t write(const char* data, size_t size, FILE* file) {
        return HttpRequest::writeFile(const_cast<char*>(data), 1, size, file);
    }
};

namespace {

struct Setup {
    // The log goes to a private folder, not beside the program.
    testsupport::TempDir folder;
    Setup() {
        FileTesting::setCurPath(folder.path());
        WebSocketLogTesting::reopen();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    // The first byte sets the piece size (0: the whole body at once).
    if (size == 0) return 0;
    const size_t piece = data[0];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    HttpRequest request;
    HttpReplyFuzzAccess::prepare(request);
    char* stored = nullptr;
    size_t storedSize = 0;
    FILE* file = open_memstream(&stored, &storedSize);
    if (file == nullptr) std::abort();
    for (size_t at = 0; at < body.size();) {
        const size_t n = piece == 0 ? body.size() : std::min(piece, body.size() - at);
        // Anything but the whole piece would end the transfer with an error.
        if (HttpReplyFuzzAccess::collect(body.data() + at, n, request) != n) std::abort();
        if (HttpReplyFuzzAccess::write(body.data() + at, n, file) != n) std::abort();
        at += n;
    }
    std::fclose(file);
    // A download keeps every piece but a storage error document's.
    if (storedSize > body.size()) std::abort();
    std::free(stored);

    const size_t brace = body.find('{');
    const std::string expected = brace == std::string::npos ? std::string() : body.substr(brace);
    if (request.getResponseJson() != expected) std::abort();
    return 0;
}
