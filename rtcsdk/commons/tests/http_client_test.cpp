/*
 * Drives http_client through whole exchanges with an evhttp server on the same loop and thread, so
 * neither side moves unless a test pumps that loop. A typical test makes a client whose callback
 * stores the result code and body in an Outcome, starts it, pumps until a code arrives, and
 * compares the outcome with the requests the server recorded. Ports that refuse connections or
 * stay silent supply the failures this server does not produce. URL parsing is checked separately,
 * without any connection.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_engine.h"
#include "log_capture.h"

using namespace orvex::commons;

namespace {

// One request as it reached the server. A header that was absent is stored as an empty string, and
// method holds libevent's command value, such as EVHTTP_REQ_GET.
struct Seen {
    std::string address;  // the listener's address
    std::string uri;
    std::string host;
    std::string connection;
    int method = 0;
};

// An evhttp server on the test's loop, listening on 127.0.0.1 and 127.0.0.2
// (one free port each). It answers by path.
class HttpServer {
public:
    // Both listeners feed one evhttp and one handler, so requests to either address land in the
    // same list in order of arrival.
    explicit HttpServer(event_base* base) : http_(evhttp_new(base)) {
        port1_ = bind("127.0.0.1");
        port2_ = bind("127.0.0.2");
        evhttp_set_gencb(http_, &HttpServer::on_request, this);
    }
    ~HttpServer() { evhttp_free(http_); }

    // The path is appended as it stands: an empty one gives a URL that ends at the port, with no
    // slash.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port1_) + path; }
    std::string url2(const std::string& path) const { return "http://127.0.0.2:" + std::to_string(port2_) + path; }

    std::vector<Seen> seen;
    std::string big_body = std::string(200000, 'b');

private:
    uint16_t bind(const char* address) {
        // Port 0 lets the system choose a free port, and the handle form returns the socket from
        // which getsockname reads the number back. A failed bind yields 0.
        evhttp_bound_socket* s = evhttp_bind_socket_with_handle(http_, address, 0);
        if (s == nullptr) return 0;
        sockaddr_in a{};
        socklen_t length = sizeof(a);
        ::getsockname(evhttp_bound_socket_get_fd(s), reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(a.sin_port);
    }

    static std::string header(evhttp_request* req, const char* name) {
        const char* v = evhttp_find_header(evhttp_request_get_input_headers(req), name);
        // A std::string must not be built from a null pointer, which is what libevent returns for
        // a missing header.
        return v ? v : "";
    }

    static void on_request(evhttp_request* req, void* arg) {
        auto* self = static_cast<HttpServer*>(arg);
        char* peer = nullptr;
        uint16_t port = 0;
        evhttp_connection_get_peer(evhttp_request_get_connection(req), &peer, &port);
        Seen s;
        s.uri = evhttp_request_get_uri(req);
        s.host = header(req, "Host");
        s.connection = header(req, "Connection");
        s.method = evhttp_request_get_command(req);
        // Recorded before the answer is sent, so a client's callback can count on its request
        // being in the list.
        self->seen.push_back(s);
        self->respond(req, s.uri);
    }

    void respond(evhttp_request* req, const std::string& uri) {
        // The query plays no part in choosing the answer: "/v1/policy?appid=abc&v=2" is handled as
        // "/v1/policy". Without a question mark, find gives npos and substr keeps the whole text.
        const std::string path = uri.substr(0, uri.find('?'));
        evkeyvalq* out = evhttp_request_get_output_headers(req);
        evbuffer* body = evbuffer_new();
        int code = 200;
        if (path == "/big") {
            evbuffer_add(body, big_body.data(), big_body.size());
        } else if (path == "/big-chunked") {
            // No length announced: the limit must hold as the bytes arrive.
            evhttp_send_reply_start(req, 200, "x");
            // Sends 200000 bytes as 20 chunks of 10000. Each send moves the data out of body, so
            // the same buffer is empty again for the next round.
            for (size_t at = 0; at < big_body.size(); at += 10000) {
                evbuffer_add(body, big_body.data() + at, std::min<size_t>(10000, big_body.size() - at));
                evhttp_send_reply_chunk(req, body);
            }
            // This completes the reply, so the branch frees the buffer and returns without
            // reaching the ordinary evhttp_send_reply below.
            evhttp_send_reply_end(req);
            evbuffer_free(body);
            return;
        } else if (path == "/redirect") {
            code = 302;
            evhttp_add_header(out, "Location", url("/final").c_str());
        } else if (path == "/moved") {
            code = 301;
            // Points at the second listener, so a followed redirect has to change both the address
            // and the Host text.
            evhttp_add_header(out, "Location", url2("/final").c_str());
        } else if (path == "/to-https") {
            code = 302;
            // The port is that of the plain listener; the scheme alone is what the client has to
            // turn down.
            evhttp_add_header(out, "Location", ("https://127.0.0.1:" + std::to_string(port1_) + "/final").c_str());
        } else if (path == "/loop") {
            code = 302;
            evhttp_add_header(out, "Location", url("/loop").c_str());
        } else if (path == "/no-location") {
            code = 302;
        } else if (path == "/missing") {
            code = 404;
            evbuffer_add_printf(body, "not here");
        } else if (path == "/broken") {
            code = 500;
        } else {
            // Naming the path in the body lets a test tell which of several requests was the one
            // answered.
            evbuffer_add_printf(body, "body of %s", path.c_str());
        }
        evhttp_send_reply(req, code, "x", body);
        // Sending takes the contents but not the buffer, which still has to be freed here.
        evbuffer_free(body);
    }

    evhttp* http_;
    uint16_t port1_ = 0;
    uint16_t port2_ = 0;
};

// A TCP port on 127.0.0.1 that is bound and, as asked, listening without
// ever answering, or not listening (a connect is refused).
class QuietPort {
public:
    // The zeroed sin_port asks for a free port, and holding the socket keeps that port taken for
    // the object's life. When listening, the system completes connections from the backlog
    // although nothing accepts them, so a client connects and then waits.
    explicit QuietPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        if (listening) ::listen(fd_, 4);
        socklen_t length = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~QuietPort() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct Outcome {
    // A list rather than a single value, so that a second callback shows up as an extra entry.
    std::vector<int> codes;
    std::string body;
    // The read loop ends on zero or a negative number, so a 1 left here means the callback never
    // ran.
    int end_read = 1;
};

class CommonsHttpTest : public ::testing::Test {
protected:
    // Alternates non-blocking passes with 1 ms sleeps for up to 20 seconds, and tests the
    // condition after each pass. False means that time ran out, so a hung transfer fails the test
    // instead of blocking it.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            event_base_loop(engine_.base(), EVLOOP_NONBLOCK);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    // A client whose callback records the code and reads the whole body.
    std::unique_ptr<http_client> make_client(const std::string& url, Outcome& outcome, const std::string& host = "") {
        // The callback reaches the client through current_, since the pointer to it is not yet
        // available when the lambda is made. Each call here redirects current_, so one client at a
        // time can be used this way, and outcome must outlive the client because it is captured by
        // reference.
        auto client = std::make_unique<http_client>(
            &engine_, url,
            [this, &outcome](int code) {
                outcome.codes.push_back(code);
                char chunk[4096];
                int n;
                while ((n = current_->read_body(chunk, sizeof(chunk))) > 0) outcome.body.append(chunk, size_t(n));
                // Keeps the value that ended the loop, which tells a fully read body (0) from one
                // that could not be read (negative).
                outcome.end_read = n;
            },
            host);
        current_ = client.get();
        return client;
    }

    // Runs one request to its callback.
    Outcome fetch(const std::string& url, const std::string& host = "") {
        // Declared before the client, so it still exists while the client, whose callback refers
        // to it, is being destroyed.
        Outcome outcome;
        auto client = make_client(url, outcome, host);
        EXPECT_EQ(client->start(), 0) << url;
        EXPECT_TRUE(pump_until([&] { return !outcome.codes.empty(); })) << url;
        return outcome;
    }

    // Must precede server_, which is built on this engine's base and has to be freed before it.
    event_engine engine_;
    HttpServer server_{engine_.base()};
    // Not owning: it points at the client made last and is not cleared when that client goes away.
    http_client* current_ = nullptr;
};

}  // namespace

TEST(CommonsHttpUrlTest, ParsesWhatItCanRequest) {
    // The accepted rows fix the defaults: a missing port becomes 80, a missing path becomes "/",
    // and an empty query keeps its question mark. The scheme matches in either case, while the
    // host keeps the case it was written in. Host, port and target of refused rows are not
    // compared.
    const struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* target;
        const char* log;
    } cases[] = {
        {"http://policy.example.test", true, "policy.example.test", 80, "/", nullptr},
        {"HTTP://Policy.Example.Test:8080/a/b?x=1&y=2", true, "Policy.Example.Test", 8080, "/a/b?x=1&y=2", nullptr},
        {"http://192.0.2.7:8080/v1/get?appid=abc", true, "192.0.2.7", 8080, "/v1/get?appid=abc", nullptr},
        {"http://h/p?", true, "h", 80, "/p?", nullptr},
        {"https://policy.example.test/", false, "", 0, "", "url must be http"},
        {"ftp://policy.example.test/", false, "", 0, "", "url must be http"},
        {"//policy.example.test/p", false, "", 0, "", "url must be http"},
        {"http:///only/a/path", false, "", 0, "", "url must have a host"},
        {"http://bad host/", false, "", 0, "", "malformed url: 'http://bad host/'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A new capture for each row, so a message logged by an earlier row cannot satisfy this
        // one.
        LogCapture log;
        http_target t;
        ASSERT_EQ(parse_http_url(c.url, t), c.ok);
        if (c.ok) {
            EXPECT_EQ(t.host, c.host);
            EXPECT_EQ(t.port, c.port);
            EXPECT_EQ(t.target, c.target);
        } else {
            EXPECT_TRUE(log.contains(4, c.log));
        }
    }
}

TEST_F(CommonsHttpTest, SendsGetWithHostAndConnectionClose) {
    // The custom host changes the Host header but not where the connection goes. The expected Host
    // carries no port, although the server listens on one chosen by the system. The last row swaps
    // the first four letters of the URL for capitals to check the scheme's case.
    const struct {
        std::string url;
        std::string custom_host;
        std::string uri;
        std::string host;
    } cases[] = {
        {server_.url(""), "", "/", "127.0.0.1"},
        {server_.url("/v1/policy?appid=abc&v=2"), "policy.example.test", "/v1/policy?appid=abc&v=2",
         "policy.example.test"},
        {"HTTP" + server_.url("/upper").substr(4), "", "/upper", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The server is shared by all rows, so the list is emptied for the count of one below to
        // hold.
        server_.seen.clear();
        const Outcome outcome = fetch(c.url, c.custom_host);
        EXPECT_EQ(outcome.codes, std::vector<int>{0});
        EXPECT_EQ(outcome.body, "body of " + c.uri.substr(0, c.uri.find('?')));
        EXPECT_EQ(outcome.end_read, 0);
        ASSERT_EQ(server_.seen.size(), 1u);
        EXPECT_EQ(server_.seen[0].method, EVHTTP_REQ_GET);
        EXPECT_EQ(server_.seen[0].uri, c.uri);
        EXPECT_EQ(server_.seen[0].host, c.host);
        EXPECT_EQ(server_.seen[0].connection, "close");
    }
}

TEST_F(CommonsHttpTest, ReadsALargeBodyInChunks) {
    // The callback reads at most 4096 bytes at a time, so 200000 bytes need at least 49 reads
    // joined in the right order.
    const Outcome outcome = fetch(server_.url("/big"));
    EXPECT_EQ(outcome.codes, std::vector<int>{0});
    EXPECT_EQ(outcome.body, server_.big_body);
}

TEST_F(CommonsHttpTest, ABodyOverTheLimitIsAFailedTransfer) {
    // The test's own server writes on after the client has closed.
    struct IgnorePipe {
        IgnorePipe() { previous = std::signal(SIGPIPE, SIG_IGN); }
        // A destructor restores the handler even when a failed ASSERT leaves the test early.
        // Without the ignored signal, a write to the closed connection could end the whole
        // process.
        ~IgnorePipe() { std::signal(SIGPIPE, previous); }
        void (*previous)(int);
    } ignorePipe;
    // The limit is inclusive: 200000 bytes pass at 200000 and fail at 199999. In the chunked row
    // with 150000, fifteen chunks fit exactly and the sixteenth goes over.
    const struct {
        const char* path;
        size_t limit;
        int code;
    } cases[] = {
        {"/big", 200000, 0},
        {"/big", 199999, kHttpNoAnswer},
        {"/big-chunked", 200000, 0},
        {"/big-chunked", 150000, kHttpNoAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
        Outcome outcome;
        auto client = make_client(server_.url(c.path), outcome);
        // Set before start, so the limit is in force for the whole transfer.
        client->set_max_body_bytes(c.limit);
        ASSERT_EQ(client->start(), 0);
        ASSERT_TRUE(pump_until([&] { return !outcome.codes.empty(); }));
        EXPECT_EQ(outcome.codes, std::vector<int>{c.code});
        // After an overrun nothing can be read, not even the part that arrived within the limit.
        EXPECT_EQ(outcome.body, c.code == 0 ? server_.big_body : "");
    }
}

TEST_F(CommonsHttpTest, FollowsRedirectsWithAFreshRequest) {
    Outcome outcome = fetch(server_.url("/redirect"));
    EXPECT_EQ(outcome.codes, std::vector<int>{0});
    EXPECT_EQ(outcome.body, "body of /final");
    // The server sees two requests while the caller gets one callback, for the final answer.
    ASSERT_EQ(server_.seen.size(), 2u);
    EXPECT_EQ(server_.seen[1].uri, "/final");

    // A redirect to another host names that host; a given Host text stays.
    server_.seen.clear();
    outcome = fetch(server_.url("/moved"));
    EXPECT_EQ(outcome.codes, std::vector<int>{0});
    ASSERT_EQ(server_.seen.size(), 2u);
    EXPECT_EQ(server_.seen[1].host, "127.0.0.2");
    server_.seen.clear();
    outcome = fetch(server_.url("/moved"), "media.example.test");
    ASSERT_EQ(server_.seen.size(), 2u);
    EXPECT_EQ(server_.seen[1].host, "media.example.test");
}

TEST_F(CommonsHttpTest, FailuresCallBackOnceWithTheirCode) {
    // Kept alive through the whole table, because its port must stay bound and unused until the
    // last row connects to it.
    QuietPort refusing(false);
    // Transfers that end without a usable reply give 14, while an error status is passed on as the
    // code itself. For "/loop" the server sees the first request and kHttpMaxRedirects followed
    // ones; the next redirect is refused before anything is sent. The refused connection reaches
    // no server, hence 0 requests.
    const struct {
        std::string url;
        int code;
        size_t requests;
        const char* log;
    } cases[] = {
        {server_.url("/to-https"), 14, 1, "url must be http"},
        {server_.url("/no-location"), 14, 1, "redirect without a location"},
        {server_.url("/loop"), 14, 1 + kHttpMaxRedirects, "too many redirects: 11"},
        {server_.url("/missing"), 404, 1, nullptr},
        {server_.url("/broken"), 500, 1, nullptr},
        {refusing.url(), 14, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        server_.seen.clear();
        LogCapture log;
        const Outcome outcome = fetch(c.url);
        EXPECT_EQ(outcome.codes, std::vector<int>{c.code});
        // A failed transfer has no reply to read.
        EXPECT_EQ(outcome.end_read, c.code == 14 ? kHttpNotStarted : -1);
        // Holds for "/missing" too, although that reply carries text: the body of an error status
        // is not handed out.
        EXPECT_EQ(outcome.body, "");
        EXPECT_EQ(server_.seen.size(), c.requests);
        if (c.log) {
            EXPECT_TRUE(log.contains(4, c.log));
        }
    }
}

TEST_F(CommonsHttpTest, RefusedStartsNeverCallBack) {
    for (const char* url : {"https://127.0.0.1/", "http:///x", "not a url"}) {
        SCOPED_TRACE(url);
        Outcome outcome;
        auto client = make_client(url, outcome);
        // The failure is reported by the return value, so a caller must not wait for a callback
        // after it.
        EXPECT_EQ(client->start(), kHttpNotStarted);
        char buffer[8];
        EXPECT_EQ(client->read_body(buffer, sizeof(buffer)), kHttpNotStarted);
        // One pass of the loop gives a callback that was merely postponed the chance to show
        // itself.
        event_base_loop(engine_.base(), EVLOOP_NONBLOCK);
        EXPECT_TRUE(outcome.codes.empty());
    }
}

TEST_F(CommonsHttpTest, StallsEndWithNoAnswer) {
    QuietPort silent(true);
    Outcome outcome;
    auto client = make_client(silent.url(), outcome);
    // Far shorter than the 20 seconds of pump_until, so the client's own timeout is what ends the
    // wait.
    client->set_timeout(std::chrono::milliseconds(200));
    ASSERT_EQ(client->start(), 0);
    ASSERT_TRUE(pump_until([&] { return !outcome.codes.empty(); }));
    EXPECT_EQ(outcome.codes, std::vector<int>{14});
}

TEST_F(CommonsHttpTest, ANewRequestDropsTheOneInFlight) {
    QuietPort silent(true);
    Outcome outcome;
    auto client = make_client(silent.url(), outcome);
    ASSERT_EQ(client->start(), 0);
    // Reuses the client while its first request still waits on the silent port. The single code
    // checked below shows that the dropped request reports nothing, neither success nor failure.
    ASSERT_EQ(client->request(server_.url("/second")), 0);
    ASSERT_TRUE(pump_until([&] { return !outcome.codes.empty(); }));
    EXPECT_EQ(outcome.codes, std::vector<int>{0});
    EXPECT_EQ(outcome.body, "body of /second");
}

TEST_F(CommonsHttpTest, ClientMayBeDestroyedInItsCallback) {
    QuietPort refusing(false);
    // The four URLs reach the callback by different routes: a normal answer, an error status, a
    // refused redirect after many followed ones, and a connection that never opens.
    for (const std::string& url : {server_.url("/ok"), server_.url("/missing"), server_.url("/loop"), refusing.url()}) {
        SCOPED_TRACE(url);
        int calls = 0;
        std::string body;
        // Declared empty first, so the callback can capture it by reference and both read from and
        // destroy the client it belongs to.
        std::unique_ptr<http_client> client;
        client = std::make_unique<http_client>(
            &engine_, url,
            [&](int) {
                ++calls;
                char chunk[64];
                // The 11 bytes of "body of /ok" fit in one read. On the failing routes n is
                // negative and body stays empty.
                const int n = client->read_body(chunk, sizeof(chunk));
                if (n > 0) body.assign(chunk, size_t(n));
                client.reset();
                // The callback's own captures are still usable.
                body += "|after";
            },
            "");
        ASSERT_EQ(client->start(), 0);
        ASSERT_TRUE(pump_until([&] { return calls > 0; }));
        // Let the loop finish what it was doing with the freed connection.
        for (int i = 0; i < 20; ++i) event_base_loop(engine_.base(), EVLOOP_NONBLOCK);
        // A second callback would find client already null, so exactly one call is also what keeps
        // read_body from being used on nothing.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(client, nullptr);
        // The suffix is added after the reset, so its presence shows that the callback ran to its
        // end on every route.
        EXPECT_EQ(body, url == server_.url("/ok") ? "body of /ok|after" : "|after");
    }
}
