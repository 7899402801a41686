// Audio packets (100-byte payload) from one call's send path through its
// media-server controller and session, a forwarder thread on 127.0.0.1 that
// stands for the relay, and the other call's session and receive chain into a
// counting filter; beside raw udp_server datagrams of the same size through
// the same forwarder into a counting handler. Both calls and both raw servers
// run on this thread, so its CPU time (CLOCK_THREAD_CPUTIME_ID) is the cost of
// both ends; the forwarder's is not counted. Packets go in bursts, each waited
// for before the next, so no socket buffer overflows.
//
// Usage: rtcsdk_transport_relay_path_bench [packets] [raw-first]; packets
// (default 60000) stay below one wrap of the 16-bit audio sequence number.
#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "broadcast_packets.h"
#include "call_fixture.h"
#include "event_engine.h"
#include "udp_server.h"
#include "zeb_client.h"
#include "zeb_controller.h"
#include "zeb_packets.h"

using namespace orvex::rtc;
namespace commons = orvex::commons;
namespace ip = orvex::commons::ip;

namespace {

// Bytes of audio alone. The datagram's full size isn't derived from this; the forwarder measures
// it, and the raw run then uses the measured size.
constexpr size_t kPayloadBytes = 100;
// Upper bound on the packets under way at once. The default 60000 packets make 937 full bursts and
// a last one of 32.
constexpr int kBurst = 64;
constexpr uint32_t kSender = 1;
constexpr uint32_t kReceiver = 2;
constexpr uint32_t kCid = 77;

// Counts only the calling thread, so both readings of an interval must be taken on the same
// thread. Time blocked in poll and the forwarder's work stay out of the difference.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The relay: answers each login, and passes every other datagram between the
// two ports it is given, unchanged.
class Forwarder {
public:
    Forwarder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        // The port was left zero, so the kernel picks a free one here and getsockname reads it
        // back.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        protocol::PLoginZebRes_v2 reply;
        commons::packer w;
        reply.pack(w);
        loginReply_ = w.str();
        // Started last, because run() uses the bound socket and the packed reply at once and
        // without a lock.
        thread_ = std::thread([this] { run(); });
    }
    // The thread sees the flag within one 50 ms poll timeout. It is joined before the close, so
    // run() can't use a closed descriptor.
    ~Forwarder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    ip::sockaddr_t address() const { return ip::to_address("127.0.0.1", port_); }
    // Call this while no audio is under way: the ports are stored one after the other, so the
    // thread could otherwise pair a new one with an old one. Both runs call it before their first
    // burst.
    void connect(uint16_t a, uint16_t b) {
        portA_ = a;
        portB_ = b;
    }
    size_t audioSize() const { return audioSize_; }

private:
    void run() {
        char buffer[2048];
        pollfd p{fd_, POLLIN, 0};
        while (!stop_) {
            // The timeout lets the loop look at stop_ even when no datagram comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 6) continue;
            // The type sits in bytes 4 and 5, low byte first, hence the minimum of 6: bytes 34 12
            // (hex) give 0x1234. The uint8_t casts keep a byte of 0x80 or more from being
            // sign-extended into the other half.
            const uint16_t uri = uint16_t(uint8_t(buffer[4]) | uint8_t(buffer[5]) << 8);
            // Logins are answered before the port check, since the sessions log in before
            // connect() has named their ports.
            if (uri == protocol::PLoginZeb_v5::kUri) {
                ::sendto(fd_, loginReply_.data(), loginReply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                continue;
            }
            const uint16_t port = ntohs(from.sin_port);
            // Copied once, so that the check and the swap below use the same values.
            const uint16_t a = portA_, b = portB_;
            if (port != a && port != b) continue;
            // Only the port changes; the loopback address stays. With ports 5000 and 6000, a
            // datagram from 6000 goes to 5000, and one from 5000 to 6000.
            from.sin_port = htons(port == a ? b : a);
            if (uri == protocol::PAudioData_v2::kUri) audioSize_ = size_t(n);
            ::sendto(fd_, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::string loginReply_;
    // Written by the benchmark thread and read by the forwarder's, as is stop_; audioSize_ goes
    // the other way.
    std::atomic<uint16_t> portA_{0}, portB_{0};
    std::atomic<size_t> audioSize_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs `base` whenever `fd` is readable until `done` holds; false when
// nothing arrives for 500 ms first. Waiting in poll costs no CPU time.
bool pumpUntil(event_base* base, int fd, const std::function<bool()>& done) {
    while (!done()) {
        pollfd p{fd, POLLIN, 0};
        // Every wait gets a fresh 500 ms, so the limit is on silence, not on the total time. The
        // condition is tested once more before giving up.
        if (::poll(&p, 1, 500) <= 0) return done();
        event_base_loop(base, EVLOOP_NONBLOCK);
    }
    return true;
}

struct Figures {
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t enteredChain = 0;  // sessions: packets handed to the receive chain
    double cpu = 0;
    double wall = 0;
    // Based on packets received, so losses lower the figure: 60000 received in 0.5 s of CPU time
    // give 120000.
    double perCpuSecond() const { return cpu > 0 ? double(received) / cpu : 0; }
};

// The controller's audio send to one session, as a joined single channel.
class OneChannelController final : public ZebController {
public:
    OneChannelController(CallContext& context, ZebClient& client) : ZebController(context), client_(client) {}
    int sendAudioPacket(audio_packet_t& packet) override { return client_.sendAudioPacket(packet); }

private:
    // Not owned. runSessions destroys the client before the fixture holding this controller, so
    // nothing may be sent through it after that.
    ZebClient& client_;
};

class CountingFilter final : public AudioPacketFilter {
public:
    // Leaves the packet untouched, so one filter can count at the head of the chain and another at
    // its end.
    int onAudioPacket(audio_packet_t&) override {
        ++count;
        return 0;
    }
    uint64_t count = 0;
};

Figures runSessions(Forwarder& forwarder, uint64_t packets) {
    CallFixture a;
    // Shares the first fixture's clock, so it must be declared after it and is destroyed before
    // it.
    CallFixture b(&a.clock);
    CallFixture* sides[2] = {&a, &b};
    std::unique_ptr<ZebClient> clients[2];
    for (int i = 0; i < 2; ++i) {
        CallFixture& f = *sides[i];
        f.begin(kCallInCall, i == 0 ? kSender : kReceiver, kCid, false);
        clients[i] = std::make_unique<ZebClient>(f.call.get(), 0);
        clients[i]->join(forwarder.address(), "ticket", 3);
        event_base* base = f.context->eventEngine()->base();
        // Each side has its own event base and socket, and the login reply is handled only while
        // that base is pumped. So the sides log in one after the other.
        if (!pumpUntil(base, clients[i]->socket->fd(), [&] { return clients[i]->joined; })) {
            std::fprintf(stderr, "session %d did not log in\n", i);
            std::exit(1);
        }
        f.manager().zebController = std::make_unique<OneChannelController>(*f.call, *clients[i]);
    }
    forwarder.connect(clients[0]->socket->local_address().host_port(),
                      clients[1]->socket->local_address().host_port());
    b.peers().onlinePeer(kSender);
    CountingFilter counter, entering;
    b.manager().audioReceiveChain.push_back({&counter, 1 << 30});
    // One counter goes before all other filters and one after them, with order values to match.
    // The gap between the two counts is what the chain itself held back.
    b.manager().audioReceiveChain.insert(b.manager().audioReceiveChain.begin(), {&entering, -(1 << 30)});

    CallManager& sender = a.manager();
    event_base* receiverBase = b.context->eventEngine()->base();
    audio_packet_t packet;
    packet.sourceFlag = 1;
    packet.kindByte = 120;
    Figures out;
    const double cpu0 = threadCpuSeconds();
    const double wall0 = wallSeconds();
    uint64_t lost = 0;
    while (out.sent < packets) {
        for (int i = 0; i < kBurst && out.sent < packets; ++i) {
            // The packet is reused and passed by non-const reference, so the payload is filled
            // again whenever its size has changed.
            if (packet.payload.size() != kPayloadBytes) packet.payload.assign(kPayloadBytes, 0x5A);
            packet.payload[0] = uint8_t(out.sent);
            packet.seq = uint32_t(out.sent & 0xFFFF);
            packet.ts = out.sent * 20;
            sender.sendAudioPacket(packet);
            ++out.sent;
        }
        // Waits on the count at the chain's entrance, not its end; otherwise each packet a filter
        // held back would look lost and cost a 500 ms timeout. Lost is a running total: with 128
        // sent and 125 entered it becomes 3, and the next full burst waits for 189 of 192.
        if (!pumpUntil(receiverBase, clients[1]->socket->fd(), [&] { return entering.count + lost >= out.sent; })) {
            lost = out.sent - entering.count;
        }
    }
    out.cpu = threadCpuSeconds() - cpu0;
    out.wall = wallSeconds() - wall0;
    out.received = counter.count;
    out.enteredChain = entering.count;
    // Removed by position, so the two counters must still be last and first here. They are locals
    // that end before fixture b, whose chain would otherwise keep pointers to them.
    b.manager().audioReceiveChain.pop_back();
    b.manager().audioReceiveChain.erase(b.manager().audioReceiveChain.begin());
    for (auto& c : clients) c.reset();
    return out;
}

Figures runRaw(Forwarder& forwarder, uint64_t packets, size_t size) {
    commons::event_engine engine;
    uint64_t count = 0;
    // Both servers share one engine, so pumping its base serves sender and receiver alike. The
    // engine is declared first and so outlives them.
    commons::udp_server from(&engine), to(&engine);
    const auto ignore = [](commons::udp_server*, const ip::sockaddr_t&, commons::unpacker&, uint16_t, uint16_t) {};
    const auto counting = [&](commons::udp_server*, const ip::sockaddr_t&, commons::unpacker&, uint16_t, uint16_t) {
        ++count;
    };
    if (!from.open(ignore, AF_INET, "127.0.0.1", 0, 1) || !to.open(counting, AF_INET, "127.0.0.1", 0, 1)) {
        std::fprintf(stderr, "raw servers did not open\n");
        std::exit(1);
    }
    forwarder.connect(from.local_address().host_port(), to.local_address().host_port());
    std::string bytes(size, '\x5A');
    // The first two bytes hold the datagram's whole length, low byte first: 300 becomes 2C 01
    // (hex). The filler after them makes the forwarder read type 0x5A5A, which must not equal the
    // login type, or it would answer instead of forwarding.
    bytes[0] = char(size & 0xFF);
    bytes[1] = char(size >> 8);
    const ip::sockaddr_t relay = forwarder.address();
    Figures out;
    const double cpu0 = threadCpuSeconds();
    const double wall0 = wallSeconds();
    uint64_t lost = 0;
    while (out.sent < packets) {
        for (int i = 0; i < kBurst && out.sent < packets; ++i) {
            from.send_buffer(&relay, bytes.data(), int(bytes.size()));
            ++out.sent;
        }
        // Same accounting as in runSessions: after a timeout, the missing packets are written off
        // so that later bursts don't wait for them.
        if (!pumpUntil(engine.base(), to.fd(), [&] { return count + lost >= out.sent; })) lost = out.sent - count;
    }
    out.cpu = threadCpuSeconds() - cpu0;
    out.wall = wallSeconds() - wall0;
    out.received = count;
    return out;
}

void print(const char* name, const Figures& f) {
    std::printf("%-9s sent %8llu received %8llu  cpu %.3f s  wall %.3f s  %9.0f packets/s per core\n", name,
                static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.received), f.cpu, f.wall,
                f.perCpuSecond());
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t packets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60000;
    const bool rawFirst = argc > 2 && std::strcmp(argv[2], "raw-first") == 0;
    commons::set_log_filter(0);
    Forwarder forwarder;
    // A short run learns the datagram's size on the wire.
    runSessions(forwarder, 256);
    // Must be read before the raw run, which sends datagrams of exactly this size so that both
    // paths move the same bytes.
    const size_t size = forwarder.audioSize();
    Figures sessions, raw;
    // The order can be swapped to see whether going first or second shifts the ratio.
    if (rawFirst) {
        raw = runRaw(forwarder, packets, size);
        sessions = runSessions(forwarder, packets);
    } else {
        sessions = runSessions(forwarder, packets);
        raw = runRaw(forwarder, packets, size);
    }
    std::printf("datagram %zu bytes, bursts of %d\n", size, kBurst);
    print("sessions", sessions);
    // Separates the two kinds of shortfall: sent minus entered went missing on the way, entered
    // minus received stopped inside the chain.
    if (sessions.enteredChain != sessions.received) {
        std::printf("          %llu packets entered the receive chain, %llu passed it\n",
                    static_cast<unsigned long long>(sessions.enteredChain),
                    static_cast<unsigned long long>(sessions.received));
    }
    print("raw", raw);
    // Session rate over raw rate: 0.5 means the sessions move half as many packets for the same
    // CPU time. It prints 0 when the raw run has no rate.
    std::printf("ratio %.3f\n", raw.perCpuSecond() > 0 ? sessions.perCpuSecond() / raw.perCpuSecond() : 0);
    return 0;
}
