// The last-mile probe on a call of CallFixture (manual clock). Its datagrams
// never leave: the sendto seam keeps them, and the test plays the echoing
// server by handing pongs to the probe's receive handler as its socket would,
// dropping or delaying the ones a case asks for.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "last_mile_test.h"
#include "log_capture.h"
#include "udp_socket.h"
#include "zeb_packets.h"

using namespace orvex::rtc;
using namespace orvex::rtc::protocol;
namespace commons = orvex::commons;
namespace ip = orvex::commons::ip;

namespace {

// One echo request as it reached the seam.
struct Ping {
    std::string to;
    uint16_t seq = 0;
    uint16_t ts = 0;
    uint64_t atMs = 0;
};

// The sendto seam is a plain function pointer and can carry no state, so the running fixture lends
// its list here. While null, pings are swallowed unrecorded.
std::vector<Ping>* g_pings = nullptr;

ssize_t keepingSendto(int, const void* data, size_t length, int, const sockaddr* to, socklen_t toLength) {
    const auto* b = static_cast<const uint8_t*>(data);
    // Keeps only 10-byte datagrams whose bytes 4 and 5, low byte first, hold the ping's uri.
    // Others are dropped without a trace.
    if (g_pings && length == 10 && (b[4] | b[5] << 8) == PPingET::kUri) {
        PPingET ping;
        commons::unpacker u(static_cast<const char*>(data), length);
        // Reading starts at offset 2, just as echo() positions its reader before handing over a
        // pong.
        u.set_position(2);
        ping.unmarshall(u);
        g_pings->push_back({ip::to_string(ip::from_system(to, toLength)), ping.seq, ping.ts, commons::tick_ms()});
    }
    // Reports the full length for every datagram, so the sender sees a successful send.
    return ssize_t(length);
}

int failingBind(int, const sockaddr*, socklen_t) {
    errno = EADDRINUSE;
    return -1;
}

// Takes out the IPv4 address and its gateway together, and keeps the single IPv6 address and the
// address list in agreement.
commons::network::network_info_t ipv6Only() {
    auto info = enginetest::lan();
    info.ipv4.clear();
    info.gateway_ipv4.clear();
    info.ipv6 = "2001:db8::5";
    info.ipv6_addresses = {info.ipv6};
    return info;
}

class LastMileProbeTest : public ::testing::Test {
protected:
    LastMileProbeTest() {
        // Saved before the first change. The destructor puts the whole table back, which also
        // undoes a bind that a test replaced.
        saved_ = commons::udp_calls();
        commons::udp_calls().sendto = &keepingSendto;
        g_pings = &pings;
        // The probe's own lookups go to one loopback address, over UDP only.
        f.set(R"({"rtc.ulno_list":["127.0.0.84"],"rtc.ulno_port":9300})");
        f.call->connectionState = 1;
    }
    ~LastMileProbeTest() override {
        // The probe goes while the seam is still in place, so nothing it sends on its way out
        // reaches a real socket.
        probe.reset();
        g_pings = nullptr;
        commons::udp_calls() = saved_;
    }

    void make() {
        probe = std::make_unique<LastMileTest>(*f.call);
        // Empties the event list, so that reports() sees only what came after the probe was made.
        f.events();
    }
    // A lookup answer naming `servers` (ip, port), as any lookup client of the call publishes it.
    void answer(const std::vector<std::pair<std::string, uint16_t>>& servers, int32_t code = 0) {
        signal::UlnoEventData event;
        event.cid = 0xFFFFFFFFu;
        event.code = code;
        for (const auto& s : servers) event.servers.push_back({0, s.first, s.second, ""});
        f.call->ulnoEventSignal(event);
    }
    // The list and the index into it are reset together. Were echoed_ left at 80 over an emptied
    // list, echo() would leave the next 80 pings unanswered.
    void forgetPings() {
        pings.clear();
        echoed_ = 0;
    }
    // The qualities reported to the application since the last call.
    std::vector<int> reports() {
        std::vector<int> out;
        for (const auto& line : f.events()) {
            // The prefix is nine characters long, and stoi stops at the first character after the
            // number.
            if (line.rfind("lastmile(", 0) == 0) out.push_back(std::stoi(line.substr(9)));
        }
        return out;
    }

    // Plays the server for `ms`: every ping not dropped comes back as a pong
    // after its delay, from `from`.
    void echo(uint64_t ms, const std::function<bool(uint16_t)>& drop, const std::function<uint64_t(uint16_t)>& delay,
              const ip::sockaddr_t& from, uint64_t stepMs = 10) {
        // Ordered by due time, so a late pong is overtaken by those of later pings. Keys can
        // repeat: with pings 100 ms apart, ping 5 delayed by 700 ms falls due together with an
        // undelayed ping 12.
        std::multimap<uint64_t, PPongET> due;
        for (uint64_t elapsed = 0; elapsed < ms; elapsed += stepMs) {
            // The clock moves first, then new pings are taken in, then due pongs are delivered, so
            // an undelayed echo returns in the step that sent its ping.
            f.advance(stepMs);
            for (; echoed_ < pings.size(); ++echoed_) {
                const Ping& p = pings[echoed_];
                // A dropped ping still moves echoed_ on and is not looked at again.
                if (drop(p.seq)) continue;
                PPongET pong;
                pong.seq = p.seq;
                pong.ts = p.ts;
                due.emplace(p.atMs + delay(p.seq), pong);
            }
            // Pongs not yet due when the last step ends are discarded with the map.
            while (!due.empty() && due.begin()->first <= commons::tick_ms()) {
                commons::packer w;
                due.begin()->second.pack(w);
                const std::string bytes = w.str();
                commons::unpacker reader(bytes.data(), bytes.size());
                reader.set_position(2);
                probe->onDatagram(from, reader, kZebService, PPongET::kUri);
                due.erase(due.begin());
            }
        }
    }

    // Declared before the probe and so destroyed after it, since the probe works on this fixture's
    // call.
    CallFixture f;
    std::vector<Ping> pings;
    std::unique_ptr<LastMileTest> probe;
    const ip::sockaddr_t server = ip::to_address("127.0.0.84", 4000);

private:
    commons::udp_system_calls saved_;
    // Index of the first ping that echo() has not yet looked at.
    size_t echoed_ = 0;
};

TEST(LastMileQuality, LossAndJitterGiveTheLevel) {
    struct Case {
        uint32_t lost, jitter, quality;
    };
    // The pairs around 10, 20, 30 and 50 % pin the loss steps, each limit belonging to the better
    // level. Where both values are bad the worse level wins: 40 % alone gives 4 and 700 ms alone
    // gives 3, together 4.
    const Case cases[] = {{0, 0, 1},    {10, 0, 1},   {11, 0, 2},    {20, 0, 2},    {21, 0, 3},  {30, 0, 3},
                          {31, 0, 4},   {50, 0, 4},   {51, 0, 5},    {60, 0, 5},    {0, 600, 1}, {0, 700, 3},
                          {0, 1000, 3}, {0, 1500, 4}, {0, 2000, 4},  {0, 2500, 5},  {40, 700, 4}, {11, 1500, 4},
                          {60, 2500, 5}};
    for (const Case& c : cases) {
        EXPECT_EQ(LastMileTest::qualityFor(c.lost, c.jitter), c.quality) << c.lost << "% " << c.jitter << " ms";
    }
}

TEST_F(LastMileProbeTest, WithoutALookupAnswerEveryReportIsDownAndTheFirstOpensTheSocket) {
    make();
    EXPECT_EQ(probe->quality(), 0u);
    EXPECT_FALSE(probe->socketOpen());
    // One millisecond short of the 2 s report period, which pins the first report to exactly 2000
    // ms.
    f.advance(1999);
    EXPECT_EQ(reports(), std::vector<int>{});
    f.advance(1);
    EXPECT_EQ(reports(), std::vector<int>{6});
    EXPECT_EQ(probe->quality(), 6u);
    EXPECT_EQ(probe->reportTime(), commons::tick_ms());
    EXPECT_TRUE(probe->socketOpen());
    f.advance(4000);
    EXPECT_EQ(reports(), (std::vector<int>{6, 6}));
    EXPECT_TRUE(pings.empty());

    // An answer starts the pings at once, every 100 ms, to the first IPv4 server.
    answer({{"127.0.0.84", 4000}});
    EXPECT_TRUE(probe->running());
    f.advance(300);
    ASSERT_EQ(pings.size(), 3u);
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pings[i].seq, i);
        // The ping carries the low 16 bits of the clock: a send at 65636 ms is stamped 100.
        EXPECT_EQ(pings[i].ts, uint16_t(pings[i].atMs));
        EXPECT_EQ(pings[i].to, "127.0.0.84:4000");
    }
}

// Each case runs 8 s of echoes from the probe's start: the reports at 4, 6 and
// 8 s each evaluate 20 pings (the one at 2 s has too young a window).
TEST_F(LastMileProbeTest, LostAndLateEchoesGiveTheReportedQuality) {
    const ip::sockaddr_t stranger = ip::to_address("127.0.0.89", 5000);
    struct Case {
        const char* name;
        std::function<bool(uint16_t)> drop;
        uint64_t lateMs;  // for one ping in ten
        bool fromStranger;
        int quality;
    };
    // The drop rules work on the last digit of the sequence number, so any 20 pings in a row lose
    // the same share: digits 5 to 8 make 8 of 20, or 40 %, level 4; digits 1 to 6 make 12 of 20,
    // or 60 %, level 5. A late case delays digit 5, two pings of 20, enough to bring the j95 to
    // 700 or 1500 ms, levels 3 and 4.
    const std::vector<Case> cases = {
        {"clean", [](uint16_t) { return false; }, 0, false, 1},
        {"echoes from another address count", [](uint16_t) { return false; }, 0, true, 1},
        {"40% lost", [](uint16_t s) { return s % 10 >= 5 && s % 10 <= 8; }, 0, false, 4},
        {"60% lost", [](uint16_t s) { return s % 10 >= 1 && s % 10 <= 6; }, 0, false, 5},
        {"all lost: down once 3 s passed without an echo", [](uint16_t) { return true; }, 0, false, 6},
        {"j95 700 ms", [](uint16_t) { return false; }, 700, false, 3},
        {"j95 1500 ms", [](uint16_t) { return false; }, 1500, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetPings();
        make();
        answer({{"127.0.0.84", 4000}});
        const uint64_t late = c.lateMs;
        echo(8000, c.drop, [late](uint16_t s) { return s % 10 == 5 ? late : 0; }, c.fromStranger ? stranger : server);
        EXPECT_EQ(reports(), (std::vector<int>{c.quality, c.quality, c.quality}));
        EXPECT_EQ(probe->quality(), uint32_t(c.quality));
        // Gone before the next case makes its own, so that two probes never hear the same lookup
        // answer.
        probe.reset();
    }
}

TEST_F(LastMileProbeTest, SequenceNumbersWrapAndTheMeasuringGoesOn) {
    make();
    answer({{"127.0.0.84", 4000}});
    // One ping every 100 ms brings the counter to 65530, six short of the 16-bit wrap.
    f.advance(65530 * 100);
    ASSERT_EQ(probe->nextSeq(), 65530u);
    // Both calls throw away the unanswered run-up: its pings must not be echoed now, and its
    // reports are not part of the check.
    forgetPings();
    reports();
    // The step equals the ping interval, so 12000 ms make 120 steps with one ping each.
    echo(12000, [](uint16_t) { return false; }, [](uint16_t) { return 0; }, server, 100);
    ASSERT_EQ(pings.size(), 120u);
    EXPECT_EQ(pings[5].seq, 65535);
    EXPECT_EQ(pings[6].seq, 0);  // the 65536th
    // The probe's own count runs past 16 bits: 65530 + 120 = 65650, while the wire number has gone
    // on to 114.
    EXPECT_EQ(probe->nextSeq(), 65650u);
    const auto seen = reports();
    ASSERT_GE(seen.size(), 3u);
    // Neither the wrap nor the unanswered pings before it may show up as loss.
    for (int q : seen) EXPECT_EQ(q, 1);
}

TEST_F(LastMileProbeTest, TheServerIsTheFirstOfTheNetworksAddressKind) {
    struct Case {
        const char* name;
        bool ipv6Only;
        std::vector<std::pair<std::string, uint16_t>> servers;
        int32_t code;
        int chosen;  // index into servers; -1: none, and the probe stays idle
    };
    const std::vector<Case> cases = {
        {"IPv4 network", false, {{"::1", 4000}, {"127.0.0.84", 4001}, {"127.0.0.85", 4002}}, 0, 1},
        {"IPv4 network, IPv6 servers only", false, {{"::1", 4000}}, 0, -1},
        {"IPv6-only network, IPv4 servers only", true, {{"127.0.0.84", 4001}, {"127.0.0.85", 4002}}, 0, -1},
        {"IPv6-only network", true, {{"127.0.0.84", 4001}, {"2001:db8::7", 4003}}, 0, 1},
        {"a refusal", false, {{"127.0.0.84", 4001}}, 105, -1},
        {"an empty list", false, {}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Applied for every case, because the one before may have left the call on an IPv6-only
        // network, and done before the probe is made.
        f.network.apply(*f.context, c.ipv6Only ? ipv6Only() : enginetest::lan());
        make();
        answer(c.servers, c.code);
        if (c.chosen < 0) {
            EXPECT_EQ(probe->server(), ip::sockaddr_t());
            EXPECT_FALSE(probe->running());
            // The clock stands still here, so no report has come that would open the socket
            // without an answer.
            EXPECT_FALSE(probe->socketOpen());
        } else {
            const auto& s = c.servers[size_t(c.chosen)];
            EXPECT_EQ(probe->server(), ip::to_address(s.first, s.second));
            EXPECT_TRUE(probe->running());
        }
        probe.reset();
    }
}

TEST_F(LastMileProbeTest, AnIpv6OnlyChangeClosesTheSocketUntilTheNextReport) {
    make();
    answer({{"127.0.0.84", 4000}});
    ASSERT_TRUE(probe->socketOpen());
    // Another network of the same kind keeps it.
    f.network.apply(*f.context, enginetest::wifi("b1"));
    EXPECT_TRUE(probe->socketOpen());
    f.network.apply(*f.context, ipv6Only());
    EXPECT_FALSE(probe->socketOpen());
    // The report timer brings the socket back, not the network change. The level is 6 because no
    // echo has ever arrived.
    f.advance(2000);
    EXPECT_EQ(reports(), std::vector<int>{6});
    EXPECT_TRUE(probe->socketOpen());
    EXPECT_TRUE(probe->running());
}

TEST_F(LastMileProbeTest, ABindFailureLeavesTheProbeIdleUntilTheNextAnswer) {
    make();
    // Replaced after make() and before the answer, since it is the answer that opens and binds the
    // socket.
    commons::udp_calls().bind = &failingBind;
    {
        LogCapture log;
        answer({{"127.0.0.84", 4000}});
        // 98 is EADDRINUSE on Linux, the error failingBind leaves in errno.
        EXPECT_TRUE(log.contains(4, "[nettest] cannot bind to socket, err=98"));
    }
    EXPECT_FALSE(probe->running());
    commons::udp_calls().bind = &::bind;
    // With bind working again the next report opens the socket, yet an open socket alone starts no
    // pings: two periods pass with level 6 and an empty list.
    f.advance(2000);
    EXPECT_EQ(reports(), std::vector<int>{6});
    EXPECT_TRUE(probe->socketOpen());
    f.advance(2000);
    EXPECT_EQ(reports(), std::vector<int>{6});
    EXPECT_TRUE(pings.empty());

    answer({{"127.0.0.84", 4000}});
    // The failed attempt leaves nothing behind that blocks a new start: one interval after the new
    // answer there is one ping.
    f.advance(100);
    EXPECT_EQ(pings.size(), 1u);
}

}  // namespace
