#include "udp_server.h"

#include <arpa/inet.h>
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

#include "log_capture.h"

using namespace orvex::commons;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Turns the loop without blocking, so a condition that no event will ever satisfy ends in false
// after 30 seconds instead of hanging the test. The 1 ms sleep keeps the wait from spinning.
bool pump_until(event_engine& engine, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        event_base_loop(engine.base(), EVLOOP_NONBLOCK);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, since the condition may have become true during the final sleep.
    return done();
}

// A plain UDP socket on 127.0.0.1, the other end of the server under test.
class RawUdp {
public:
    // Port 0 lets the kernel choose a free port. A given port may be taken, which is not an error
    // here: callers ask bound() to learn whether the bind worked.
    explicit RawUdp(uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        // Reads the address back, because with port 0 the real number is known only after the
        // bind.
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawUdp() { ::close(fd_); }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    ip::sockaddr_t address() const { return ip::to_address(kLoopback, port_); }

    void send_to(uint16_t port, const std::string& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // ASSERT_EQ needs a void function and leaves only send_to on failure; the calling test
        // carries on.
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
                  ssize_t(bytes.size()));
    }
    std::string receive() {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most two seconds, then returns a marker text, so a datagram that never came
        // shows up as a failed comparison rather than a blocked test.
        if (::poll(&p, 1, 2000) != 1) return "<nothing>";
        char buffer[2048];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        return n < 0 ? "<error>" : std::string(buffer, size_t(n));
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

// A datagram of n bytes whose length word says `declared`, service 7, uri 9.
std::string datagram(size_t n, uint16_t declared) {
    std::string bytes(n, '\xAB');
    // Each 16-bit word goes low byte first: declared 1501 (0x05DD) becomes DD 05. The loop below
    // stops at n, so datagrams shorter than six bytes carry a cut-off header.
    const uint8_t header[6] = {uint8_t(declared), uint8_t(declared >> 8), 7, 0, 9, 0};
    for (size_t i = 0; i < n && i < 6; ++i) bytes[i] = char(header[i]);
    return bytes;
}

// What the handler saw, noted during the callback so that the test can check it after the loop
// returns.
struct Received {
    ip::sockaddr_t from;
    uint16_t service = 0;
    uint16_t uri = 0;
    uint16_t reader_length = 0;
    uint16_t reader_position = 0;
    uint16_t reread_service = 0;
};

class CommonsUdpServerTest : public ::testing::Test {
protected:
    bool open(udp_server& s, uint16_t port = 0, int tries = 1) {
        return s.open(
            [this](udp_server*, const ip::sockaddr_t& from, unpacker& reader, uint16_t service, uint16_t uri) {
                Received r;
                r.from = from;
                r.service = service;
                r.uri = uri;
                r.reader_length = reader.length();
                // Taken before the pop below, which moves the reader. The expected value is 2: the
                // length word is behind the reader, and service and uri can be read again.
                r.reader_position = reader.position();
                r.reread_service = reader.pop_uint16();
                received.push_back(r);
            },
            ip::kFamilyIPv4, kLoopback, port, tries);
    }

    // Declared before server, so it is destroyed after it; the server holds a pointer to this
    // engine.
    event_engine engine;
    udp_server server{&engine};
    std::vector<Received> received;
};

TEST_F(CommonsUdpServerTest, BindRetriesUpwardPastBusyPorts) {
    // Two busy neighbours P and P+1 with P+2 free; ports race with other
    // programs, so look for such a triple a few times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        RawUdp first;
        RawUdp second(uint16_t(first.port() + 1));
        // The port limit also covers the wrap in the line above: for 65535 the cast gives 0, which
        // would bind to some unrelated port.
        if (!second.bound() || first.port() > 65000) continue;
        // The temporary socket is closed at the end of the condition, which frees P+2 again for
        // the server.
        if (!RawUdp(uint16_t(first.port() + 2)).bound()) continue;
        LogCapture log;
        // Three tries reach exactly P, P+1 and P+2. The number in the log counts the tries left,
        // so the failure on P says 3 and the one on P+1 says 2.
        ASSERT_TRUE(open(server, first.port(), 3));
        const unsigned p = first.port();
        EXPECT_EQ(server.local_address().host_port(), p + 2);
        EXPECT_EQ(ip::to_ip_string(server.local_address()), kLoopback);
        EXPECT_TRUE(log.contains(2, "try 3 to bind on port " + std::to_string(p) +
                                        " failed, err=98 'Address already in use'"));
        EXPECT_TRUE(log.contains(2, "try 2 to bind on port " + std::to_string(p + 1) +
                                        " failed, err=98 'Address already in use'"));
        EXPECT_GE(server.fd(), 0);
        return;
    }
    GTEST_SKIP() << "no three neighbouring ports could be arranged";
}

TEST_F(CommonsUdpServerTest, FailedOpenLeavesTheServerIdle) {
    // With zero tries open must fail even though port 0 would always find a free port.
    EXPECT_FALSE(open(server, 0, 0));
    EXPECT_FALSE(server.is_open());
    EXPECT_EQ(server.fd(), -1);
    RawUdp busy;
    EXPECT_FALSE(open(server, busy.port(), 1));
    EXPECT_EQ(server.last_error(), EADDRINUSE);
    EXPECT_FALSE(server.is_open());
    // Opened, closed and opened again.
    ASSERT_TRUE(open(server));
    server.close();
    EXPECT_FALSE(server.is_open());
    ASSERT_TRUE(open(server));
}

TEST_F(CommonsUdpServerTest, DatagramSizeRules) {
    ASSERT_TRUE(open(server));
    const uint16_t port = server.local_address().host_port();
    struct Case {
        size_t size;
        uint16_t declared;
        bool delivered;
        std::string log;
    };
    const std::vector<Case> cases = {
        {2, 2, false, "udp server received 2 bytes, too short"},
        {4, 4, false, "udp server received 4 bytes, too short"},  // no room for service and uri
        {5, 5, false, "udp server received 5 bytes, too short"},
        {1501, 1501, false, "udp_server receive 1501 packet > MTU, dismiss"},
        {20, 30, false, "on_datagram damaged packet from 127.0.0.1:%u, packet length 30 exceeded data length 20!"},
        {20, 10, true, ""},  // longer than declared: the reader covers all 20 bytes
        {6, 6, true, ""},
        {1500, 1500, true, ""},
    };
    RawUdp peer;
    uint32_t expected_bytes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        LogCapture log;
        received.clear();
        // Refused datagrams are counted too, so this counter tells when any case has been
        // processed, delivered or not.
        const uint32_t packets_before = engine.traffic.packets_received;
        peer.send_to(port, datagram(c.size, c.declared));
        ASSERT_TRUE(pump_until(engine, [&] { return engine.traffic.packets_received == packets_before + 1; }));
        // Traffic is counted with 28 bytes of overhead per datagram. The first case adds 2 + 28 =
        // 30, the second 4 + 28 = 32, so the running total is then 62.
        expected_bytes += uint32_t(c.size) + 28;
        EXPECT_EQ(engine.traffic.bytes_received, expected_bytes);
        EXPECT_EQ(engine.traffic.last_received_size, c.size + 28);
        if (!c.delivered) {
            EXPECT_TRUE(received.empty());
            std::string text = c.log;
            // Only the damaged-packet message names the sender, whose port the kernel picked at
            // run time, so it is filled in here.
            const size_t at = text.find("%u");
            if (at != std::string::npos) text.replace(at, 2, std::to_string(peer.port()));
            EXPECT_TRUE(log.contains(2, text));
            continue;
        }
        ASSERT_EQ(received.size(), 1u);
        const Received& r = received.front();
        EXPECT_EQ(r.from, peer.address());
        EXPECT_EQ(r.service, 7);
        EXPECT_EQ(r.uri, 9);
        // The reader spans the bytes that arrived, not the declared length: 20 for the case that
        // declares 10.
        EXPECT_EQ(r.reader_length, c.size);
        EXPECT_EQ(r.reader_position, 2);
        EXPECT_EQ(r.reread_service, 7);
    }
    EXPECT_TRUE(server.is_open());
}

TEST_F(CommonsUdpServerTest, SendsCountWithOverhead) {
    ASSERT_TRUE(open(server));
    RawUdp peer;
    const ip::sockaddr_t to = peer.address();
    const std::string hundred(100, 'x');
    EXPECT_EQ(server.send_buffer(&to, hundred.data(), 100), 0);
    EXPECT_EQ(engine.traffic.bytes_sent, 128u);
    EXPECT_EQ(engine.traffic.packets_sent, 1u);
    EXPECT_EQ(peer.receive(), hundred);

    // With no fields of its own this packet packs to six bytes: length 6, service 3 and uri 4,
    // each low byte first.
    packet p(3, 4);
    int packed = 0;
    EXPECT_EQ(server.send_packet(&to, p, packed), 0);
    EXPECT_EQ(packed, 6);
    // The explicit size is needed because the text holds zero bytes; without it the string would
    // end after the first byte.
    EXPECT_EQ(peer.receive(), std::string("\x06\x00\x03\x00\x04\x00", 6));
    EXPECT_EQ(engine.traffic.bytes_sent, 128u + 34u);
    EXPECT_EQ(engine.traffic.packets_sent, 2u);

    // Server to server: the receiver's handler sees the packet's service and uri.
    udp_server other(&engine);
    ASSERT_TRUE(open(other));
    EXPECT_EQ(server.send_message(other.local_address(), p), 0);
    ASSERT_TRUE(pump_until(engine, [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].service, 3);
    EXPECT_EQ(received[0].uri, 4);
    EXPECT_EQ(received[0].from, server.local_address());

    // Failures count nothing.
    EXPECT_EQ(server.send_buffer(nullptr, hundred.data(), 100), kSendFailed);
    EXPECT_EQ(server.send_buffer(&to, hundred.data(), 0), kSendFailed);
    // Still 3: the raw buffer, the packet and the message. The null address and the empty buffer
    // added nothing.
    EXPECT_EQ(engine.traffic.packets_sent, 3u);
}

// Injected system calls (the originals are put back by the fixture below).
int g_fail_option = 0;
int g_fail_errno = 0;
int g_options_set = 0;
int failing_setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
    ++g_options_set;
    // With g_fail_option at 0 neither buffer option matches, so both calls go through to the
    // kernel. Refused calls are counted as well, since the count is raised first.
    if (option == g_fail_option) {
        errno = g_fail_errno;
        return -1;
    }
    return ::setsockopt(fd, level, option, value, length);
}

int g_recv_errno = 0;
int failing_recvmmsg(int fd, mmsghdr* headers, unsigned count, int flags, timespec* timeout) {
    if (g_recv_errno != 0) {
        errno = g_recv_errno;
        g_recv_errno = 0;  // once; the datagram stays for the next read
        return -1;
    }
    return ::recvmmsg(fd, headers, count, flags, timeout);
}

// sendmmsg that takes at most two datagrams a call and fails, once, the call
// that starts with the datagram whose first byte is g_refused_first_byte.
int g_mmsg_calls = 0;
char g_refused_first_byte = 0;
// Like the real call, it may accept fewer datagrams than offered, and it reports an error only for
// the one at the head. A refused datagram further back would be sent, so the test data must bring
// it to the front of a call.
int stingy_sendmmsg(int fd, mmsghdr* headers, unsigned count, int flags) {
    ++g_mmsg_calls;
    const char first = *static_cast<const char*>(headers[0].msg_hdr.msg_iov[0].iov_base);
    if (first == g_refused_first_byte) {
        // Cleared so that the refusal happens once; a later datagram with the same first byte
        // would pass.
        g_refused_first_byte = 0;
        errno = EPERM;
        return -1;
    }
    return ::sendmmsg(fd, headers, count < 2 ? count : 2, flags);
}

class CommonsUdpServerInjectedTest : public CommonsUdpServerTest {
protected:
    // Runs before the base fixture destroys the server, so the real calls are back in place by
    // then. Without this the replacements would leak into later tests.
    ~CommonsUdpServerInjectedTest() override { udp_calls() = saved_; }
    udp_system_calls saved_ = udp_calls();
};

TEST_F(CommonsUdpServerInjectedTest, SocketBufferSizeErrors) {
    ASSERT_TRUE(open(server));
    // Installed after open, so the counts below cover only what set_socket_buffer_size does.
    udp_calls().setsockopt = &failing_setsockopt;
    struct Case {
        int option;
        int error;
        int result;
        int calls;
        const char* log;
    };
    // The receive buffer is set first, so its failure means one call and a send failure means two.
    // ENOBUFS has its own result code, while another error comes back negated: EPERM (1) gives -1.
    const Case cases[] = {
        {0, 0, 0, 2, nullptr},
        {SO_RCVBUF, ENOBUFS, kNoBufferSpace, 1,
         "set_socket_buffer_size error: setsockopt rx buffer to 1048576, err=105 'No buffer space available'"},
        {SO_SNDBUF, ENOBUFS, kNoBufferSpace, 2,
         "set_socket_buffer_size error: setsockopt tx buffer to 1048576, err=105 'No buffer space available'"},
        {SO_RCVBUF, EPERM, -EPERM, 1,
         "set_socket_buffer_size error: setsockopt rx buffer to 1048576, err=1 'Operation not permitted'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        LogCapture log;
        g_fail_option = c.option;
        g_fail_errno = c.error;
        g_options_set = 0;
        EXPECT_EQ(server.set_socket_buffer_size(1 << 20), c.result);
        EXPECT_EQ(g_options_set, c.calls);  // a failed receive step skips the send step
        if (c.log) {
            EXPECT_TRUE(log.contains(4, c.log));
        }
    }
}

TEST_F(CommonsUdpServerInjectedTest, ReceiveErrors) {
    ASSERT_TRUE(open(server));
    udp_calls().recvmmsg = &failing_recvmmsg;
    RawUdp peer;
    const uint16_t port = server.local_address().host_port();

    // EAGAIN and EINTR are not socket errors: the datagram is read next time.
    for (int err : {EAGAIN, EINTR}) {
        received.clear();
        LogCapture log;
        // Set before sending, so that the read woken by this datagram is the one that fails.
        g_recv_errno = err;
        peer.send_to(port, datagram(8, 8));
        ASSERT_TRUE(pump_until(engine, [&] { return received.size() == 1; }));
        EXPECT_TRUE(server.is_open());
        for (const auto& line : log.lines) EXPECT_EQ(line.second.find("failed to receive"), std::string::npos);
    }

    // With an error handler the owner decides and the socket stays open.
    std::vector<int> errors;
    // The handler refers to the object being constructed, which is fine because it is first called
    // later, from the event loop.
    udp_server handled(&engine, [&](udp_server* s, int err) {
        EXPECT_EQ(s, &handled);
        errors.push_back(err);
    });
    ASSERT_TRUE(open(handled));
    received.clear();
    // Both servers read through the same replacement. The failure reaches this one because the
    // other has no datagram waiting.
    g_recv_errno = ECONNREFUSED;
    peer.send_to(handled.local_address().host_port(), datagram(8, 8));
    ASSERT_TRUE(pump_until(engine, [&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<int>{ECONNREFUSED});
    EXPECT_TRUE(handled.is_open());
    // Nothing is sent again: the injected failure consumed nothing, so the same datagram arrives
    // on the next read.
    ASSERT_TRUE(pump_until(engine, [&] { return received.size() == 1; }));  // still receiving

    // Without one the server closes its socket, and sends fail from then on.
    received.clear();
    g_recv_errno = ECONNREFUSED;
    peer.send_to(port, datagram(8, 8));
    // This datagram is never delivered, as it is dropped together with the closed socket.
    ASSERT_TRUE(pump_until(engine, [&] { return !server.is_open(); }));
    EXPECT_EQ(server.send_buffer(peer.address(), "abcdef", 6), kSendFailed);
    EXPECT_TRUE(received.empty());
}

TEST_F(CommonsUdpServerInjectedTest, BatchedSendsKeepOrderAndFailOnlyWhatTheKernelRefused) {
    ASSERT_TRUE(open(server));
    udp_calls().sendmmsg = &stingy_sendmmsg;
    RawUdp peer;
    // "3" is refused; "0" has no bytes and is never handed to the kernel.
    const std::vector<std::string> bytes = {"1x", "2xx", "3xxx", "4xxxx", "", "6xxxxxx", "7xxxxxxx"};
    std::vector<outgoing_datagram> batch(bytes.size());
    // Results start at 99, a value that is not expected anywhere, so an entry that send_buffers
    // failed to fill in would be noticed.
    for (size_t i = 0; i < bytes.size(); ++i) batch[i] = {bytes[i].data(), int(bytes[i].size()), 99};
    g_refused_first_byte = '3';
    g_mmsg_calls = 0;
    EXPECT_EQ(server.send_buffers(peer.address(), batch.data(), batch.size()), 5u);
    // A refusal costs only its own datagram; those after it are still sent.
    const std::vector<int> expected = {0, 0, kSendFailed, 0, kSendFailed, 0, 0};
    for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].result, expected[i]) << i;
    EXPECT_EQ(g_mmsg_calls, 4);  // 1 2 | 3 refused | 4 6 | 7
    for (const char* arrived : {"1x", "2xx", "4xxxx", "6xxxxxx", "7xxxxxxx"}) EXPECT_EQ(peer.receive(), arrived);
    EXPECT_EQ(engine.traffic.packets_sent, 5u);
    // Payloads add up to 25 and five overheads to 140, so 165 bytes; the refused and the empty
    // datagram count nothing.
    EXPECT_EQ(engine.traffic.bytes_sent, 2u + 3 + 5 + 7 + 8 + 5 * 28);

    // A closed server sends nothing and fails every one.
    server.close();
    // Both entries held 0 from the first call, so the checks below prove that the results are
    // overwritten.
    EXPECT_EQ(server.send_buffers(peer.address(), batch.data(), 2), 0u);
    EXPECT_EQ(batch[0].result, kSendFailed);
    EXPECT_EQ(batch[1].result, kSendFailed);
}

// Datagrams that wait together are read in batches; each is checked alone
// and all reach the handler in their order.
TEST_F(CommonsUdpServerTest, ABurstArrivesWholeAndInOrder) {
    std::vector<uint16_t> order;
    ASSERT_TRUE(server.open(
        [&](udp_server*, const ip::sockaddr_t&, unpacker& reader, uint16_t, uint16_t) {
            // Skips length, service and uri to reach the sequence number that the sender placed in
            // bytes 6 and 7.
            reader.set_position(6);
            order.push_back(reader.pop_uint16());
        },
        ip::kFamilyIPv4, kLoopback, 0, 1));
    // Room for the whole burst where the system allows it (small datagrams
    // fit the default too).
    server.set_socket_buffer_size(1 << 20);
    RawUdp peer;
    const uint16_t port = server.local_address().host_port();
    // More than one wake-up's worth, with a refused one among them.
    const int count = int(udp_server::kReceiveBatch) * udp_server::kReceiveBatchesPerWakeUp + 45;
    std::vector<uint16_t> expected;
    LogCapture log;
    for (int i = 0; i < count; ++i) {
        if (i == 40) {
            peer.send_to(port, datagram(1501, 1501));
            continue;
        }
        // Sizes run from 8 to 39 bytes while the declared length stays 8, so neighbours in a batch
        // differ in size.
        std::string bytes = datagram(8 + size_t(i % 32), 8);
        // The index is stored low byte first, as pop_uint16 reads it: 300 becomes 2C 01.
        bytes[6] = char(i & 0xFF);
        bytes[7] = char(i >> 8);
        peer.send_to(port, bytes);
        expected.push_back(uint16_t(i));
    }
    ASSERT_TRUE(pump_until(engine, [&] { return order.size() == expected.size(); }));
    EXPECT_EQ(order, expected);
    // One more than the handler saw, because the oversized datagram is counted though not
    // delivered.
    EXPECT_EQ(engine.traffic.packets_received, uint32_t(count));
    EXPECT_TRUE(log.contains(2, "udp_server receive 1501 packet > MTU, dismiss"));
}

TEST_F(CommonsUdpServerTest, AHandlerThatEndsItsServerStopsTheBatch) {
    RawUdp peer;
    // Covers both ways to end a server from its own handler: closing and reopening it, and
    // destroying it outright.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy);
        auto owned = std::make_unique<udp_server>(&engine);
        int calls = 0;
        const uint32_t before = engine.traffic.packets_received;
        ASSERT_TRUE(owned->open(
            [&](udp_server* s, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {
                if (++calls < 3) return;
                if (destroy) {
                    // Destroys the server whose handler is running, so nothing after this may
                    // touch the server or the handler's captures.
                    owned.reset();
                } else {
                    s->close();
                    // The new handler raises the same counter, so an old datagram handed to the
                    // reopened server would push calls past 3.
                    ASSERT_TRUE(s->open([&](udp_server*, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {
                        ++calls;
                    }, ip::kFamilyIPv4, kLoopback, 0, 1));
                }
            },
            ip::kFamilyIPv4, kLoopback, 0, 1));
        const uint16_t port = owned->local_address().host_port();
        for (int i = 0; i < 10; ++i) peer.send_to(port, datagram(8, 8));
        // All ten wait together; the third ends the server and the rest go
        // with the old socket.
        ASSERT_TRUE(pump_until(engine, [&] { return calls >= 3; }));
        // An extra turn gives wrongly kept datagrams a chance to arrive before the count is
        // checked.
        event_base_loop(engine.base(), EVLOOP_NONBLOCK);
        EXPECT_EQ(calls, 3);
        // The seven datagrams left over are not counted as received either.
        EXPECT_EQ(engine.traffic.packets_received, before + 3);
    }
}

TEST_F(CommonsUdpServerTest, HandlerMayCloseAndReopenItsServer) {
    int calls = 0;
    // The handler only closes; the test reopens the server once the loop has returned. Port 0 may
    // give another port each time, so the address is asked for again before the second send.
    auto handler = [&](udp_server* s, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {
        ++calls;
        s->close();
    };
    ASSERT_TRUE(server.open(handler, ip::kFamilyIPv4, kLoopback, 0, 1));
    RawUdp peer;
    peer.send_to(server.local_address().host_port(), datagram(6, 6));
    ASSERT_TRUE(pump_until(engine, [&] { return calls == 1; }));
    EXPECT_FALSE(server.is_open());
    ASSERT_TRUE(server.open(handler, ip::kFamilyIPv4, kLoopback, 0, 1));
    peer.send_to(server.local_address().host_port(), datagram(6, 6));
    ASSERT_TRUE(pump_until(engine, [&] { return calls == 2; }));
}

}  // namespace
