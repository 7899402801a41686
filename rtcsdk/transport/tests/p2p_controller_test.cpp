// The direct path on a call of CallFixture (manual clock, scripted LAN
// network on 127.0.0.1). What the controller sends is read at the socket's
// sendto seam; what the rendezvous servers and the peer send is handed to its
// datagram handler as the socket would. The last tests run real calls
// against the stand-ins of testing/rtc: rendezvous on 127.0.0.71 and .73,
// lookup on 127.0.0.36, relay on 127.0.0.66.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "call_parameters.h"
#include "data_streams.h"
#include "deployment.h"
#include "log.h"
#include "log_capture.h"
#include "p2p_controller.h"
#include "p2p_packets.h"
#include "recording_p2p_controller.h"
#include "rtc_standin.h"
#include "transport_records.h"
#include "udp_socket.h"
#include "zeb_controller.h"
#include "zeb_controller_factory.h"

using namespace orvex::rtc;
using namespace orvex::rtc::protocol;
namespace commons = orvex::commons;
namespace ip = orvex::commons::ip;

namespace {

constexpr uint32_t kUid = 1;
constexpr uint32_t kRemoteUid = 2;
const char kRemotePeerId[] = "peer-42";

// One datagram as it was passed to sendto. Service and uri are read out of its header for quick
// counting; the whole datagram is kept as well, so a test can unmarshall the fields it needs.
struct Sent {
    ip::sockaddr_t to;
    uint16_t service = 0;
    uint16_t uri = 0;
    std::string bytes;
};

// The sendto seam is a plain function without a context argument, so the hook finds the running
// test's list and its failure switch through these globals. With a null pointer it sends without
// recording.
std::vector<Sent>* g_sent = nullptr;
bool g_failSends = false;

// Stands in for sendto while a P2PTest lives. The failure switch is tested first, so a failed
// datagram is not recorded; others are recorded and then really sent, and the caller gets the
// system's own result.
ssize_t recordingSendto(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t toLength) {
    if (g_failSends) {
        errno = ENOBUFS;
        return -1;
    }
    // Bytes 2 to 5 are read below, so a datagram under six bytes is sent but not recorded. Both
    // numbers are little-endian: bytes 0x34 0x12 give 0x1234.
    if (g_sent && length >= 6) {
        const auto* b = static_cast<const uint8_t*>(data);
        g_sent->push_back({ip::from_system(to, toLength), uint16_t(b[2] | b[3] << 8), uint16_t(b[4] | b[5] << 8),
                           std::string(static_cast<const char*>(data), length)});
    }
    return ::sendto(fd, data, length, flags, to, toLength);
}

std::string packed(commons::packet& p) {
    commons::packer w;
    p.pack(w);
    return w.str();
}

// The reports the controller gives the call context.
class Reports : public sigslot::has_slots<> {
public:
    // These slots append or count and do not clear anything, so a test that begins a second call
    // sees the reports of both calls in one list.
    void onSwitch(uint16_t v) { switches.push_back(v); }
    void onProbe(uint32_t uid, uint64_t, uint64_t, uint64_t, std::string) { probes.push_back(uid); }
    void onJoin(uint32_t, uint64_t, const AddressInfoMap&, const std::vector<commons::address_info_v2>&) { ++joins; }
    void onStunStat(uint16_t kind, std::string, std::string, std::string, std::string, std::string, std::string) {
        stunStats.push_back(kind);
    }
    std::vector<uint16_t> switches;
    std::vector<uint32_t> probes;
    std::vector<uint16_t> stunStats;
    int joins = 0;
};

class P2PTest : public ::testing::Test {
protected:
    // The socket calls and the log filter belong to the whole process. They are saved before being
    // replaced, because tests that run later in the same process would otherwise go on sending
    // through the recording hook.
    P2PTest() {
        saved_ = commons::udp_calls();
        savedFilter_ = commons::log_filter();
        commons::set_log_filter(0xFFFF);
        commons::udp_calls().sendto = &recordingSendto;
        g_sent = &sent;
        g_failSends = false;
    }
    ~P2PTest() override {
        // The call goes first, while the hook and the list it writes to still exist: datagrams
        // sent during its teardown are recorded like others. Only then is the pointer cleared and
        // the system call put back.
        f.reset();
        g_sent = nullptr;
        g_failSends = false;
        commons::udp_calls() = saved_;
        commons::set_log_filter(savedFilter_);
    }

    // A call with the direct path; `json` adds call parameters.
    void begin(const std::string& json = "", uint32_t uid = kUid) {
        // Starts a new call on the same test object. Parameters are set before the call begins,
        // and the report slots are connected after it, so what the call reports while beginning is
        // not collected. The lists in sent and reports carry over from an earlier call.
        f = std::make_unique<CallFixture>();
        f->set(R"({"rtc.channel_mode":3})");
        if (!json.empty()) f->set(json);
        f->call->channelName = "room";
        f->begin(kCallInCall, uid, 77, false);
        f->call->p2pSwitchSignal.connect(&reports, &Reports::onSwitch);
        f->call->p2pPeerProbeSignal.connect(&reports, &Reports::onProbe);
        f->call->p2pJoinIceSignal.connect(&reports, &Reports::onJoin);
        f->call->p2pStunStatSignal.connect(&reports, &Reports::onStunStat);
    }
    P2PController& p2p() { return *f->manager().p2pController; }
    // Plays the lookup's answer. This event makes the controller build its server list from the
    // channel id and open the path, so it has to come before server(), join() or connect().
    void lookup(uint32_t cid) {
        signal::UlnoEventData event;
        event.cid = cid;
        f->call->ulnoEventSignal(event);
    }

    // Hands a packet over the way the socket would: the reader starts at offset 2, past the
    // leading length field, and service and uri are passed separately.
    void deliver(commons::packet& p, const ip::sockaddr_t& from) {
        const std::string bytes = packed(p);
        commons::unpacker reader(bytes.data(), bytes.size());
        reader.set_position(2);
        p2p().onUdpPacket(from, reader, p.service, p.uri);
    }
    // Reading a server before lookup() has built the list makes at() throw.
    ip::sockaddr_t server(size_t i = 0) { return p2p().iceServers().at(i).address; }

    // Opened and joined at the first server, which lists `peers` besides this client.
    void join(std::vector<peer_info> others = {{kRemotePeerId, kRemoteUid}}) {
        lookup(77);
        p_join_ice3_reply reply;
        // The reply repeats this client's own resource and peer id, because a reply that carries
        // another identity is dropped. The client itself is listed among the peers, so the default
        // join leaves two pending entries, not one.
        reply.resource = p2p().resource();
        reply.peer_id = p2p().peerId();
        reply.public_address = {"127.0.0.1", {40000}};
        reply.peers.push_back({p2p().peerId(), kUid});
        for (const auto& o : others) reply.peers.push_back(o);
        deliver(reply, server());
    }
    // Builds the introduction to the peer without delivering it. In strict mode rtt is the largest
    // delay that still counts as ready, and opts carries the mode under key 1 and the block under
    // key 2, both as text.
    p_start_stun3 startStun(const protocol::options& opts = {}, uint32_t rtt = 20) {
        p_start_stun3 s;
        s.resource = p2p().resource();
        s.peer_id = p2p().peerId();
        s.stun_id = "stun";
        s.remote_peer_id = kRemotePeerId;
        s.remote_addresses = {{"127.0.0.1", {peerAddress.host_port()}}};
        s.uid = kUid;
        s.remote_uid = kRemoteUid;
        s.rtt = rtt;
        s.opts = opts;
        return s;
    }
    // The peer's answer to a probe. sentAt is the time the probe is said to have left; the
    // controller measures the round trip from it, so a test picks the delay by picking this value.
    void pong(uint64_t sentAt) {
        p_pong_peer2 p;
        p.resource = p2p().resource();
        p.from_peer_id = kRemotePeerId;
        p.to_peer_id = p2p().peerId();
        p.from_uid = kRemoteUid;
        p.to_uid = kUid;
        p.time = sentAt;
        deliver(p, peerAddress);
    }
    void ping() {
        p_ping_peer2 p;
        p.resource = p2p().resource();
        p.from_peer_id = kRemotePeerId;
        p.to_peer_id = p2p().peerId();
        p.from_uid = kRemoteUid;
        p.to_uid = kUid;
        p.time = commons::tick_ms();
        deliver(p, peerAddress);
    }
    // Joined, introduced, and a pong giving `sample` (0: a ping only, no delay).
    void connect(uint16_t sample = 10, const protocol::options& opts = {}, uint32_t rtt = 20) {
        join();
        auto s = startStun(opts, rtt);
        deliver(s, server());
        if (sample == 0) return ping();
        // Inverts the controller's formula, half the round trip plus one. For a sample of 10 the
        // pong claims to have been sent 18 ms ago: 18 / 2 + 1 = 10.
        pong(commons::tick_ms() - 2 * (sample - 1));
    }
    // Throws when the peer is not in the connected table, so call it after a ping or pong has been
    // accepted.
    uint16_t delay() { return p2p().connected().at(kRemoteUid).delay; }
    // Counts requests for one peer. The target is not in the header, so each recorded request is
    // unmarshalled again, from offset 2 as on receipt.
    size_t stunRequestsFor(uint32_t uid) const {
        size_t n = 0;
        for (const Sent& s : sent) {
            if (s.service != kIceService || s.uri != p_stun_request3::kUri) continue;
            p_stun_request3 r;
            commons::unpacker u(s.bytes.data(), s.bytes.size());
            u.set_position(2);
            r.unmarshall(u);
            n += r.target_uid == uid;
        }
        return n;
    }
    // Counts since the list was last cleared, including what begin(), join() and connect() caused.
    size_t count(uint16_t service, uint16_t uri) const {
        size_t n = 0;
        for (const Sent& s : sent) n += s.service == service && s.uri == uri;
        return n;
    }

    // The order of these members matters: they are destroyed from the bottom up, so the call goes
    // before the factory scope, the report slots and the list it uses. The scope is also in place
    // before begin() makes a call.
    std::vector<Sent> sent;
    Reports reports;
    RealP2PScope real;
    std::unique_ptr<CallFixture> f;
    // Where the peer's probes come from: nothing listens there.
    ip::sockaddr_t peerAddress = ip::to_address_v4("127.0.0.1", 9);

private:
    commons::udp_system_calls saved_;
    int savedFilter_ = 0;
};

// ---- rendezvous servers ----

TEST_F(P2PTest, ServerListFromTheChannelId) {
    struct Case {
        uint32_t cid;
        const char* json;
        std::vector<std::string> expected;  // IP texts, in order
        uint16_t port;
    };
    const std::vector<std::string> builtIn = {"127.0.0.211", "127.0.0.212", "127.0.0.213", "127.0.0.214"};
    // The rows fit one rule: the list's name is the channel id modulo 100, plus 1, and the port is
    // 3000 plus the id modulo 4. For 1234 that is 34 + 1 = ice35 and 3000 + 2 = 3002; for
    // 4294967295 it is ice96 and 3003. An entry under another name leaves the built-in four.
    const Case cases[] = {
        {1234, R"({"rtc.ice_list2":{"ice35":"127.0.0.5,127.0.0.6"}})", {"127.0.0.5", "127.0.0.6"}, 3002},
        {1234, R"({"rtc.ice_list2":{"ice35":""}})", builtIn, 3002},
        {1234, R"({"rtc.ice_list2":{"ice34":"127.0.0.5"}})", builtIn, 3002},
        {0, "", builtIn, 3000},
        {4294967295u, R"({"rtc.ice_list2":{"ice96":"127.0.0.9"}})", {"127.0.0.9"}, 3003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cid);
        begin(c.json);
        lookup(c.cid);
        ASSERT_EQ(p2p().iceServers().size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(ip::to_string(server(i)), c.expected[i] + ":" + std::to_string(c.port));
        }
        f.reset();
    }
}

// A channel id of 0 still opens the path and sends the join, but counts as not yet known: the next
// event replaces the list, taking ice78 and port 3001 for id 77. Once the id is nonzero, a further
// event is ignored.
TEST_F(P2PTest, OpenJoinsEveryServerOnceAndAZeroCidRebuildsOnTheNextEvent) {
    begin(R"({"rtc.ice_list2":{"ice1":"127.0.0.5","ice78":"127.0.0.6"}})");
    lookup(0);
    EXPECT_EQ(p2p().channelId(), 0u);
    EXPECT_TRUE(p2p().opened());
    ASSERT_EQ(count(kIceService, p_join_ice3::kUri), 1u);
    EXPECT_EQ(ip::to_string(sent[0].to), "127.0.0.5:3000");
    // The join carries the network's address with the bound port, wire order.
    p_join_ice3 j;
    commons::unpacker u(sent[0].bytes.data(), sent[0].bytes.size());
    u.set_position(2);
    j.unmarshall(u);
    // The join's port is stored in network order and the socket reports host order, so
    // networkOrderPort has to come between them in the comparison.
    ASSERT_EQ(j.addresses.size(), 1u);
    EXPECT_EQ(j.addresses[0].ip, "127.0.0.1");
    EXPECT_EQ(networkOrderPort(j.addresses[0].ports.at(0)), p2p().socket()->local_address().host_port());
    // A second event rebuilds the list; the open while open sends nothing.
    lookup(77);
    EXPECT_EQ(ip::to_string(server()), "127.0.0.6:3001");
    EXPECT_EQ(count(kIceService, p_join_ice3::kUri), 1u);
    EXPECT_EQ(p2p().open(), 0);
    EXPECT_EQ(count(kIceService, p_join_ice3::kUri), 1u);
    // Later events change nothing until a reset.
    lookup(5);
    EXPECT_EQ(p2p().channelId(), 77u);
}

// With uid 0 the path opens and stays open through ten seconds of clock time, yet not one datagram
// leaves, neither a join nor a ping.
TEST_F(P2PTest, UidZeroSendsNoJoinOrPingWhileTheTimerRuns) {
    begin("", 0);
    lookup(77);
    f->advance(10000);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(p2p().opened());
}

TEST_F(P2PTest, ServerSilentFor30sLosesItsJoinAtEachFifthSecondCheck) {
    begin();
    join();
    // The second server is joined by hand as well, so that one joined server can be kept and
    // another dropped by the same check.
    p_join_ice3_reply reply;
    reply.resource = p2p().resource();
    reply.peer_id = p2p().peerId();
    deliver(reply, server(1));
    LogCapture log;
    // Counts the timeout lines that name one server. The address text includes the port, so lines
    // about the other servers do not match.
    auto timeouts = [&log, this](size_t i) {
        const std::string text = ip::to_string(server(i)) + " ice connection timeout";
        size_t n = 0;
        for (const auto& l : log.lines) n += l.second.find(text) != std::string::npos;
        return n;
    };
    // Checks run when the clock's second is a multiple of 5; the clock starts on one.
    const uint64_t start = commons::tick_ms();
    p_pong_ice2 p;
    // Both servers must be heard here. Silent since the join, they would reach the 30000 ms limit
    // at the check at start + 30000 and lose their joins too early.
    f->advance(25000);
    deliver(p, server(0));
    deliver(p, server(1));
    f->advance(5000);
    deliver(p, server(1));  // 30000 ms before the check at start + 60000
    f->clock.advance(1);
    deliver(p, server(0));  // 29999 ms before it
    f->advance(29999);
    ASSERT_EQ(commons::tick_ms(), start + 60000);
    EXPECT_TRUE(p2p().iceServers()[0].joined);
    EXPECT_FALSE(p2p().iceServers()[1].joined);
    EXPECT_EQ(timeouts(0), 0u);
    // The checks at 30, 35, 40, 45, 50, 55 and 60 seconds give seven lines. The indexes 2 and 3
    // exist because this call uses the four built-in servers.
    EXPECT_EQ(timeouts(1), 1u);
    // Never joined, silent since the list was made: reported at every check from 30 s on.
    EXPECT_EQ(timeouts(2), 7u);
    EXPECT_EQ(timeouts(3), 7u);
}

TEST_F(P2PTest, NetworkChangesThatRestartThePath) {
    struct Case {
        bool ipv6OnlyChanged;
        int from, to;
        bool restarts;
    };
    const Case cases[] = {{false, 3, 4, false}, {false, 2, 1, true}, {false, 1, 0, false},
                          {false, 1, -1, false}, {false, 2, 2, false}, {true, 1, 1, true}};
    // The cases share one call without a new lookup between them, so a restart has to open the
    // path again by itself. The reports pile up across cases, which is why each case compares with
    // the number before it.
    begin();
    lookup(77);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        const size_t before = reports.switches.size();
        f->call->networkChangedSignal(c.ipv6OnlyChanged, c.from, c.to);
        EXPECT_EQ(reports.switches.size() - before, c.restarts ? 1u : 0u);  // a reset reports switch 0
        EXPECT_TRUE(p2p().opened());
    }
}

TEST_F(P2PTest, PeerIdIsSharedByEveryCallOfTheProcess) {
    begin();
    f->call->joinStartMs = commons::tick_ms();
    lookup(77);
    const std::string first = p2p().peerId();
    EXPECT_EQ(first.rfind("peer-", 0), 0u);
    f->end();
    // The second call differs in start time and channel id and still gets the same peer id. A test
    // should therefore read the id from the controller instead of expecting one that follows from
    // its own call.
    f->call->joinStartMs = commons::tick_ms() + 12345;
    f->begin(kCallInCall, kUid, 78, false);
    lookup(78);
    EXPECT_EQ(p2p().peerId(), first);
}

// The variable is read at each request, so setting it between calls takes effect at once. It is
// accepted whole or not at all: one address, an IPv6 address among the four, an empty last item
// and a fifth address each bring back the built-in list and log one line at level 4.
TEST(P2PBuiltIn, OverrideOfFourIpv4LiteralsOnly) {
    namespace deployment = orvex::rtc::deployment;
    const std::vector<std::string> builtIn = {"127.0.0.211", "127.0.0.212", "127.0.0.213", "127.0.0.214"};
    EXPECT_EQ(deployment::iceBuiltInAddresses(), builtIn);
    ::setenv(deployment::kIceBuiltInVariable, "127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8", 1);
    EXPECT_EQ(deployment::iceBuiltInAddresses(),
              (std::vector<std::string>{"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}));
    LogCapture log;
    for (const char* bad : {"127.0.0.5", "127.0.0.5,127.0.0.6,127.0.0.7,::1", "127.0.0.5,127.0.0.6,127.0.0.7,",
                            "127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9"}) {
        ::setenv(deployment::kIceBuiltInVariable, bad, 1);
        EXPECT_EQ(deployment::iceBuiltInAddresses(), builtIn) << bad;
    }
    int ignored = 0;
    for (const auto& [level, line] : log.lines) ignored += level == 4 && line.find("ORVEXRTC_ICE_BUILTIN ignored") != std::string::npos;
    // One line for each of the four rejected values; the valid override was set before the capture
    // began.
    EXPECT_EQ(ignored, 4);
    ::unsetenv(deployment::kIceBuiltInVariable);
}

TEST(P2PMask, ResourcesAreLoggedMasked) {
    // The first four characters stay and the rest up to the dash becomes stars, one for one. A
    // part of four characters or fewer, such as abc, has nothing left to mask, and without a dash
    // the masking runs to the end.
    EXPECT_EQ(P2PController::maskResource("abcdefgh-room"), "abcd****-room");
    EXPECT_EQ(P2PController::maskResource("abc-room"), "abc-room");
    EXPECT_EQ(P2PController::maskResource("abcdef"), "abcd**");
}

// The same reply is delivered three times with one thing changed each time: the wrong source
// address, the wrong peer id, then both right. Only the last may mark the server joined, report
// the join and ask for an introduction.
TEST_F(P2PTest, JoinReplyFromAnUnknownAddressOnlyLogs) {
    begin();
    lookup(77);
    p_join_ice3_reply reply;
    reply.resource = p2p().resource();
    reply.peer_id = p2p().peerId();
    reply.peers.push_back({kRemotePeerId, kRemoteUid});
    LogCapture log;
    deliver(reply, ip::to_address_v4("127.0.0.99", 3001));
    EXPECT_FALSE(p2p().iceServers()[0].joined);
    EXPECT_EQ(reports.joins, 0);
    EXPECT_TRUE(p2p().pendingPeers().empty());
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].first, 2);
    // From the server itself with another's identity: dropped after the mismatch line.
    reply.peer_id = "peer-1";
    deliver(reply, server());
    EXPECT_FALSE(p2p().iceServers()[0].joined);
    // Accepted: the peers become candidates and the server is asked to introduce them.
    reply.peer_id = p2p().peerId();
    deliver(reply, server());
    EXPECT_TRUE(p2p().iceServers()[0].joined);
    EXPECT_EQ(reports.joins, 1);
    EXPECT_EQ(p2p().candidates().count(kRemoteUid), 1u);
    EXPECT_EQ(stunRequestsFor(kRemoteUid), 1u);
}

// ---- probing and readiness ----

TEST_F(P2PTest, DelayIsTheSmallestOfTheLastFourHalvedRoundTrips) {
    begin();
    connect(40);
    std::vector<uint16_t> delays = {delay()};
    for (uint16_t sample : {30, 50, 60, 70, 80}) {
        pong(commons::tick_ms() - 2 * (sample - 1));
        delays.push_back(delay());
    }
    EXPECT_EQ(delays, (std::vector<uint16_t>{40, 30, 30, 30, 30, 50}));
}

TEST_F(P2PTest, PongSampleIsHalfTheRoundTripPlusOneAndAFuturePongIsRejected) {
    begin();
    // A ping alone connects the peer without giving a delay, so the first pong's sample stands by
    // itself.
    connect(0);
    const uint64_t t = commons::tick_ms();
    f->clock.advance(10);
    pong(t);
    // 10 ms of round trip give 10 / 2 + 1 = 6. Below, 1 ms gives 1 / 2 + 1 = 1, as the division
    // drops the half; the smallest sample is thus 1, not 0. The pong from the future adds no
    // sample and logs the error.
    EXPECT_EQ(delay(), 6);
    const uint64_t u = commons::tick_ms();
    f->clock.advance(1);
    pong(u);
    EXPECT_EQ(delay(), 1);
    LogCapture log;
    pong(commons::tick_ms() + 5);
    EXPECT_EQ(delay(), 1);
    bool tsError = false;
    for (const auto& l : log.lines) tsError |= l.second.find("ts error") != std::string::npos;
    EXPECT_TRUE(tsError);
}

TEST_F(P2PTest, ReadinessRule) {
    struct Case {
        const char* name;
        protocol::options opts;
        uint16_t sample;  // 0: pinged only, no delay yet
        bool ready;
    };
    // Strict mode needs a delay of at most the introduction's rtt, here 20, so 20 passes and 21
    // fails. Lenient mode skips that comparison, but a path without a delay is not ready, and a
    // block refuses even a delay of 5.
    const Case cases[] = {
        {"strict, over the threshold", {{1, "3"}}, 21, false},
        {"strict, at the threshold", {{1, "3"}}, 20, true},
        {"lenient ignores the threshold", {{1, "0"}}, 21, true},
        {"no delay yet", {}, 0, false},
        {"blocked", {{2, "1"}}, 5, false},
        {"a mode that is no number keeps the default", {{1, "x"}}, 21, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a call of its own, because mode and block stay in force from one
        // introduction to the next when the new text is not a number.
        begin();
        connect(c.sample, c.opts, 20);
        EXPECT_EQ(p2p().isReady(), c.ready);
        f.reset();
    }
}

TEST_F(P2PTest, OptionThatIsNoNumberKeepsThePreviousValue) {
    begin();
    connect(21, {{1, "3"}, {2, "0"}}, 20);
    EXPECT_FALSE(p2p().isReady());
    // The text 1x is refused as a whole and not read as 1, so the block stays 0. The mode stays 3,
    // and with it the strict limit: the delay of 21 is still over 20.
    auto s = startStun({{1, "x"}, {2, "1x"}}, 20);
    deliver(s, server());
    EXPECT_EQ(p2p().pathMode(), 3);
    EXPECT_EQ(p2p().pathBlock(), 0);
    EXPECT_FALSE(p2p().isReady());
}

TEST_F(P2PTest, ForgedAncientPongCannotMakeAStrictPathReady) {
    begin();
    connect(0, {{1, "3"}}, 20);
    // 131072 ms ago: half of it plus one is 65537, which would wrap to 1.
    pong(commons::tick_ms() - 131072);
    // The delay is held at the largest 16-bit value instead of wrapping. A delay of 1 would pass
    // the strict limit of 20; 65535 does not.
    EXPECT_EQ(delay(), 65535);
    EXPECT_FALSE(p2p().isReady());
}

// The three pending entries are this client and the two others in the reply. With the usual two,
// the server is asked for an introduction at once; with three, neither requests nor pings go out,
// and even an answered probe leaves the path not ready.
TEST_F(P2PTest, ThreePendingPeersStopTheProbing) {
    begin();
    join({{kRemotePeerId, kRemoteUid}, {"peer-43", 3}});
    EXPECT_EQ(p2p().pendingPeers().size(), 3u);
    EXPECT_EQ(count(kIceService, p_stun_request3::kUri), 0u);
    auto s = startStun();
    deliver(s, server());
    // Clears the list after the introduction, so that the counts below cover just the five seconds
    // of timer.
    sent.clear();
    f->advance(5000);
    EXPECT_EQ(count(kIceService, p_stun_request3::kUri), 0u);
    EXPECT_EQ(count(kPeerService, p_ping_peer2::kUri), 0u);
    ping();
    pong(commons::tick_ms() - 10);
    EXPECT_FALSE(p2p().isReady());
}

TEST_F(P2PTest, CandidatesAreAskedForEverySecondAndConnectingPeersPinged) {
    begin();
    join();
    EXPECT_EQ(stunRequestsFor(kRemoteUid), 1u);
    f->advance(3000);
    // One request went out with the join reply and one in each of the three seconds since, which
    // makes four.
    EXPECT_EQ(stunRequestsFor(kRemoteUid), 4u);
    auto s = startStun();
    deliver(s, server());
    // The introduction moves the peer on from being asked for to being pinged at the address the
    // introduction gave. The list is cleared so that one second of timer shows exactly one ping.
    sent.clear();
    f->advance(1000);
    EXPECT_EQ(count(kPeerService, p_ping_peer2::kUri), 1u);
    EXPECT_EQ(ip::to_string(sent.back().to), ip::to_string(peerAddress));
    // Introduced but silent for 30 s: reported as timed out and dead.
    f->advance(30000);
    EXPECT_TRUE(p2p().connecting().empty());
    EXPECT_EQ(p2p().dead().count(kRemoteUid), 1u);
    EXPECT_EQ(reports.stunStats, (std::vector<uint16_t>{21}));
}

// The latch outlives its cause: with peers added the send is refused, and it stays refused after
// one is removed. Leaving the channel resets the path and clears it.
TEST_F(P2PTest, ThirdPartyLatchesTheRelayUntilReset) {
    begin();
    connect(5);
    rtc_packet_t packet;
    packet.payload = {1, 2, 3};
    f->addPeers(2);
    EXPECT_EQ(p2p().sendBroadcastPacket3(packet), P2PController::kNotReady);
    EXPECT_TRUE(p2p().multiPeer());
    f->peers().removePeer(101);
    EXPECT_EQ(p2p().sendBroadcastPacket3(packet), P2PController::kNotReady);
    f->call->leaveChannelSignal();
    EXPECT_FALSE(p2p().multiPeer());
}

TEST_F(P2PTest, SendsWhileReadyAndAfterThePeerWentDead) {
    begin();
    connect(5);
    ASSERT_TRUE(p2p().isReady());
    audio_packet_t audio;
    // Audio is refused even on a ready path; in the calls below it travels through the relay.
    EXPECT_EQ(p2p().sendAudioPacket(audio), -1);
    video_packet_t low;
    low.streamType = 1;
    low.payload = {9};
    sent.clear();
    // A packet of stream type 1 is reported as sent although no datagram leaves. Once the path is
    // lost, the same packet gets kNotReady like the others.
    EXPECT_EQ(p2p().sendVideoPacket(low), 0);
    EXPECT_TRUE(sent.empty());
    video_packet_t high;
    high.payload = {7, 7};
    EXPECT_EQ(p2p().sendVideoPacket(high), 0);
    EXPECT_EQ(high.payload, (std::vector<uint8_t>{7, 7}));  // given back
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].uri, PVideoData3::kUri);
    EXPECT_EQ(ip::to_string(sent[0].to), ip::to_string(peerAddress));
    // The counter adds 28 bytes to the datagram's own size. It equals this one datagram, so the
    // join and the requests sent earlier are not part of it.
    EXPECT_EQ(p2p().bytesSent(), sent[0].bytes.size() + 28);
    EXPECT_EQ(reports.switches, (std::vector<uint16_t>{1}));  // two sends, one switch
    // Silent for 30 s: dead, and the next send leaves the path.
    f->advance(31000);
    // The timer empties the connected table, but the switch back is reported by the next send. Two
    // refused sends still add one 0 to the list.
    EXPECT_TRUE(p2p().connected().empty());
    EXPECT_EQ(p2p().sendVideoPacket(high), P2PController::kNotReady);
    EXPECT_EQ(p2p().sendVideoPacket(low), P2PController::kNotReady);
    EXPECT_EQ(reports.switches, (std::vector<uint16_t>{1, 0}));
}

TEST_F(P2PTest, FirstProbeReportNamesWhoseProbeCameFirst) {
    begin();
    connect(0);  // the peer's ping first
    pong(commons::tick_ms() - 8);
    // With the peer's ping first, the report carries this client's uid, and the pong that follows
    // adds no second report.
    EXPECT_EQ(reports.probes, (std::vector<uint32_t>{kUid}));
    EXPECT_EQ(reports.stunStats, (std::vector<uint16_t>{20}));
    f.reset();
    begin();
    connect(5);  // a pong first
    // The list still holds the first call's entry, so the new report is the second one: a pong
    // that comes first names the peer's uid.
    EXPECT_EQ(reports.probes, (std::vector<uint32_t>{kUid, kRemoteUid}));
}

// The peer is known from the join reply, but that is not enough: until the server introduces it,
// its ping is neither answered nor entered in the connected table. bothReady below has to allow
// for this.
TEST_F(P2PTest, ProbesFromStrangersAreNotAnswered) {
    begin();
    join();
    sent.clear();
    LogCapture log;
    ping();  // not yet introduced
    EXPECT_TRUE(sent.empty());
    bool notFound = false;
    for (const auto& l : log.lines) notFound |= l.second.find("peer not found") != std::string::npos;
    EXPECT_TRUE(notFound);
    EXPECT_TRUE(p2p().connected().empty());
}

TEST_F(P2PTest, ReceivedMediaReachesTheCall) {
    begin();
    connect(5);
    // The high stream received makes the sends use it; video of uid 0 is
    // taken too and switches back.
    video_packet_t out;
    out.payload = {1};
    // The kind of video packet last received selects the kind sent. A high-stream packet makes the
    // next send PVideoDataHigh, and a PVideoData3 turns it back, even with uid 0.
    PVideoDataHigh high;
    high.uid = kRemoteUid;
    deliver(high, peerAddress);
    EXPECT_EQ(f->peers().peerCount(), 1u);
    sent.clear();
    ASSERT_EQ(p2p().sendVideoPacket(out), 0);
    PVideoData3 video;
    video.uid = 0;
    deliver(video, peerAddress);
    ASSERT_EQ(p2p().sendVideoPacket(out), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].uri, PVideoDataHigh::kUri);
    EXPECT_EQ(sent[1].uri, PVideoData3::kUri);
    // A stream message of uid 0 is dropped; others are taken from any source.
    PStreamMessage message;
    message.uid = 0;
    message.payload = {1};
    deliver(message, peerAddress);
    EXPECT_EQ(f->peers().peerCount(), 1u);
    // Uid 5 comes from an address that was not introduced and still counts as a second peer. It is
    // delivered after the sends because more than one peer closes the direct path to them.
    message.uid = 5;
    deliver(message, ip::to_address_v4("127.0.0.77", 5000));
    EXPECT_EQ(f->peers().peerCount(), 2u);
}

TEST_F(P2PTest, DatagramsThatFailGoThroughTheRelay) {
    begin();
    connect(5);
    ASSERT_TRUE(p2p().isReady());
    // Failures start after the path is ready, so that what fails is the media and not the join or
    // the probes.
    g_failSends = true;
    rtc_packet_t packet;
    packet.payload = {1, 2, 3};
    EXPECT_EQ(p2p().sendBroadcastPacket3(packet), commons::kSendFailed);
    EXPECT_EQ(packet.payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(p2p().bytesSent(), 0u);
    std::string payload = "hello";
    // The direct send fails inside the manager, which then passes the packet to the relay; the
    // caller still gets 0. The path itself is kept, as the list of switches shows no 0.
    EXPECT_EQ(f->manager().sendBroadcastRtcPacket(payload, true), 0);
    ASSERT_EQ(f->zeb().sends.size(), 1u);
    EXPECT_EQ(f->zeb().sends[0].kind, RecordingZebController::SendKind::Broadcast3);
    EXPECT_EQ(reports.switches, (std::vector<uint16_t>{1}));
}

// Leaving the channel clears the channel id and closes the path, but the index has to survive
// because the log lines are marked with it. Had it been cleared, the reopened path would log as
// ch0.
TEST_F(P2PTest, ResetKeepsTheChannelIndex) {
    begin();
    join();
    f->call->leaveChannelSignal();
    EXPECT_FALSE(p2p().opened());
    EXPECT_EQ(p2p().channelId(), 0u);
    EXPECT_EQ(p2p().channelIndex(), CallManager::kP2PChannelIndex);
    LogCapture log;
    lookup(77);
    bool ch9 = false, ch0 = false;
    for (const auto& l : log.lines) {
        ch9 |= l.second.find("[ch9]") != std::string::npos;
        ch0 |= l.second.find("[ch0]") != std::string::npos;
    }
    EXPECT_TRUE(ch9);
    EXPECT_FALSE(ch0);
}

TEST_F(P2PTest, TruncatedPacketsAreDropped) {
    begin();
    lookup(77);
    p_join_ice3_reply reply;
    reply.resource = p2p().resource();
    reply.peer_id = p2p().peerId();
    std::string bytes = packed(reply);
    // Address, resource and peer id are all right here, so the missing three bytes are the one
    // reason left to refuse the reply. It bypasses deliver(), which packs whole packets.
    bytes.resize(bytes.size() - 3);
    commons::unpacker reader(bytes.data(), bytes.size());
    reader.set_position(2);
    p2p().onUdpPacket(server(), reader, kIceService, p_join_ice3_reply::kUri);
    EXPECT_FALSE(p2p().iceServers()[0].joined);
}

}  // namespace

// ---- two calls through the rendezvous stand-in ----

namespace {

// Runs both calls' loops until `done` holds; 30 s of real time at most.
bool pumpBoth(CallFixture& a, CallFixture& b, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The limit is real time, since the calls run on a manual clock that stands still here. Both
    // loops are turned in one thread without blocking, so neither call can starve the other. The
    // condition is evaluated many times and must bear that.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        event_base_loop(a.context->eventEngine()->base(), EVLOOP_NONBLOCK);
        event_base_loop(b.context->eventEngine()->base(), EVLOOP_NONBLOCK);
        if (done()) return true;
        ::poll(nullptr, 0, 1);
    }
    // A last look, because the final turn of the loops may have brought the condition about just
    // as the time ran out.
    return done();
}

// A probe that reaches its peer before the peer's own introduction is
// dropped and only the next period's probe gets its answer, so the shared
// clock moves on in 100 ms steps (20 s at most) until both paths are up.
bool bothReady(CallFixture& a, CallFixture& b) {
    // Moving the first call's clock moves the second one too, provided the second was made with
    // the address of the first one's clock. A step gives the loops up to 20 ms of real time, so
    // 200 steps take around four seconds when the paths do not come up.
    auto ready = [&] { return a.manager().p2pController->isReady() && b.manager().p2pController->isReady(); };
    for (int step = 0; step < 200; ++step) {
        if (pumpBoth(a, b, ready, std::chrono::milliseconds(20))) return true;
        a.clock.advance(100);
    }
    return ready();
}

// Works on fixtures whose relay controller is the recording one; a real controller keeps no such
// list.
size_t relayed(CallFixture& f, RecordingZebController::SendKind kind) {
    size_t n = 0;
    for (const auto& s : f.zeb().sends) n += s.kind == kind;
    return n;
}

}  // namespace

TEST(P2PThroughRendezvous, TwoCallsMeetAndLeaveTheRelayUntilBlocked) {
    RealP2PScope real;
    RtcStandIn rendezvous(RENDEZVOUS_SERVER, {"--address", "127.0.0.71"});
    ASSERT_EQ(rendezvous.ready()["event"].asString(), "ready");
    CallFixture a;
    // The shared clock lets one advance drive the timers of both calls, which bothReady depends
    // on.
    CallFixture b(&a.clock);
    CallFixture* calls[] = {&a, &b};
    for (uint32_t i = 0; i < 2; ++i) {
        // Channel id 77 selects the list named ice78 (77 + 1), so both calls find the same
        // rendezvous server.
        calls[i]->set(R"({"rtc.channel_mode":3,"rtc.ice_list2":{"ice78":"127.0.0.71"}})");
        calls[i]->call->channelName = "room";
        calls[i]->begin(kCallInCall, i + 1, 77, false);
    }
    for (CallFixture* f : calls) {
        signal::UlnoEventData event;
        event.cid = 77;
        f->call->ulnoEventSignal(event);
    }
    P2PController& pa = *a.manager().p2pController;
    P2PController& pb = *b.manager().p2pController;
    // B joins after A, so its reply lists A and it asks for the introduction.
    ASSERT_TRUE(bothReady(a, b));

    // What went to the relay before the path was ready stays counted apart.
    const size_t before = relayed(a, RecordingZebController::SendKind::Broadcast3);
    std::string payload = "hi";
    ASSERT_EQ(a.manager().sendBroadcastRtcPacket(payload, true), 0);
    audio_packet_t audio;
    audio.sourceFlag = 1;
    audio.payload = {1, 2, 3};
    // Sent over the ready path next to the broadcast: the broadcast leaves the relay's count as it
    // was, while the audio shows up there.
    a.manager().sendAudioPacket(audio);
    EXPECT_EQ(relayed(a, RecordingZebController::SendKind::Broadcast3), before);
    EXPECT_EQ(relayed(a, RecordingZebController::SendKind::Audio), 1u);
    EXPECT_GT(pa.bytesSent(), 0u);
    // B hears A directly.
    ASSERT_TRUE(pumpBoth(a, b, [&] { return b.peers().peerCount() == 1; }));

    // An unsolicited introduction that blocks the path puts A back on the relay.
    ASSERT_TRUE(rendezvous.control("start 1 1", a.context->eventEngine()));
    ASSERT_TRUE(pumpBoth(a, b, [&] { return pa.pathBlock() == 1; }));
    EXPECT_FALSE(pa.isReady());
    ASSERT_EQ(a.manager().sendBroadcastRtcPacket(payload, true), 0);
    EXPECT_EQ(relayed(a, RecordingZebController::SendKind::Broadcast3), before + 1);
    EXPECT_TRUE(pb.isReady());
}

// ---- two calls through the lookup, relay and rendezvous stand-ins ----

namespace {

constexpr const char* kLookupAddress = "127.0.0.36";
constexpr const char* kRelayAddress = "127.0.0.66";
// Not .71: the test above binds the same fixed ports there, and ctest may run both at once.
constexpr const char* kRendezvousAddress = "127.0.0.73";

// The calls made while it lives get the real relay controller; the recording
// one of the fixtures comes back after.
class RealZebScope {
public:
    // A null factory selects the real controller. The destructor installs the recording factory
    // anew instead of restoring a saved one, so the scope suits fixtures that expect the recording
    // controller.
    RealZebScope() { setZebControllerFactory(nullptr); }
    ~RealZebScope() {
        setZebControllerFactory([](CallContext& context) -> std::unique_ptr<ZebController> {
            return std::make_unique<RecordingZebController>(context);
        });
    }
};

// What reached a call from its peer, by sender.
class Heard : public BroadcastPacketFilter, public VideoPacketFilter {
public:
    // Notes the sender and returns 0. The same object serves as filter for broadcasts and for
    // video, which is why join() inserts it in two chains.
    int onBroadcastPacket(rtc_packet_t& p) override { return broadcasts.push_back(p.uid), 0; }
    int onVideoPacket(video_packet_t& p) override { return videos.push_back(p.uid), 0; }
    size_t count(const std::vector<uint32_t>& from, uint32_t uid) const {
        return size_t(std::count(from.begin(), from.end(), uid));
    }
    std::vector<uint32_t> broadcasts;
    std::vector<uint32_t> videos;
    // Events taken from the fixture are gathered here, so that one seen at an earlier poll still
    // counts at a later one.
    std::vector<std::string> events;
};

// One call joining the channel through the lookup stand-in, with the direct path.
struct DirectSide {
    explicit DirectSide(commons::manual_clock* shared) : f(shared) {}
    void join(const std::string& parameters) {
        f.set(parameters);
        // The call begins with uid 0 and channel id 0; both arrive with the join, which is why the
        // test checks the uids only after the calls are on the relay.
        f.begin(kCallInCall, 0, 0, false);
        f.call->channelName = "room";
        stream = f.context->dataStreams().createStream(true, true);
        CallManager& m = f.manager();
        // Placed at the head of its chain, the recorder sees a packet before the filters already
        // there can act on it. This is done before the join, so the first packets are caught as
        // well.
        m.broadcastReceiveChain.insert(m.broadcastReceiveChain.begin(), {&heard, 0});
        m.videoReceiveChain.insert(m.videoReceiveChain.begin(), {&heard, 0});
        protocol::CmdJoinChannel command;
        command.channelKey = "app";
        command.channelName = "room";
        f.call->joinStartMs = commons::tick_ms();
        f.call->joinChannelSignal(command);
    }
    P2PController& p2p() { return *f.manager().p2pController; }
    bool onRelay() { return f.manager().zebController->hasJoinedChannel(); }
    uint32_t uid() const { return f.call->uid; }
    // Audio from a media server (uri 25 on the relay), then one broadcast,
    // one high-stream video packet and one stream message.
    void sendAudio() {
        audio_packet_t audio;
        audio.sourceFlag = 1;
        audio.seq = audioSeq++;
        audio.payload = {1, 2, 3};
        f.manager().sendAudioPacket(audio);
    }
    void sendMedia() {
        std::string payload = "hi";
        ASSERT_EQ(f.manager().sendBroadcastRtcPacket(payload, true), 0);
        video_packet_t video;
        video.seq = videoSeq++;
        video.payload = {4, 5, 6};
        f.manager().sendVideoPacket(video);
        protocol::CmdStreamMessage command;
        command.streamId = stream;
        // The size passed here has to agree with the data set below, three bytes for abc. The
        // stream was created in join().
        ASSERT_EQ(f.context->dataStreams().admitMessage(stream, 3, command.seq), 0);
        command.data = "abc";
        ASSERT_EQ(runStreamMessage(f.call.get(), command), 0);
    }
    size_t streamMessagesFrom(uint32_t uid) {
        for (auto& e : f.events()) heard.events.push_back(e);
        // The comma ends the uid in the prefix; without it, a search for uid 1 would also match
        // events of uid 12.
        const std::string prefix = "stream(" + std::to_string(uid) + ",";
        return size_t(std::count_if(heard.events.begin(), heard.events.end(),
                                    [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }

    CallFixture f;
    Heard heard;
    uint16_t stream = 0;
    uint32_t audioSeq = 1;
    uint32_t videoSeq = 1;
};

// Sizes of a path's pending, candidate, connecting, connected and dead peer tables.
std::string tables(const P2PController& p) {
    // Goes into the failure message when the paths do not come up. The text "1 0 0 1 0 joined 1"
    // would mean one pending peer, one connected peer and one joined server.
    return std::to_string(p.pendingPeers().size()) + " " + std::to_string(p.candidates().size()) + " " +
           std::to_string(p.connecting().size()) + " " + std::to_string(p.connected().size()) + " " +
           std::to_string(p.dead().size()) + " joined " +
           std::to_string(std::count_if(p.iceServers().begin(), p.iceServers().end(),
                                        [](const IceServer& s) { return s.joined; }));
}

// Tallies of the relay's record: datagrams received, by uri and sender uid.
class RelayRecord {
public:
    explicit RelayRecord(RtcStandIn& relay) : relay_(relay) {}
    size_t count(int uri, uint32_t uid) const {
        // A lookup by find keeps this method const and reads a pair not yet seen as 0.
        auto it = counts_.find({uri, uid});
        return it == counts_.end() ? 0 : it->second;
    }
    // Reads the record (running both calls) until `done` holds on the tallies.
    bool readUntil(DirectSide& a, DirectSide& b, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The tallies already held are tested first, so a condition met by earlier reading returns
        // at once. They only grow, and a test has to compare them with values noted before.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // waitFor is given the first call's engine, so the second call's loop is turned here
            // to keep its timers and sockets going.
            event_base_loop(b.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
            Json::Value r;
            if (!relay_.waitFor([](const Json::Value& v) { return v["event"] == "datagram"; }, r,
                                a.f.context->eventEngine())) {
                return done();
            }
            ++counts_[{r["uri"].asInt(), r["uid"].asUInt()}];
        }
        return true;
    }

private:
    RtcStandIn& relay_;
    std::map<std::pair<int, uint32_t>, size_t> counts_;
};

}  // namespace

TEST(P2PThroughRendezvous, TwoJoinedCallsTakeTheDirectPathUntilTheRendezvousBlocksIt) {
    // The relay starts before the lookup, because the lookup is told the relay's address and its
    // port is known only once it runs.
    RtcStandIn relay(RELAY_SERVER, {"--address", kRelayAddress, "--port", "0", "--open"});
    ASSERT_GT(relay.port(), 0);
    RtcStandIn lookup(LOOKUP_SERVER, {"--address", kLookupAddress, "--port", "0", "--media",
                                      std::string(kRelayAddress) + ":" + std::to_string(relay.port())});
    ASSERT_GT(lookup.port(), 0);
    RtcStandIn rendezvous(RENDEZVOUS_SERVER, {"--address", kRendezvousAddress});
    ASSERT_EQ(rendezvous.ready()["event"].asString(), "ready");
    // Whatever channel id the lookup hands out names the rendezvous stand-in.
    std::string parameters = std::string("{\"rtc.channel_mode\":3,\"rtc.video.enabled\":true,\"rtc.ulno_list\":[\"") + kLookupAddress +
                             "\"],\"rtc.ulno_port\":" + std::to_string(lookup.port()) + ",\"rtc.ice_list2\":{";
    // The channel id comes from the lookup and is not known here. Its remainder modulo 100, plus
    // 1, lies between 1 and 100, so filling all hundred lists covers whatever id is given.
    for (int i = 1; i <= 100; ++i) {
        parameters += std::string(i > 1 ? "," : "") + "\"ice" + std::to_string(i) + "\":\"" + kRendezvousAddress + "\"";
    }
    parameters += "}}";

    RealP2PScope realPath;
    DirectSide a(nullptr);
    DirectSide b(&a.f.clock);
    RealZebScope realRelay;  // after the fixtures, whose scope it overrides
    a.join(parameters);
    b.join(parameters);
    // Both calls must be on the relay before the direct path is awaited: they get their uids
    // there, and without a uid the path sends no join.
    ASSERT_TRUE(pumpBoth(a.f, b.f, [&] { return a.onRelay() && b.onRelay(); }));
    ASSERT_TRUE(bothReady(a.f, b.f)) << "uids " << a.uid() << "," << b.uid() << " relay " << a.onRelay() << b.onRelay() << " opened "
        << a.p2p().opened() << b.p2p().opened() << " ready " << a.p2p().isReady() << b.p2p().isReady()
        << " delay " << a.p2p().firstPeerDelay() << "," << b.p2p().firstPeerDelay() << " peers "
        << tables(a.p2p()) << " / " << tables(b.p2p());
    ASSERT_NE(a.uid(), 0u);
    ASSERT_NE(b.uid(), 0u);
    ASSERT_NE(a.uid(), b.uid());

    // A first audio packet of each marks where the record stands once the path is up.
    RelayRecord record(relay);
    DirectSide* sides[] = {&a, &b};
    // Audio serves as the marker, since it goes through the relay whether or not the direct path
    // is up. Once the nth audio datagram of both calls has been read, the records before it have
    // been tallied too.
    auto audioFromBoth = [&](size_t n) {
        return record.readUntil(a, b, [&] { return record.count(25, a.uid()) >= n && record.count(25, b.uid()) >= n; });
    };
    for (DirectSide* s : sides) s->sendAudio();
    ASSERT_TRUE(audioFromBoth(1));
    // The starting values for the three uris, first index the side. Some of this traffic may have
    // used the relay before the path was up, so later checks compare with these and not with 0.
    // The name hides the helper function relayed() inside this test.
    std::map<int, size_t> relayed[2];
    for (int uri : {97, 103, 119}) {
        relayed[0][uri] = record.count(uri, a.uid());
        relayed[1][uri] = record.count(uri, b.uid());
    }

    // Broadcast, video and stream message go direct; audio stays on the relay.
    for (DirectSide* s : sides) {
        // The audio goes last on purpose. Sent first, it could be read while a media datagram was
        // still on its way to the relay, and the comparison would pass too early.
        s->sendMedia();
        s->sendAudio();
    }
    ASSERT_TRUE(audioFromBoth(2));
    for (int uri : {97, 103, 119}) {
        EXPECT_EQ(record.count(uri, a.uid()), relayed[0][uri]) << uri;
        EXPECT_EQ(record.count(uri, b.uid()), relayed[1][uri]) << uri;
    }
    EXPECT_GT(a.p2p().bytesSent(), 0u);
    EXPECT_GT(b.p2p().bytesSent(), 0u);
    for (int i = 0; i < 2; ++i) {
        DirectSide& to = *sides[i];
        // The other side's uid is the sender to look for: index 0 listens for side 1, and index 1
        // for side 0.
        const uint32_t from = sides[1 - i]->uid();
        EXPECT_TRUE(pumpBoth(a.f, b.f, [&] {
            return to.heard.count(to.heard.broadcasts, from) >= 1 && to.heard.count(to.heard.videos, from) >= 1 &&
                   to.streamMessagesFrom(from) >= 1;
        })) << "to uid " << to.uid();
    }

    // The rendezvous blocks the path of both: the same sends reach the relay.
    for (DirectSide* s : sides) {
        // One command per call, since an introduction blocks just the uid it names. The pump that
        // follows waits until both have taken it in.
        ASSERT_TRUE(rendezvous.control("start " + std::to_string(s->uid()) + " 1", a.f.context->eventEngine()));
    }
    ASSERT_TRUE(pumpBoth(a.f, b.f, [&] { return a.p2p().pathBlock() == 1 && b.p2p().pathBlock() == 1; }));
    EXPECT_FALSE(a.p2p().isReady());
    EXPECT_FALSE(b.p2p().isReady());
    for (DirectSide* s : sides) {
        s->sendMedia();
        s->sendAudio();
    }
    ASSERT_TRUE(audioFromBoth(3));
    ASSERT_TRUE(record.readUntil(a, b, [&] {
        for (int uri : {97, 103, 119}) {
            // Here the tallies must rise above the starting values, for all three uris and both
            // senders. Reading goes on until they do, because the audio marker alone does not show
            // which media arrived.
            if (record.count(uri, a.uid()) <= relayed[0][uri] || record.count(uri, b.uid()) <= relayed[1][uri]) {
                return false;
            }
        }
        return true;
    })) << [&] {
        std::string text;
        for (int uri : {97, 103, 119}) {
            // One entry per uri, each count followed by its starting value: "97: 3/2 2/2;" would
            // mean that the first call's traffic reached the relay and the second one's did not.
            text += std::to_string(uri) + ": " + std::to_string(record.count(uri, a.uid())) + "/" +
                    std::to_string(relayed[0][uri]) + " " + std::to_string(record.count(uri, b.uid())) + "/" +
                    std::to_string(relayed[1][uri]) + "; ";
        }
        return text;
    }();
}
