#include "lm_http_request_manager.h"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "websocket_log.h"

namespace {

constexpr const char* kModule = "LMHttpRequeset";
constexpr const char* kUserAgent = "chrome 47.0.2526.106";
constexpr const char* kJsonHeader = "Content-Type:application/json";
// Cloud storage closes its error documents with this tag.
constexpr const char kErrorCloseTag[] = "</Error>";
constexpr size_t kErrorCloseTagLength = sizeof(kErrorCloseTag) - 1;
// The reply buffer's first allocation; it doubles from there.
constexpr size_t kFirstReplyCapacity = 4096;
// Pieces handed to the file writer: fewer, larger reads and writes for big files.
constexpr long kFileBufferBytes = 256 * 1024;

lmws::detail::TransferLimits& gLimits = lmws::detail::transferLimits;

// Multi handles between transfers. A transfer takes one and gives it back,
// and the next transfer takes the one given back last: its connection cache,
// DNS cache and loaded CA store serve that transfer, so a download or request
// to the same host skips the TCP and TLS handshakes. The handles outlive the
// pool workers, whose idle ones the sweeper trims within seconds: a worker's
// end no longer costs the next transfer its handshakes. A multi handle, like
// every curl handle, serves one thread at a time.
class MultiShelf {
public:
    CURLM* take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                CURLM* multi = idle_.back();
                idle_.pop_back();
                return multi;
            }
        }
        return curl_multi_init();
    }
    void give(CURLM* multi) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (idle_.size() < kMaxIdle) {
                idle_.push_back(multi);
                return;
            }
        }
        curl_multi_cleanup(multi);
    }

private:
    // As many as transfers usually run at once: the pool's workers and a caller.
    static constexpr size_t kMaxIdle = 8;
    std::mutex mutex_;
    std::vector<CURLM*> idle_;
};

// Lives until the process ends, like the manager: a worker may still give a
// handle back while the process exits.
MultiShelf& multiShelf() {
    static MultiShelf* shelf = new MultiShelf();
    return *shelf;
}

// Connections are not inherited by the programs the client starts (the
// browser, helpers): a kept one would stay open in them after it is closed here.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

lmws::detail::TransferLimits lmws::detail::transferLimits;

long long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---- HttpRequest ----

HttpRequest::HttpRequest() = default;

HttpRequest::~HttpRequest() {
    releaseHandle();
    free(reply_);
}

void HttpRequest::setUrl(const std::string& url) {
    url_ = url;
    if (handle_ != nullptr) curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
}

void HttpRequest::reset() {
    releaseHandle();
    handle_ = curl_easy_init();
    explicitTimeoutMs_ = -1;
    deadlineMs_ = 0;
    replyLength_ = 0;
    if (reply_ != nullptr) reply_[0] = '\0';
    if (handle_ == nullptr) return;
    applyTransportOptions();
    if (!url_.empty()) curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
}

void HttpRequest::applyTransportOptions() {
    // Verification stays on: the sign-in password and the access token travel
    // in these requests. SSL_CERT_FILE / SSL_CERT_DIR name extra trust anchors
    // the way OpenSSL reads them; curl itself does not look at them.
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (const char* file = getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
        curl_easy_setopt(handle_, CURLOPT_CAINFO, file);
    if (const char* dir = getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
        curl_easy_setopt(handle_, CURLOPT_CAPATH, dir);
    // An HTTP error status is a failed transfer, never a reply or a file.
    curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 1L);
    // Transfers run on many threads; time-outs must not rely on signals.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    // Nothing waits for ever on a server: connecting is bounded here, and the
    // progress function applies the stall rule and the owner's abort.
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(gLimits.connectTimeoutMs.load()));
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &HttpRequest::reportProgress);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
}

void HttpRequest::startTransfer() {
    markBytes_ = 0;
    markMs_ = monotonicMs();
    stallMs_ = gLimits.stallPeriodMs.load();
    stalled_ = false;
    replyRefused_ = false;
    maxReply_ = gLimits.maxReplyBytes.load();
    replyGrowths_ = 0;
}

CURLcode HttpRequest::perform() {
    CURLM* multi = multiShelf().take();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, handle_) != CURLM_OK) {
        multiShelf().give(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_FAILED_INIT;
    for (;;) {
        int running = 0;
        // Each call runs the transfer, and with it the progress function.
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle_)
                    result = message->data.result;
            }
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0,
                            static_cast<int>(LMHttpRequestManager::kProgressPace.count()),
                            nullptr) != CURLM_OK)
            break;
    }
    // The connection, if still sound, stays in the handle's cache.
    curl_multi_remove_handle(multi, handle_);
    multiShelf().give(multi);
    return result;
}

void HttpRequest::finishTransfer() {
    if (stalled_) {
        result_ = CURLE_OPERATION_TIMEDOUT;
        LogWarning(kModule, "transfer of %s stalled: fewer than %ld bytes a second for %lld ms",
                   url_.c_str(), minimumRate(), stallMs_);
    } else if (result_ == CURLE_OPERATION_TIMEDOUT) {
        LogWarning(kModule, "transfer of %s timed out", url_.c_str());
    } else if (result_ == CURLE_ABORTED_BY_CALLBACK && abort_ != nullptr && abort_->load()) {
        LogInfo(kModule, "transfer of %s aborted: its owner is going away", url_.c_str());
    }
    if (replyRefused_ || result_ == CURLE_FILESIZE_EXCEEDED)
        LogWarning(kModule, "reply of %s refused: more than %zu bytes", url_.c_str(), maxReply_);
}

bool HttpRequest::mustAbort(curl_off_t bytesMoved) {
    if (abort_ != nullptr && abort_->load()) return true;
    const long long now = monotonicMs();
    // Until the connection (and its TLS handshake) is made, the connect
    // time-out owns the time: a slow handshake is not a stalled transfer.
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(handle_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer <= 0) {
        markBytes_ = bytesMoved;
        markMs_ = now;
        return false;
    }
    const curl_off_t enough = std::max<curl_off_t>(1, static_cast<curl_off_t>(stallMs_ * minimumRate() / 1000));
    if (bytesMoved - markBytes_ >= enough) {
        markBytes_ = bytesMoved;
        markMs_ = now;
        return false;
    }
    if (now - markMs_ < stallMs_) return false;
    stalled_ = true;
    return true;
}

long HttpRequest::minimumRate() const {
    return download_ ? LMHttpRequestManager::kDownloadBytesPerSecond : LMHttpRequestManager::kStallBytesPerSecond;
}

bool HttpRequest::applyDeadline(long timeoutMs) {
    if (deadlineMs_ > 0) {
        const long long left = deadlineMs_ - monotonicMs();
        if (left <= 0) return false;
        if (timeoutMs <= 0 || left < timeoutMs) timeoutMs = static_cast<long>(left);
    }
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, timeoutMs > 0 ? timeoutMs : 0L);
    return true;
}

void HttpRequest::releaseHandle() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(handle_);
        handle_ = nullptr;
    }
    // The form and the header list are only referenced by the handle.
    if (form_ != nullptr) {
        curl_mime_free(form_);
        form_ = nullptr;
    }
    if (headers_ != nullptr) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
    }
}

void HttpRequest::logTransfer(long long startMs, long long endMs) {
    LogInfo(kModule, "doConnect starttime= %lld && endtime = %lld \n", startMs, endMs);
    LogInfo(kModule, "doConnect:%s, ret=%d process time = %lld \n", url_.c_str(), result_,
            endMs - startMs);
}

void HttpRequest::doConnect() {
    if (handle_ == nullptr) return;
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HttpRequest::collectReply);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, kUserAgent);
    const long long start = monotonicMs();
    download_ = false;
    startTransfer();
    // An API request has a total deadline; one with form parts (an upload)
    // has the stall rule, unless its caller set a time-out.
    long timeoutMs = explicitTimeoutMs_;
    if (timeoutMs < 0 && form_ == nullptr) timeoutMs = static_cast<long>(gLimits.requestDeadlineMs.load());
    if (!applyDeadline(timeoutMs)) {
        result_ = CURLE_OPERATION_TIMEDOUT;
        replyLength_ = 0;
        if (reply_ != nullptr) reply_[0] = '\0';
        LogWarning(kModule, "request of %s not started: its deadline has passed", url_.c_str());
        releaseHandle();
        return;
    }
    // An upload takes a connection of its own and leaves none behind: on a
    // kept connection an upload now and then failed, or its progress went back
    // (its body started again on a new connection).
    if (form_ != nullptr) {
        curl_easy_setopt(handle_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle_, CURLOPT_FORBID_REUSE, 1L);
    }
    // An announced size is refused before the body; the collector refuses the rest.
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReply_));
    result_ = perform();
    finishTransfer();
    const long long end = monotonicMs();
    // What arrived before a failure is not a reply.
    if (result_ != CURLE_OK) {
        replyLength_ = 0;
        if (reply_ != nullptr) reply_[0] = '\0';
    }
    logTransfer(start, end);
    releaseHandle();
}

int HttpRequest::loadFile(const std::string& path) {
    // Close-on-exec: programs the client starts meanwhile must not hold the file.
    FILE* file = fopen(path.c_str(), "wbe");
    if (file == nullptr) {
        releaseHandle();
        return -2;
    }
    // Each piece goes to the file in one write call, straight from curl's
    // buffer, as it arrives. Over TLS a piece is one record (16 KiB), which
    // stdio's own buffer would copy and split into two calls.
    setvbuf(file, nullptr, _IONBF, 0);
    if (handle_ == nullptr) {
        fclose(file);
        remove(path.c_str());
        return -1;
    }
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HttpRequest::writeFile);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, kFileBufferBytes);
    download_ = true;
    startTransfer();
    if (!applyDeadline(explicitTimeoutMs_)) {
        result_ = CURLE_OPERATION_TIMEDOUT;
        LogWarning(kModule, "download of %s not started: its deadline has passed", url_.c_str());
        fclose(file);
        releaseHandle();
        remove(path.c_str());
        return -1;
    }
    result_ = perform();
    finishTransfer();
    LogDebug(kModule, "loadFile:%s, ret=%d", url_.c_str(), result_);
    const bool closed = fclose(file) == 0;
    releaseHandle();
    if (result_ == CURLE_OK && closed) return 0;
    remove(path.c_str());
    return -1;
}

std::string HttpRequest::getResponseJson() {
    if (reply_ == nullptr || replyLength_ == 0) return std::string();
    const void* brace = memchr(reply_, '{', replyLength_);
    if (brace == nullptr) return std::string();
    const char* begin = static_cast<const char*>(brace);
    return std::string(begin, static_cast<const char*>(reply_ + replyLength_));
}

size_t HttpRequest::collectReply(char* data, size_t size, size_t count, void* record) {
    const size_t bytes = size * count;
    auto* request = static_cast<HttpRequest*>(record);
    if (request == nullptr) return bytes;
    LogInfo(kModule, "callback_get_head now = %lld \n", monotonicMs());
    // Returning less than offered ends the transfer with a write error.
    if (bytes > request->maxReply_ - request->replyLength_) {
        request->replyRefused_ = true;
        return 0;
    }
    const size_t needed = request->replyLength_ + bytes + 1;
    if (needed > request->replyCapacity_) {
        // Doubling keeps a large reply linear in its size.
        const size_t capacity =
            std::min(std::max({needed, request->replyCapacity_ * 2, kFirstReplyCapacity}),
                     request->maxReply_ + 1);
        char* grown = static_cast<char*>(realloc(request->reply_, capacity));
        if (grown == nullptr) return 0;
        request->reply_ = grown;
        request->replyCapacity_ = capacity;
        ++request->replyGrowths_;
    }
    memcpy(request->reply_ + request->replyLength_, data, bytes);
    request->replyLength_ += bytes;
    request->reply_[request->replyLength_] = '\0';
    return bytes;
}

size_t HttpRequest::writeFile(char* data, size_t size, size_t count, void* file) {
    const size_t bytes = size * count;
    // A storage error document that arrives in one piece ends in "</Error>"
    // and one more byte (its line break): it is swallowed, not stored. Only a
    // first piece can be one; a later piece ending so is part of a file.
    if (bytes > kErrorCloseTagLength + 1 &&
        memcmp(data + bytes - 1 - kErrorCloseTagLength, kErrorCloseTag, kErrorCloseTagLength) == 0 &&
        ftello(static_cast<FILE*>(file)) == 0)
        return bytes;
    return fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

int HttpRequest::progressPercent(double downloadTotal, double downloaded, double uploadTotal,
                                 double uploaded) {
    // A transfer with a body to send is an upload: its reply, which starts
    // once the body is sent, must not pull the percentage back.
    if (uploadTotal > 0) return static_cast<int>(uploaded * 100 / uploadTotal);
    if (downloadTotal > 0) return static_cast<int>(downloaded * 100 / downloadTotal);
    return -1;
}

int HttpRequest::reportProgress(void* record, curl_off_t downloadTotal, curl_off_t downloaded,
                                curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* request = static_cast<HttpRequest*>(record);
    if (request == nullptr) return 0;
    if (request->mustAbort(downloaded + uploaded)) return 1;
    const int percent = progressPercent(static_cast<double>(downloadTotal),
                                        static_cast<double>(downloaded),
                                        static_cast<double>(uploadTotal),
                                        static_cast<double>(uploaded));
    if (percent >= 0 && request->progress_) request->progress_(percent);
    return 0;
}

// ---- LMHttpRequestManager ----

LMHttpRequestManager* LMHttpRequestManager::getInstance() {
    // Lives until the process ends, like the connection managers that use it.
    static LMHttpRequestManager* instance = new LMHttpRequestManager();
    return instance;
}

LMHttpRequestManager::LMHttpRequestManager() {
    curl_global_init(CURL_GLOBAL_ALL);
    // A download that reaches the process's file-size limit must fail as a
    // short write, not end the process; a handler the program set stays.
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        signal(SIGXFSZ, SIG_IGN);
}

std::chrono::milliseconds LMHttpRequestManager::requestDeadline() {
    return std::chrono::milliseconds(gLimits.requestDeadlineMs.load());
}

LMHttpRequestManager::~LMHttpRequestManager() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : requests_) delete entry.second;
        requests_.clear();
    }
    curl_global_cleanup();
}

int LMHttpRequestManager::createRequest() {
    auto* request = new (std::nothrow) HttpRequest();
    if (request == nullptr) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = nextId_++;
    requests_[id] = request;
    return id;
}

HttpRequest* LMHttpRequestManager::findRequest(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = requests_.find(id);
    return found == requests_.end() ? nullptr : found->second;
}

void LMHttpRequestManager::removeRequest(int id) {
    HttpRequest* request = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = requests_.find(id);
        if (found == requests_.end()) return;
        request = found->second;
        requests_.erase(found);
    }
    delete request;
}

bool LMHttpRequestManager::lockRequest(int id) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr) return false;
    request->mutex_.lock();
    return true;
}

void LMHttpRequestManager::unlockRequest(int id) {
    if (HttpRequest* request = findRequest(id)) request->mutex_.unlock();
}

void LMHttpRequestManager::resetRequest(int id) {
    if (HttpRequest* request = findRequest(id)) request->reset();
}

void LMHttpRequestManager::setRequestUrl(int id, const std::string& url) {
    if (HttpRequest* request = findRequest(id)) request->setUrl(url);
}

void LMHttpRequestManager::disableSslVerify(int id) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr || request->handle_ == nullptr) return;
    curl_easy_setopt(request->handle_, CURLOPT_SSL_VERIFYPEER, 0L);
}

void LMHttpRequestManager::setTimeout(int id, int seconds) {
    setTimeoutMs(id, static_cast<long>(seconds) * 1000);
}

void LMHttpRequestManager::setTimeoutMs(int id, long milliseconds) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr || request->handle_ == nullptr) return;
    request->explicitTimeoutMs_ = milliseconds;
}

void LMHttpRequestManager::setDeadline(int id, long long deadlineMs) {
    HttpRequest* request = findRequest(id);
    if (request != nullptr) request->setDeadline(deadlineMs);
}

void LMHttpRequestManager::setFormPost(int id, const std::string& body) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr || request->handle_ == nullptr) return;
    curl_easy_setopt(request->handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(request->handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(request->handle_, CURLOPT_COPYPOSTFIELDS, body.c_str());
}

void LMHttpRequestManager::setJsonPost(int id, const std::string& body) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr || request->handle_ == nullptr) return;
    if (request->headers_ == nullptr) {
        request->headers_ = curl_slist_append(nullptr, kJsonHeader);
        curl_easy_setopt(request->handle_, CURLOPT_HTTPHEADER, request->headers_);
    }
    setFormPost(id, body);
}

void LMHttpRequestManager::addFormText(int id, const char* name, const char* value) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr || request->handle_ == nullptr) return;
    if (request->form_ == nullptr) {
        request->form_ = curl_mime_init(request->handle_);
        curl_easy_setopt(request->handle_, CURLOPT_MIMEPOST, request->form_);
    }
    curl_mimepart* part = curl_mime_addpart(request->form_);
    curl_mime_name(part, name != nullptr ? name : "");
    curl_mime_data(part, value != nullptr ? value : "", CURL_ZERO_TERMINATED);
}

void LMHttpRequestManager::addFormBuffer(int id, const char* name, const char* fileName,
                                         const char* data, int length) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr || request->handle_ == nullptr) return;
    if (request->form_ == nullptr) {
        request->form_ = curl_mime_init(request->handle_);
        curl_easy_setopt(request->handle_, CURLOPT_MIMEPOST, request->form_);
    }
    curl_mimepart* part = curl_mime_addpart(request->form_);
    curl_mime_name(part, name != nullptr ? name : "");
    curl_mime_filename(part, fileName != nullptr ? fileName : "");
    curl_mime_data(part, data != nullptr ? data : "", data != nullptr && length > 0
                                                          ? static_cast<size_t>(length)
                                                          : 0);
}

void LMHttpRequestManager::setAbortFlag(int id, const std::atomic<bool>* flag) {
    if (HttpRequest* request = findRequest(id)) request->abort_ = flag;
}

void LMHttpRequestManager::enableProgress(int id) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr || request->handle_ == nullptr) return;
    curl_easy_setopt(request->handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(request->handle_, CURLOPT_XFERINFOFUNCTION, &HttpRequest::reportProgress);
    curl_easy_setopt(request->handle_, CURLOPT_XFERINFODATA, request);
}

void LMHttpRequestManager::setProgressCallback(int id, std::function<void(int)> callback) {
    if (HttpRequest* request = findRequest(id)) request->progress_ = std::move(callback);
}

int LMHttpRequestManager::performRequest(int id) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr) return -1;
    const long long start = monotonicMs();
    request->doConnect();
    const int elapsed = static_cast<int>(monotonicMs() - start);
    LogInfo(kModule, "LMHttpRequestManager process time = %d \n", elapsed);
    return elapsed;
}

int LMHttpRequestManager::loadFile(int id, const std::string& path) {
    HttpRequest* request = findRequest(id);
    if (request == nullptr) return -1;
    return request->loadFile(path);
}

std::string LMHttpRequestManager::getResponseJson(int id) {
    HttpRequest* request = findRequest(id);
    return request == nullptr ? std::string() : request->getResponseJson();
}
