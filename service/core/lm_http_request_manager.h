#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// One numbered transfer: its curl handle, address, reply buffer, optional
// multipart form and progress callback. Used by one thread at a time, the one
// holding its mutex; a record serves exactly one transfer.
class HttpRequest {
public:
    HttpRequest();
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    void setUrl(const std::string& url);
    // Performs the request into the reply buffer and releases the handle.
    void doConnect();
    // Performs the request into the file at path: 0 on success, -1 when the
    // transfer failed (the file is removed), -2 when the file cannot be created
    // (nothing is transferred).
    int loadFile(const std::string& path);
    // The reply from its first '{' on; empty without a reply or a '{'.
    std::string getResponseJson();

    int result() const { return result_; }
    // The transfer was ended by the stall rule (its result reads as a time-out).
    bool stalled() const { return stalled_; }
    // Transfers after this one of the monotonicMs() clock fail as timed out;
    // 0 for none. Kept until the next reset.
    void setDeadline(long long deadlineMs) { deadlineMs_ = deadlineMs; }
    // How often the reply buffer was reallocated during the last transfer.
    int replyGrowths() const { return replyGrowths_; }
    const std::string& url() const { return url_; }

    // Percentage for a progress report: of the upload when there is a body to
    // send, else of the download; -1 when both totals are 0 (no report).
    static int progressPercent(double downloadTotal, double downloaded, double uploadTotal,
                               double uploaded);

private:
    friend class LMHttpRequestManager;
    // The reply fuzz target feeds the write callbacks as curl would.
    friend struct HttpReplyFuzzAccess;

    void reset();
    void releaseHandle();
    void startTransfer();
    // curl_easy_perform, but with the progress function called at least every
    // kProgressPace, so that an abort or a stall is acted on at once.
    CURLcode perform();
    void finishTransfer();
    // Whether the transfer must end now: its owner is going away, or fewer
    // bytes than the stall rule asks moved within the stall period.
    bool mustAbort(curl_off_t bytesMoved);
    // Bytes a second the stall rule asks of this transfer.
    long minimumRate() const;
    // Sets the transfer's total time-out from timeoutMs (0 or less: none) and
    // what is left before the deadline; false when the deadline has passed.
    bool applyDeadline(long timeoutMs);
    void applyTransportOptions();
    void logTransfer(long long startMs, long long endMs);
    static size_t collectReply(char* data, size_t size, size_t count, void* record);
    static size_t writeFile(char* data, size_t size, size_t count, void* file);
    static int reportProgress(void* record, curl_off_t downloadTotal, curl_off_t downloaded,
                              curl_off_t uploadTotal, curl_off_t uploaded);

    int result_ = -1;
    std::string url_;
    char* reply_ = nullptr;
    size_t replyLength_ = 0;
    size_t replyCapacity_ = 0;
    CURL* handle_ = nullptr;
    std::mutex mutex_;
    curl_mime* form_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::function<void(int)> progress_;
    // Set by the owner of the transfer when it goes away; may be null.
    const std::atomic<bool>* abort_ = nullptr;
    // Stall rule: bytes moved (both ways) at the last mark and when it was set.
    curl_off_t markBytes_ = 0;
    long long markMs_ = 0;
    long long stallMs_ = 0;
    bool stalled_ = false;
    // A download (loadFile) must keep the download rate, not only the stall rate.
    bool download_ = false;
    // The caller's own time-out (-1: none) and the shared deadline (0: none).
    long explicitTimeoutMs_ = -1;
    long long deadlineMs_ = 0;
    bool replyRefused_ = false;
    size_t maxReply_ = 0;
    int replyGrowths_ = 0;
};

// The library's single wrapper around libcurl. Any thread may create, use and
// remove requests; the manager mutex guards only the map and the id counter
// and is never held during a transfer.
class LMHttpRequestManager {
public:
    // Limits of every transfer: connecting (TCP and TLS) may take this long...
    static constexpr std::chrono::milliseconds kConnectTimeout{10000};
    // ...and a transfer that moves fewer than this many bytes per second
    // (received and sent together) for a whole stall period fails.
    static constexpr std::chrono::milliseconds kStallPeriod{30000};
    static constexpr long kStallBytesPerSecond = 1;
    // A download (into a file) must average at least this many bytes a second
    // over each stall period: one that moves less would not finish in a useful
    // time, and a trickle is cut after one period, not by chance.
    static constexpr long kDownloadBytesPerSecond = 1024;
    // An API request (its reply collected in memory, no form parts) ends this
    // long after it starts at the latest, connecting included, unless its
    // caller set a time-out; a slide's primary and fallback transfers share
    // one such bound.
    static constexpr std::chrono::milliseconds kRequestDeadline{30000};
    // A reply collected in memory (JSON) larger than this is refused.
    static constexpr size_t kMaxReplyBytes = size_t{64} << 20;
    // How often a quiet transfer looks at its limits and its owner's abort.
    static constexpr std::chrono::milliseconds kProgressPace{100};

    static LMHttpRequestManager* getInstance();

    // kRequestDeadline, or what a test set.
    static std::chrono::milliseconds requestDeadline();

    int createRequest();
    HttpRequest* findRequest(int id);
    void removeRequest(int id);
    bool lockRequest(int id);
    void unlockRequest(int id);
    void resetRequest(int id);
    void setRequestUrl(int id, const std::string& url);
    // Kept for callers that must reach a host without verification; the
    // library's own requests always verify peer and host name.
    void disableSslVerify(int id);
    void setTimeout(int id, int seconds);
    void setTimeoutMs(int id, long milliseconds);
    // See HttpRequest::setDeadline.
    void setDeadline(int id, long long deadlineMs);
    // POST with a form body (no content-type header: curl declares
    // application/x-www-form-urlencoded). The body is copied.
    void setFormPost(int id, const std::string& body);
    // POST with the one header "Content-Type:application/json". The body is copied.
    void setJsonPost(int id, const std::string& body);
    void addFormText(int id, const char* name, const char* value);
    void addFormBuffer(int id, const char* name, const char* fileName, const char* data, int length);
    // The transfer ends at its next progress call once *flag reads true; the
    // flag must outlive the transfer.
    void setAbortFlag(int id, const std::atomic<bool>* flag);
    void enableProgress(int id);
    void setProgressCallback(int id, std::function<void(int)> callback);
    // doConnect plus the process-time log line; the elapsed milliseconds, -1 for an unknown id.
    int performRequest(int id);
    int loadFile(int id, const std::string& path);
    std::string getResponseJson(int id);

    virtual ~LMHttpRequestManager();

private:
    LMHttpRequestManager();
    LMHttpRequestManager(const LMHttpRequestManager&) = delete;
    LMHttpRequestManager& operator=(const LMHttpRequestManager&) = delete;

    int nextId_ = 0;
    std::map<int, HttpRequest*> requests_;
    std::mutex mutex_;
};

namespace lmws::detail {

// The limits every new transfer takes: the constants above, unless tests
// shortened them so that a hung server costs a second, not thirty
// (lm_http_request_manager_testing.h).
struct TransferLimits {
    std::atomic<long long> connectTimeoutMs{LMHttpRequestManager::kConnectTimeout.count()};
    std::atomic<long long> stallPeriodMs{LMHttpRequestManager::kStallPeriod.count()};
    std::atomic<size_t> maxReplyBytes{LMHttpRequestManager::kMaxReplyBytes};
    std::atomic<long long> requestDeadlineMs{LMHttpRequestManager::kRequestDeadline.count()};
};
extern TransferLimits transferLimits;

}  // namespace lmws::detail

// Milliseconds of a monotonic clock, for the transfer time lines.
long long monotonicMs();
