/*
 * Exercises tcp_client over real loopback sockets while time comes from a manual clock, so long
 * timeouts pass at once. LoopbackServer plays the peer by hand, Recorder keeps what the client
 * reports, and pump_until() alternates between the client's event loop and the server's accept
 * until a condition holds. Everything runs on one thread, so nothing is delivered unless a test
 * runs the loop. The tests cover packet framing, sending, failures, the periodic timer, and
 * destruction of the client from its own callback.
 */
#include "tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "log_capture.h"

using namespace orvex::commons;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// A listening socket on 127.0.0.1 that accepts and plays the peer by hand.
class LoopbackServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname() reads it back; tests
    // running side by side cannot collide. The socket is non-blocking because poll_accept() is
    // called on each turn of the pump.
    LoopbackServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(listen_fd_, 8);
        socklen_t len = sizeof(a);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackServer() {
        for (int fd : peers_) ::close(fd);
        ::close(listen_fd_);
    }
    ip::sockaddr_t address() const { return ip::to_address(kLoopback, port_); }
    // Takes at most one waiting connection. With none waiting, accept() fails at once and nothing
    // changes.
    void poll_accept() {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) peers_.push_back(fd);
    }
    // Counts the accepted links not yet dropped by close_peer(). A link that the client closed
    // still counts.
    size_t accepted() const { return peers_.size(); }
    // Writes to the newest link, so a connection must have been accepted first. MSG_NOSIGNAL turns
    // a write to a closed link into a failed check instead of a signal that ends the process.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(peers_.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void close_peer() {
        ::close(peers_.back());
        peers_.pop_back();
    }
    // The newest link is open and silent.
    bool peer_open_and_silent() {
        char byte;
        // recv() gives 0 when the client has closed and a positive count when data waits; only
        // EAGAIN means an open link with nothing to read.
        return ::recv(peers_.back(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    // Bytes the client sent, or "<eof>" once it closed.
    std::string receive(size_t want) {
        std::string out;
        while (out.size() < want) {
            pollfd p{peers_.back(), POLLIN, 0};
            // After two seconds without data the loop gives up and returns what has arrived, so a
            // missing byte shows as a failed comparison and not as a hang.
            if (::poll(&p, 1, 2000) != 1) break;
            char buffer[4096];
            const ssize_t n = ::recv(peers_.back(), buffer, sizeof(buffer), 0);
            if (n <= 0) return out + "<eof>";
            out.append(buffer, size_t(n));
        }
        return out;
    }

private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> peers_;
};

// A port on 127.0.0.1 with nothing listening.
uint16_t closed_port() {
    // The server lives just long enough to be given a port. Its destructor closes the socket on
    // return, so connecting to that port is refused.
    LoopbackServer s;
    return s.address().host_port();
}

// Builds a packet by hand, low byte first: total length, service, uri, then the body. The length
// includes the six header bytes, so frame(1, 2, "alpha") starts with 0B 00 for 11.
std::string frame(uint16_t service, uint16_t uri, const std::string& body) {
    const size_t n = 6 + body.size();
    std::string bytes = {char(n & 0xFF), char(n >> 8), char(service), char(service >> 8), char(uri), char(uri >> 8)};
    return bytes + body;
}

// Writes each packet as "service/uri:body", so whole deliveries can be compared as plain strings.
struct Recorder : tcp_client_listener {
    void on_connect(tcp_client*, bool connected) override { connects.push_back(connected); }
    void on_packet(tcp_client* c, unpacker& reader, uint16_t service, uint16_t uri) override {
        const uint16_t length = reader.length();
        // The length word counts from the start of the packet, so the reader is moved past the six
        // header bytes and the body is the remaining length - 6.
        reader.set_position(6);
        const uint8_t* body = reader.take(length - 6u);
        packets.push_back(std::to_string(service) + "/" + std::to_string(uri) + ":" +
                          std::string(reinterpret_cast<const char*>(body), length - 6u));
        // Called last, since the hook may destroy the client; the packet is already recorded by
        // then and c is not used again.
        if (on_packet_hook) on_packet_hook(c);
    }
    void on_keep_alive(tcp_client*) override { ++keep_alives; }
    void on_error(tcp_client*) override { ++errors; }

    std::vector<bool> connects;
    std::vector<std::string> packets;
    int keep_alives = 0;
    int errors = 0;
    std::function<void(tcp_client*)> on_packet_hook;
};

class CommonsTcpClientTest : public ::testing::Test {
protected:
    // The limit is 30 seconds of real time, independent of the manual clock, which only the tests
    // advance. The loop never blocks, because the server's side has to be served in between. The
    // condition is tested once more after the deadline.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            event_base_loop(engine.base(), EVLOOP_NONBLOCK);
            server.poll_accept();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // Expects a fresh listener and no link left over on the server, since it waits for exactly one
    // accepted link and one report of success.
    void connect_client(bool check_timeout = true) {
        client = std::make_unique<tcp_client>(&engine, server.address(), &listener, check_timeout);
        ASSERT_TRUE(client->connect());
        ASSERT_TRUE(pump_until([&] { return client->is_connected() && server.accepted() == 1; }));
        ASSERT_EQ(listener.connects, std::vector<bool>{true});
    }

    // The order of these members matters. The manual clock is installed before the engine is built
    // and removed after it is gone, and the client, declared last, is destroyed before the
    // listener and engine it points to.
    manual_clock clock;
    scoped_clock_source installed{clock};
    event_engine engine;
    LoopbackServer server;
    Recorder listener;
    std::unique_ptr<tcp_client> client;
};

TEST_F(CommonsTcpClientTest, FramingAcrossReads) {
    connect_client();
    const std::string a = frame(1, 2, "alpha");
    const std::string b = frame(3, 4, "bravo!");
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> expected;
    };
    // The cases share one connection, so bytes left over from one would corrupt the next. The
    // third also puts a second packet directly behind the completed one.
    const std::vector<Case> cases = {
        {"two frames in one read", {a + b}, {"1/2:alpha", "3/4:bravo!"}},
        {"a frame split across reads", {a.substr(0, 4), a.substr(4)}, {"1/2:alpha"}},
        {"one byte of the length word first", {b.substr(0, 1), b.substr(1) + a}, {"3/4:bravo!", "1/2:alpha"}},
        {"a header alone", {frame(5, 6, "")}, {"5/6:"}},
    };
    uint32_t expected_bytes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener.packets.clear();
        for (size_t i = 0; i < c.writes.size(); ++i) {
            server.send(c.writes[i]);
            if (i + 1 < c.writes.size()) {
                // Nothing complete yet: nothing delivered however long the loop runs.
                for (int k = 0; k < 20; ++k) event_base_loop(engine.base(), EVLOOP_NONBLOCK);
                EXPECT_TRUE(listener.packets.empty());
            }
        }
        ASSERT_TRUE(pump_until([&] { return listener.packets.size() == c.expected.size(); }));
        EXPECT_EQ(listener.packets, c.expected);
        for (const std::string& w : c.writes) expected_bytes += uint32_t(w.size());
    }
    EXPECT_EQ(listener.errors, 0);
    EXPECT_TRUE(client->is_connected());
    // Each packet counts its length and the header allowance once.
    EXPECT_EQ(engine.traffic.packets_received, 6u);
    // The four cases deliver 2 + 1 + 2 + 1 = 6 packets. Their bytes are 23 + 11 + 23 + 6 = 63, and
    // 40 more for each packet makes 303.
    EXPECT_EQ(engine.traffic.bytes_received, expected_bytes + 6u * 40u);
}

TEST_F(CommonsTcpClientTest, ShortLengthWordBreaksTheStreamOnce) {
    // A packet is never shorter than its six-byte header, so both values are impossible lengths; 5
    // is the largest of them.
    for (uint16_t length : {0, 5}) {
        SCOPED_TRACE(length);
        listener = Recorder();
        connect_client();
        LogCapture log;
        // A good packet, a bad length word, then another good packet that must not be delivered.
        // The braces build a string of two characters; parentheses would mean a repeat count and a
        // fill character.
        std::string bytes = frame(1, 2, "") + std::string{char(length), 0} + frame(1, 2, "never");
        server.send(bytes);
        ASSERT_TRUE(pump_until([&] { return listener.errors > 0; }));
        // More turns of the loop, to show that the error is not reported a second time.
        for (int k = 0; k < 20; ++k) event_base_loop(engine.base(), EVLOOP_NONBLOCK);
        EXPECT_EQ(listener.errors, 1);
        EXPECT_EQ(listener.packets, std::vector<std::string>{"1/2:"});
        EXPECT_TRUE(client->is_closed());
        EXPECT_EQ(client->status(), tcp_client::kIdle);
        EXPECT_EQ(server.receive(1), "<eof>");
        // Drops the old link, so that connect_client() finds exactly one accepted link again in
        // the next round.
        server.close_peer();
        client.reset();
    }
}

TEST_F(CommonsTcpClientTest, SendBeforeConnectAndSecondConnect) {
    client = std::make_unique<tcp_client>(&engine, server.address(), &listener, true);
    const std::string where = "127.0.0.1:" + std::to_string(server.address().host_port());
    EXPECT_EQ(client->remote_address(), where);
    EXPECT_EQ(client->remote_ip(), kLoopback);
    EXPECT_EQ(client->remote_port(), server.address().host_port());
    LogCapture log;
    packet p(12, 34);
    // Sending without a link fails at once. Nothing is queued for later: the bytes checked further
    // down hold only what was sent after connecting.
    EXPECT_EQ(client->send_message(p), kSendFailed);
    EXPECT_TRUE(log.contains(4, "cannot send message 12 34 to " + where + ", not connected"));
    EXPECT_EQ(client->send_buffer("abc", 3), kSendFailed);
    EXPECT_TRUE(log.contains(4, "cannot send buffer 3 to " + where + ", not connected"));
    EXPECT_TRUE(client->is_closed());

    ASSERT_TRUE(client->connect());
    EXPECT_EQ(client->send_message(p), kSendFailed);  // still connecting
    // A second connect() during the attempt reports success but starts nothing new, as the log
    // line and the single accepted link show.
    EXPECT_TRUE(client->connect());
    EXPECT_TRUE(log.contains(1, "ignore tcp_client connect @ status 1"));
    ASSERT_TRUE(pump_until([&] { return client->is_connected(); }));
    EXPECT_EQ(server.accepted(), 1u);  // no second attempt

    EXPECT_EQ(client->send_message(p), 0);
    EXPECT_EQ(client->send_buffer("xyz", 3), 0);
    // An empty buffer is refused even on a working link, and it is not counted as traffic.
    EXPECT_EQ(client->send_buffer("", 0), kSendFailed);
    for (int k = 0; k < 5; ++k) event_base_loop(engine.base(), EVLOOP_NONBLOCK);  // the output drains
    // The packet has no body, so it is six bytes: length 6, service 12 (0C) and uri 34 (22). The
    // raw buffer follows without any header. The explicit size 9 is needed because the text
    // contains zero bytes.
    EXPECT_EQ(server.receive(9), std::string("\x06\x00\x0C\x00\x22\x00xyz", 9));
    // Both successful sends carry the 40-byte allowance, 89 in total; the refused ones add
    // nothing.
    EXPECT_EQ(engine.traffic.bytes_sent, 6u + 40u + 3u + 40u);
    EXPECT_EQ(engine.traffic.packets_sent, 2u);
}

TEST_F(CommonsTcpClientTest, PeerCloseGivesOneError) {
    connect_client();
    server.close_peer();
    ASSERT_TRUE(pump_until([&] { return listener.errors > 0; }));
    // Keeps the loop running after the first report, so that a repeated one would be caught.
    for (int k = 0; k < 20; ++k) event_base_loop(engine.base(), EVLOOP_NONBLOCK);
    EXPECT_EQ(listener.errors, 1);
    EXPECT_EQ(client->status(), tcp_client::kIdle);
    EXPECT_TRUE(client->is_closed());
    client->close();  // nothing left to free
}

TEST_F(CommonsTcpClientTest, RefusedConnectionReportsFailure) {
    client = std::make_unique<tcp_client>(&engine, ip::to_address(kLoopback, closed_port()), &listener, true);
    LogCapture log;
    // True only means that the attempt has started. The refusal arrives later, through on_connect
    // with false.
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(pump_until([&] { return !listener.connects.empty(); }));
    EXPECT_EQ(listener.connects, std::vector<bool>{false});
    EXPECT_TRUE(client->is_closed());
    EXPECT_EQ(client->status(), tcp_client::kIdle);
    bool logged = false;
    for (const auto& line : log.lines) logged |= line.second.rfind("connection error", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(CommonsTcpClientTest, SilentLinkClosedAndConnectedAgain) {
    connect_client();
    LogCapture log;
    // The coarse timer ticks every 500 s: keep-alive on a connected link,
    // then the silent link is closed and a new attempt starts.
    clock.advance(tcp_client::kTimerPeriodMs);
    // Three reports are expected: the first link up, its closing as false, and the new link up.
    // The server still holds its end of the old link, so two accepted links mean one reconnect.
    ASSERT_TRUE(pump_until([&] { return listener.connects.size() == 3 && server.accepted() == 2; }));
    EXPECT_EQ(listener.connects, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(listener.keep_alives, 1);
    EXPECT_TRUE(client->is_connected());
    // The newest link is the one asked about here, so this shows that the replacement is open and
    // that nothing was sent on it.
    EXPECT_TRUE(server.peer_open_and_silent());
    bool logged = false;
    for (const auto& line : log.lines) logged |= line.first == 2 && line.second.rfind("TCP connection to ", 0) == 0;
    EXPECT_TRUE(logged);

    // Closed by its user: the timer only says so.
    client->close();
    // Emptied so that the check below can only match a line written after close().
    log.lines.clear();
    clock.advance(tcp_client::kTimerPeriodMs);
    event_base_loop(engine.base(), EVLOOP_NONBLOCK);
    const std::string where = "127.0.0.1:" + std::to_string(server.address().host_port());
    EXPECT_TRUE(log.contains(1, "TCP connection to " + where + " stopped"));
    EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(CommonsTcpClientTest, WithoutTimeoutCheckTheLinkStays) {
    // With the timeout check off, the same timer still asks for keep-alives but leaves a silent
    // link alone, so two periods give two keep-alives and no further connect report.
    connect_client(false);
    clock.advance(tcp_client::kTimerPeriodMs);
    event_base_loop(engine.base(), EVLOOP_NONBLOCK);
    clock.advance(tcp_client::kTimerPeriodMs);
    event_base_loop(engine.base(), EVLOOP_NONBLOCK);
    EXPECT_EQ(listener.keep_alives, 2);
    EXPECT_EQ(listener.connects, std::vector<bool>{true});
    EXPECT_TRUE(client->is_connected());
}

TEST_F(CommonsTcpClientTest, ListenerMayDestroyTheClientWhilePacketsWait) {
    connect_client();
    // Destroys the client while it is still inside its own read callback, so after on_packet
    // returns the client's code must not touch its members.
    listener.on_packet_hook = [&](tcp_client*) { client.reset(); };
    // Both packets go out in one write, so the second is normally already in the client's buffer
    // when the first is delivered. It must be dropped along with the client.
    server.send(frame(1, 1, "a") + frame(2, 2, "b"));
    ASSERT_TRUE(pump_until([&] { return client == nullptr; }));
    EXPECT_EQ(listener.packets, std::vector<std::string>{"1/1:a"});
}

}  // namespace
