/*
 * Fetches an http URL with a GET through libevent's evhttp and reports the outcome to one
 * callback. request clears the redirect count and calls make_request, which replaces the
 * connection and sends; evhttp later calls on_response, which ends in finish or, for a 301 or 302,
 * returns to make_request through follow_redirect. The body can be read only while the callback
 * runs, because response_ is set just for that time. The engine's base must outlive the connection
 * made on it.
 */
#include "http_client.h"

#include <event2/buffer.h>
#include <event2/keyvalq_struct.h>
#include <event2/util.h>

#include "event_engine.h"
#include "log.h"

namespace orvex::commons {

struct http_client::connection_state {
    // Always null: a host name is resolved by a blocking look-up.
    evdns_base* dns = nullptr;
    evhttp_connection* connection = nullptr;
    // The request in flight; evhttp frees it after its callback.
    evhttp_request* request = nullptr;

    ~connection_state() { reset(); }
    // Frees the connection; a request still on it is dropped without a callback.
    void reset() {
        if (connection != nullptr) evhttp_connection_free(connection);
        connection = nullptr;
        request = nullptr;
    }
};

namespace {

// Frees the parsed URI on every return path. The strings its getters return belong to it, so
// parse_http_url copies them into `out`.
struct uri_holder {
    explicit uri_holder(const std::string& url) : uri(evhttp_uri_parse(url.c_str())) {}
    ~uri_holder() {
        if (uri != nullptr) evhttp_uri_free(uri);
    }
    evhttp_uri* uri;
};

}  // namespace

bool parse_http_url(const std::string& url, http_target& out) {
    uri_holder parsed(url);
    if (parsed.uri == nullptr) {
        log(4, "malformed url: '%s'", url.c_str());
        return false;
    }
    const char* scheme = evhttp_uri_get_scheme(parsed.uri);
    // The scheme is compared without regard to case; https is refused.
    if (scheme == nullptr || evutil_ascii_strcasecmp(scheme, "http") != 0) {
        log(4, "url must be http");
        return false;
    }
    const char* host = evhttp_uri_get_host(parsed.uri);
    if (host == nullptr || *host == '\0') {
        log(4, "url must have a host");
        return false;
    }
    const int port = evhttp_uri_get_port(parsed.uri);
    const char* path = evhttp_uri_get_path(parsed.uri);
    const char* query = evhttp_uri_get_query(parsed.uri);
    out.host = host;
    // evhttp reports -1 when the URL names no port; that and 0 both become 80.
    out.port = port > 0 ? port : 80;
    out.target = path != nullptr && *path != '\0' ? path : "/";
    // A path /a with query b=1 becomes /a?b=1, and an empty path with the same query /?b=1. A
    // fragment is left out.
    if (query != nullptr) out.target += std::string("?") + query;
    return true;
}

http_client::http_client(event_engine* engine, const std::string& url, callback cb, const std::string& host)
    : engine_(engine), callback_(std::move(cb)), custom_host_(host), host_header_(host), url_(url) {}

http_client::~http_client() {
    *alive_ = false;
    state_.reset();
}

int http_client::start() { return request(url_); }

int http_client::request(const std::string& url) {
    // Replacing the state frees an earlier connection, so a request still in flight is dropped and
    // its callback never runs.
    state_ = std::make_unique<connection_state>();
    redirects_ = 0;
    return make_request(url);
}

// Returns 0 once evhttp has taken the request, otherwise kHttpNotStarted without calling the
// callback itself. Redirects enter here rather than through request, so that their count is kept.
int http_client::make_request(const std::string& url) {
    if (!state_) state_ = std::make_unique<connection_state>();
    state_->reset();
    http_target target;
    if (engine_ == nullptr || !parse_http_url(url, target)) return kHttpNotStarted;

    state_->connection = evhttp_connection_base_bufferevent_new(engine_->base(), state_->dns, nullptr,
                                                               target.host.c_str(), uint16_t(target.port));
    if (state_->connection == nullptr) {
        log(4, "evhttp_connection_base_bufferevent_new() failed");
        return kHttpNotStarted;
    }
    const auto ms = timeout_.count();
    // The remainder becomes microseconds: 2500 ms gives 2 s and 500000 us.
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    evhttp_connection_set_timeout_tv(state_->connection, &tv);
    // evhttp keeps the whole body in memory before the callback sees any of it.
    evhttp_connection_set_max_body_size(state_->connection, static_cast<ev_ssize_t>(max_body_bytes_));

    evhttp_request* req = evhttp_request_new(&http_client::on_response, this);
    if (req == nullptr) {
        log(4, "evhttp_request_new() failed");
        state_->reset();
        return kHttpNotStarted;
    }
    // A custom host stays in force across redirects; otherwise each hop sends the host of its own
    // URL.
    host_header_ = custom_host_.empty() ? target.host : custom_host_;
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    evhttp_add_header(headers, "Host", host_header_.c_str());
    evhttp_add_header(headers, "Connection", "close");
    // On failure evhttp has freed the request.
    if (evhttp_make_request(state_->connection, req, EVHTTP_REQ_GET, target.target.c_str()) != 0) {
        log(4, "evhttp_make_request() failed");
        state_->reset();
        return kHttpNotStarted;
    }
    state_->request = req;
    return 0;
}

void http_client::on_response(evhttp_request* request, void* arg) {
    auto* self = static_cast<http_client*>(arg);
    if (request == nullptr) {
        // Read before the log calls, since they could overwrite the error.
        const int error = EVUTIL_SOCKET_ERROR();
        log(4, "some request failed - no idea which one though!");
        log(4, "socket error = %s (%d)", evutil_socket_error_to_string(error), error);
        if (self->state_) self->state_->request = nullptr;
        self->finish(kHttpNoAnswer, nullptr);
        return;
    }
    if (!self->state_ || request != self->state_->request) {
        log(4, "invalid request, expected %p , got %p", self->state_ ? static_cast<void*>(self->state_->request) : nullptr,
            static_cast<void*>(request));
        self->finish(kHttpNoAnswer, nullptr);
        return;
    }
    // evhttp frees the request after this callback, so the pointer must not be kept; a redirect
    // stores a new one.
    self->state_->request = nullptr;
    const int status = evhttp_request_get_response_code(request);
    log(0x800, "http response code: %d", status);
    switch (status) {
    // evhttp gives code 0 when the connection failed before any status arrived.
    case 0:
        self->finish(kHttpNoAnswer, nullptr);
        break;
    case 200:
        self->finish(kHttpOk, request);
        break;
    case 301:
    case 302:
        self->follow_redirect(request);
        break;
    default:
        // The callback gets the plain status, including redirect codes other than 301 and 302.
        self->finish(status, request);
        break;
    }
}

void http_client::follow_redirect(evhttp_request* response) {
    // Counted before the test: exactly kHttpMaxRedirects redirects are followed, and the next one
    // ends the request.
    if (++redirects_ > kHttpMaxRedirects) {
        log(4, "too many redirects: %d", redirects_);
        finish(kHttpNoAnswer, nullptr);
        return;
    }
    const char* location = evhttp_find_header(evhttp_request_get_input_headers(response), "Location");
    if (location == nullptr || *location == '\0') {
        log(4, "redirect without a location");
        finish(kHttpNoAnswer, nullptr);
        return;
    }
    // Copied: the new request frees the connection the header belongs to.
    const std::string next = location;
    // On success nothing is reported yet; the answer to the new request comes through on_response.
    // The location is parsed on its own, so it must be a full http URL.
    if (make_request(next) != 0) finish(kHttpNoAnswer, nullptr);
}

// Makes the response readable for the length of the callback. If the callback destroys the client,
// the local `alive` still holds the flag, and no member is touched afterwards.
void http_client::finish(int code, evhttp_request* response) {
    if (!callback_) return;
    response_ = response;
    response_code_ = code;
    const std::shared_ptr<bool> alive = alive_;
    // A copy: the callback may destroy the client, and its own target with it.
    const callback cb = callback_;
    cb(code);
    if (!*alive) return;
    response_ = nullptr;
}

int http_client::read_body(void* buffer, int capacity) {
    if (!state_ || response_ == nullptr) return kHttpNotStarted;
    if (response_code_ != kHttpOk || buffer == nullptr || capacity < 0) return -1;
    evbuffer* body = evhttp_request_get_input_buffer(response_);
    if (body == nullptr) return -1;
    // Removes what it returns, so repeated calls walk through the body: 2500 bytes read with
    // capacity 1000 give 1000, 1000, 500 and then 0.
    return evbuffer_remove(body, buffer, size_t(capacity));
}

}  // namespace orvex::commons
