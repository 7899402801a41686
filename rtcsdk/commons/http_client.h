#pragma once
// One plain-HTTP GET over libevent's evhttp on the engine's loop, following
// 301 and 302 redirects, with its outcome reported as one integer. Lives on
// the loop thread ("RtcEngineThread"); the owner may destroy the client, or
// start another request, from inside its callback.
#include <event2/http.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orvex::commons {

class event_engine;

// Callback values besides the HTTP status.
constexpr int kHttpOk = 0;
constexpr int kHttpNoAnswer = 14;
// A request that could not be started, or a read with no response.
constexpr int kHttpNotStarted = -14;
constexpr int kHttpMaxRedirects = 10;
// Connect time-out and stall rule of every transfer (no byte for this long).
constexpr std::chrono::milliseconds kHttpTimeout{30000};
// The largest reply body taken; a longer one (announced or sent) ends the
// transfer as one without an answer. Far above any reply the SDK expects.
constexpr size_t kHttpMaxBodyBytes = 4u << 20;

// The parts of a URL a request is made from.
struct http_target {
    std::string host;
    int port = 80;
    // Path ("/" when missing) and "?" query when there is one.
    std::string target;
};

// Parses and checks `url` (scheme http in any case, a host); false when it
// cannot be requested. Logs the reason.
bool parse_http_url(const std::string& url, http_target& out);

class http_client {
public:
    // 0 for status 200, 14 when no answer came (refused, reset, time-out, or a
    // redirect that cannot be followed), else the status (400 and above are
    // failures). Called once per started request.
    using callback = std::function<void(int code)>;

    // `host`, when not empty, is sent as the Host header of every request;
    // otherwise each request names its URL's host. No network activity.
    http_client(event_engine* engine, const std::string& url, callback cb, const std::string& host);
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // Requests the constructor's URL: 0 when sent off, kHttpNotStarted otherwise.
    int start();
    // Drops any request in flight (its callback never runs) and requests `url`.
    int request(const std::string& url);

    // During a callback with 0: moves up to `capacity` body bytes into the
    // buffer and returns their count, 0 at the end. -1 when the body cannot
    // be read (a failed transfer, a bad buffer); kHttpNotStarted when there
    // is no response.
    int read_body(void* buffer, int capacity);
    int read(void* buffer, int capacity) { return read_body(buffer, capacity); }

    // Shortens or lengthens kHttpTimeout for requests made afterwards.
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // Changes kHttpMaxBodyBytes for requests made afterwards.
    void set_max_body_bytes(size_t bytes) { max_body_bytes_ = bytes; }
    // The Host header of the last request.
    const std::string& host_header() const { return host_header_; }

private:
    struct connection_state;

    int make_request(const std::string& url);
    void follow_redirect(evhttp_request* response);
    void finish(int code, evhttp_request* response);
    static void on_response(evhttp_request* request, void* arg);

    event_engine* engine_;
    std::unique_ptr<connection_state> state_;
    callback callback_;
    std::string custom_host_;
    std::string host_header_;
    std::string url_;
    std::chrono::milliseconds timeout_ = kHttpTimeout;
    size_t max_body_bytes_ = kHttpMaxBodyBytes;
    int redirects_ = 0;
    // The response a running callback may read.
    evhttp_request* response_ = nullptr;
    int response_code_ = 0;
    // Cleared by the destructor, so that a callback that destroyed the
    // client is noticed after it returns.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvex::commons
