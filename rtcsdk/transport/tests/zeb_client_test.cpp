// The media-server session client and its link quality on a call of
// CallFixture (manual clock). What the client sends is read at the socket's
// sendto seam, in order and with the clock of each send; what the relay sends
// is handed to the client's datagram handler as the socket would. The login
// record and the spoofed packets go over real sockets, against the relay
// stand-in (testing/rtc/relay_server.py) on 127.0.0.51.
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
#include <vector>

#include "broadcast_packets.h"
#include "call_fixture.h"
#include "call_parameters.h"
#include "call_stat.h"
#include "log_capture.h"
#include "p2p_packets.h"
#include "packet_caches.h"
#include "rtc_standin.h"
#include "udp_socket.h"
#include "zeb_client.h"
#include "zeb_packets.h"

using namespace orvex::rtc;
using namespace orvex::rtc::protocol;
namespace commons = orvex::commons;
namespace ip = orvex::commons::ip;

namespace {

constexpr const char* kRelayAddress = "127.0.0.51";
constexpr uint32_t kUid = 1;
constexpr uint32_t kCid = 77;

// One datagram the client's socket handed to the system.
struct Sent {
    // Read from bytes 4 and 5 of the datagram, low byte first; the length word and the service
    // come before it.
    uint16_t uri = 0;
    std::string bytes;
    uint64_t atMs = 0;
};

// The seam is a plain function pointer and carries no state of its own, so the recorder finds its
// list through this global. While it is null, datagrams are sent but not recorded.
std::vector<Sent>* g_sent = nullptr;
bool g_failSends = false;

ssize_t recordingSendto(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t toLength) {
    if (g_failSends) {
        errno = ENOBUFS;
        return -1;
    }
    // Six bytes are the length, service and uri words; anything shorter has no uri to read.
    if (g_sent && length >= 6) {
        const auto* b = static_cast<const uint8_t*>(data);
        g_sent->push_back({uint16_t(b[4] | b[5] << 8), std::string(static_cast<const char*>(data), length),
                           commons::tick_ms()});
    }
    return ::sendto(fd, data, length, flags, to, toLength);
}

std::vector<int>* g_bufferSizes = nullptr;

// Refuses the first size asked for lack of buffer space.
int noSpaceSetsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    // Reads the option as an int, so this hook fits only options whose value is at least that
    // large.
    const int size = *static_cast<const int*>(value);
    if (g_bufferSizes) g_bufferSizes->push_back(size);
    if (size == ZebClient::kSocketBufferBytes) {
        errno = ENOBUFS;
        return -1;
    }
    return ::setsockopt(fd, level, name, value, length);
}

// Fails as if the address were taken; EADDRINUSE is 98 on Linux, the number the log line in the
// test shows.
int failingBind(int, const sockaddr*, socklen_t) {
    errno = EADDRINUSE;
    return -1;
}

std::string packed(commons::packet& p) {
    commons::packer w;
    p.pack(w);
    return w.str();
}

// Keeps copies of the emitted events for the tests to inspect. The has_slots base disconnects both
// slots on destruction, which matters because the fixture destroys the recorder before the call
// that owns the signals.
class EventRecorder : public sigslot::has_slots<> {
public:
    void onZeb(const signal::ZebEventData& e) { zeb.push_back(e); }
    void onQos(int, const signal::ZebQosData& d) { qos.push_back(d); }
    std::vector<signal::ZebEventData> zeb;
    std::vector<signal::ZebQosData> qos;
};

class ZebClientTest : public ::testing::Test {
protected:
    ZebClientTest() {
        // The seams and the log filter are process-wide: they are saved before the first change
        // and put back in the destructor, so that no test sees the hooks of another.
        saved_ = commons::udp_calls();
        savedFilter_ = commons::log_filter();
        commons::udp_calls().sendto = &recordingSendto;
        g_sent = &sent;
        g_failSends = false;
        f.call->zebEventSignal.connect(&events, &EventRecorder::onZeb);
        f.call->zebQosSignal.connect(&events, &EventRecorder::onQos);
        // A silent relay: the datagrams go nowhere, the records are read at the seam.
        relaySocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, kRelayAddress, &a.sin_addr);
        ::bind(relaySocket, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // The socket was bound to port 0, so the system picked the port; getsockname tells which
        // one, and that becomes the relay's address.
        socklen_t n = sizeof(a);
        ::getsockname(relaySocket, reinterpret_cast<sockaddr*>(&a), &n);
        relay = ip::from_system(reinterpret_cast<sockaddr*>(&a), n);
        // No socket stands behind this address; it only serves as the source of datagrams handed
        // in by deliver().
        stranger = ip::to_address("127.0.0.53", 4000);
    }
    ~ZebClientTest() override {
        // The client holds a raw pointer to the call and may still use the socket seam while it
        // goes, so it is destroyed before the hooks, the list of sends and the call.
        client.reset();
        g_sent = nullptr;
        g_failSends = false;
        commons::udp_calls() = saved_;
        commons::set_log_filter(savedFilter_);
        if (relaySocket >= 0) ::close(relaySocket);
    }

    void begin(int state = kCallInCall, uint32_t cid = kCid) {
        f.begin(state, kUid, cid, false);
        // Index 0 is what appears as "[ch0]" in the log lines the tests look for.
        client = std::make_unique<ZebClient>(f.call.get(), 0);
    }
    // Joined through the relay's reply, with the sends so far forgotten.
    void joinAndLogIn() {
        // An ASSERT that fails in here leaves only this helper, not the calling test, which would
        // then go on with a client that is not logged in.
        ASSERT_EQ(client->join(relay, "ticket", 3), 0);
        // A default reply has result 0 and so counts as an accepted login.
        PLoginZebRes_v2 reply;
        deliver(reply);
        ASSERT_TRUE(client->joined);
        sent.clear();
    }

    // Hands `p` to the client as its socket would, from `from` (the relay by default).
    void deliver(commons::packet& p, const ip::sockaddr_t* from = nullptr) { deliverBytes(packed(p), from); }
    void deliver(commons::packet&& p, const ip::sockaddr_t* from = nullptr) { deliverBytes(packed(p), from); }
    void deliverBytes(const std::string& bytes, const ip::sockaddr_t* from = nullptr) {
        // The 28 bytes are the IPv4 header (20) and the UDP header (8), so the traffic counts
        // describe the size on the wire.
        f.context->traffic().last_received_size = uint16_t(bytes.size() + 28);
        commons::unpacker reader(bytes.data(), bytes.size());
        // Position 2 lies just after the length word, where the service begins. The datagram must
        // hold at least six bytes, since the service and uri words are read below without a check.
        reader.set_position(2);
        const uint16_t service = uint16_t(uint8_t(bytes[2]) | uint8_t(bytes[3]) << 8);
        const uint16_t uri = uint16_t(uint8_t(bytes[4]) | uint8_t(bytes[5]) << 8);
        client->onDatagram(from ? *from : relay, reader, service, uri);
    }

    // Decodes the recorded datagrams of one packet type, in the order they were sent. The type is
    // known by the uri that a default-built P carries; a datagram that does not decode fails the
    // test but is still returned.
    template <class P>
    std::vector<P> sentOf() {
        std::vector<P> out;
        for (const Sent& s : sent) {
            P p;
            if (s.uri != p.uri) continue;
            commons::unpacker u(s.bytes.data(), s.bytes.size());
            u.set_position(2);
            p.unmarshall(u);
            EXPECT_FALSE(u.failed());
            out.push_back(std::move(p));
        }
        return out;
    }
    size_t count(uint16_t uri) const {
        size_t n = 0;
        for (const Sent& s : sent) n += s.uri == uri;
        return n;
    }
    // The cast is unchecked: it holds only while the fixture's call has a CallEngine as its media
    // engine.
    CallEngine& engine() { return *static_cast<CallEngine*>(f.call->mediaEngine.get()); }

    // Declared first and thus destroyed last, as the recorder and the client below both refer to
    // the call.
    CallFixture f;
    EventRecorder events;
    std::vector<Sent> sent;
    std::unique_ptr<ZebClient> client;
    int relaySocket = -1;
    ip::sockaddr_t relay;
    ip::sockaddr_t stranger;

private:
    commons::udp_system_calls saved_;
    int savedFilter_ = 0;
};

// sendTime is the client's own clock as echoed by the relay, so now - sendTime is the round trip.
// The three counts are running totals; tests pass 0 for a direction they do not want graded.
PPong1_v3 pong(uint64_t sendTime, uint32_t clientTx, uint32_t serverRx, uint32_t serverTx) {
    PPong1_v3 p;
    p.cid = kCid;
    p.uid = kUid;
    p.client_tx = clientTx;
    p.server_rx = serverRx;
    p.server_tx = serverTx;
    p.send_time = sendTime;
    return p;
}

// ---- Link quality ----

using ZebQosTest = ZebClientTest;

TEST_F(ZebQosTest, RoundTripIsTheMeanOfTheFourSmallestOfAtMostEightSamples) {
    begin();
    ZebQos& q = *client->qos;
    for (int s : {120, 80, 100, 90, 300}) q.onRtt(s);
    // The four smallest are 80, 90, 100 and 120: 390 / 4 is 97.5, cut to 97. The 300 has no
    // influence.
    EXPECT_EQ(q.rtt, 97);
    // Three more fill the window to eight, so the next sample pushes out the oldest one, the 120.
    for (int s : {500, 500, 500}) q.onRtt(s);
    EXPECT_EQ(q.rttSamples.size(), 8u);
    q.onRtt(1000);  // the 120 goes: 80, 90, 100, 300 remain smallest
    EXPECT_EQ(q.rttSamples.size(), 8u);
    // The newest sample stands at the front; the oldest leaves at the back.
    EXPECT_EQ(q.rttSamples.front(), 1000);
    EXPECT_EQ(q.rtt, (80 + 90 + 100 + 300) / 4);
}

TEST_F(ZebQosTest, LongSamplesNeitherWrapNorOverflowTheSum) {
    begin();
    joinAndLogIn();
    ZebQos& q = *client->qos;
    for (int i = 0; i < 4; ++i) q.onRtt(20000);
    EXPECT_EQ(q.rtt, 20000);  // a 16-bit sum would give 3616
    q.reset();
    // A forged echo 70000 ms old is a 65535 ms sample, not 4464.
    deliver(PPong1_v3(pong(commons::tick_ms() - 70000, 0, 0, 0)));
    ASSERT_EQ(q.rttSamples.size(), 1u);
    EXPECT_EQ(q.rttSamples.front(), 65535);
    // Only the stored sample is limited to 65535; the emitted event carries the full 70000 ms.
    EXPECT_EQ(events.qos.back().rtt, 70000);
}

TEST_F(ZebQosTest, GradesEachDirectionFromTheCounts) {
    begin();
    joinAndLogIn();
    ZebQos& q = *client->qos;
    const uint64_t now = commons::tick_ms();
    struct Case {
        uint32_t serverSent;
        uint32_t clientGot;
        int level;
        int value;
    };
    // Downlink: the server sent, the client got.
    for (const Case& c : {Case{100, 95, 2, 5}, Case{100, 101, 1, 0}, Case{100, 102, 0, 0}, Case{100, 60, 4, 40}}) {
        // Each case of the table starts from zero bases, so the relay's total is also the number
        // sent in the interval: 95 of 100 received is a loss of 5 percent, level 2. One packet too
        // many still passes as level 1 without loss; two too many give no grade at all.
        q.reset();
        q.rxCount = c.clientGot;
        deliver(PPong1_v3(pong(now, 0, 0, c.serverSent)));
        EXPECT_EQ(q.downlink.level, c.level) << c.serverSent << "/" << c.clientGot;
        EXPECT_EQ(q.downlink.value, c.value) << c.serverSent << "/" << c.clientGot;
        // A grade closes the interval and restarts the count. Without a grade the count stays, so
        // that a later pong can judge the longer interval.
        EXPECT_EQ(q.rxCount, c.level ? 0u : c.clientGot);
    }
    EXPECT_STREQ(ZebQos::qualityName(2), "good");
    EXPECT_STREQ(ZebQos::qualityName(7), "unknown");
    // Uplink: the client sent, the server got; the same rule.
    q.reset();
    // 60 of 200 packets are missing, 30 percent. The graded totals become the bases from which the
    // next interval is measured.
    deliver(PPong1_v3(pong(now, 200, 140, 0)));
    EXPECT_EQ(q.uplink.level, 4);
    EXPECT_EQ(q.uplink.value, 30);
    EXPECT_EQ(q.txBase, 200u);
    EXPECT_EQ(q.serverRxBase, 140u);
    EXPECT_EQ(events.qos.back().uplinkLoss, 30);
    // A relay whose count went back, by a little or by half the range: all lost, no overflow.
    for (uint32_t serverRx : {0u, 3000000000u}) {
        // The client sent 400 - 200 = 200 more, while the relay's total either fell below its base
        // of 140 or jumped far beyond what was sent. Plain unsigned differences would give
        // nonsense in both cases.
        deliver(PPong1_v3(pong(now, 400, serverRx, 0)));
        EXPECT_EQ(q.uplink.level, 5) << serverRx;
        EXPECT_EQ(q.uplink.value, 100) << serverRx;
        // The pong has just changed the bases; putting back 200 and 140 gives the second value the
        // same starting point as the first.
        q.reset();
        q.txBase = 200;
        q.serverRxBase = 140;
    }
}

TEST_F(ZebQosTest, NinetyPacketsGradeNothingAndTheCountsKeepAdding) {
    begin();
    joinAndLogIn();
    ZebQos& q = *client->qos;
    const uint64_t now = commons::tick_ms();
    deliver(PPong1_v3(pong(now, 0, 0, 90)));
    EXPECT_EQ(q.downlink.level, 0);
    // The base must not move on an ungraded pong, or these 90 packets would drop out of the next
    // interval.
    EXPECT_EQ(q.serverTxBase, 0u);
    q.rxCount = 95;  // the audio that came meanwhile
    deliver(PPong1_v3(pong(now, 0, 0, 100)));
    // Both pongs now form one interval from 0 to 100 with 95 received, so 5 percent are lost.
    // Graded on its own, the first would have shown all 90 as lost.
    EXPECT_EQ(q.downlink.level, 2);
    EXPECT_EQ(q.downlink.value, 5);
    EXPECT_EQ(q.serverTxBase, 100u);
}

TEST_F(ZebQosTest, RunsCountLevelsFourAndFiveAsOne) {
    begin();
    joinAndLogIn();
    ZebQos& q = *client->qos;
    const uint64_t now = commons::tick_ms();
    // Each call makes one interval of 100 packets, since the relay's total is set 100 past the
    // current base; `lost` is therefore the loss in percent.
    auto gradeDown = [&](uint32_t lost) {
        q.rxCount = 100 - lost;
        deliver(PPong1_v3(pong(now, 0, 0, q.serverTxBase + 100)));
        return q.downlink.runCount;
    };
    EXPECT_EQ(gradeDown(40), 1);  // 4
    EXPECT_EQ(gradeDown(60), 2);  // 5
    EXPECT_EQ(gradeDown(40), 3);  // 4
    q.reset();
    // Levels 2 and 3 are not joined in this way: going from one to the other starts a new run at
    // 1.
    EXPECT_EQ(gradeDown(5), 1);   // 2
    EXPECT_EQ(gradeDown(20), 1);  // 3
}

TEST_F(ZebQosTest, SpeakerReportsGradeLostZero) {
    begin();
    ZebQos& q = *client->qos;
    // Opens the 0x800 log level, which the checked line uses; the fixture's destructor restores
    // the old filter.
    commons::set_log_filter(0x800 | 0xFF);
    struct Case {
        uint8_t lost0;
        int level;
        bool line;
    };
    // A loss of 9 is still level 2 and silent. From 10, level 3, the quality is also logged.
    for (const Case& c : {Case{0, 1, false}, Case{9, 2, false}, Case{10, 3, true}, Case{50, 5, true}}) {
        LogCapture log;
        PSpeakerReport report;
        report.stats.lost0 = c.lost0;
        q.onSpeakerReport(report);
        EXPECT_EQ(q.speaker.level, c.level);
        EXPECT_EQ(q.speaker.value, c.lost0);
        EXPECT_EQ(log.contains(0x800, std::string("[ch0] tx2 network quality: ") + ZebQos::qualityName(c.level)),
                  c.line)
            << int(c.lost0);
    }
}

TEST_F(ZebQosTest, WorseDirectionPrefersTheDownlinkOnTies) {
    begin();
    ZebQos& q = *client->qos;
    struct Case {
        int up, upRun, down, downRun;
        bool wantUplink;
        int flag;
    };
    // The higher level wins. At level 2 with equal levels the longer run is worse (4 against 3),
    // but at level 1 the shorter run is (2 against 3): that direction has been good for less time.
    // With level and run both equal the downlink is returned.
    for (const Case& c : {Case{3, 1, 2, 5, true, 1}, Case{2, 5, 3, 1, false, 0}, Case{1, 3, 1, 3, false, 1},
                          Case{1, 2, 1, 3, true, 1}, Case{2, 3, 2, 3, false, 1}, Case{2, 4, 2, 3, true, 1}}) {
        // The sample begins with the run count, followed by the level, the reverse of the order in
        // Case.
        q.uplink = {c.upRun, c.up, 0, 0};
        q.downlink = {c.downRun, c.down, 0, 0};
        int flag = -1;
        const ZebQualitySample& s = q.worseDirection(&flag);
        // Compares addresses, as the result is a reference to one of the two members and not a
        // copy.
        EXPECT_EQ(&s == &q.uplink, c.wantUplink) << c.up << "/" << c.upRun << " " << c.down << "/" << c.downRun;
        // The flag does not simply name the returned sample: it is 0 only where the downlink has
        // the higher level, and 1 on a full tie although the downlink is returned.
        EXPECT_EQ(flag, c.flag);
        // The flag may be left out; a null pointer must not be written to.
        q.worseDirection(nullptr);
    }
}

// ---- Session ----

using ZebSessionTest = ZebClientTest;

TEST_F(ZebSessionTest, JoinTwiceAndLoginWithoutAttempts) {
    begin();
    ASSERT_EQ(client->join(relay, "ticket", 1), 0);
    // join() sends a login itself and takes one attempt for it, so with a budget of 1 nothing is
    // left for a second.
    EXPECT_EQ(client->login(0), ZebClient::kNoAttemptsLeft);
    PLoginZebRes_v2 reply;
    deliver(reply);
    sent.clear();
    EXPECT_EQ(client->join(relay, "ticket", 3), ZebClient::kAlreadyJoinedOrNoStream);
    EXPECT_TRUE(sent.empty());
}

TEST_F(ZebSessionTest, ASilentRelayGetsThreeLoginsAndAReplyStopsThem) {
    begin();
    const uint64_t t0 = commons::tick_ms();
    // Of the two attempts join() uses one. Its login goes out at 0, 200 and 400 ms, and the rest
    // of the second stays quiet.
    ASSERT_EQ(client->join(relay, "ticket", 2), 0);
    f.advance(1000);
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].uri, PLoginZeb_v5::kUri);
        EXPECT_EQ(sent[i].atMs - t0, 200 * i);
    }
    EXPECT_EQ(client->loginAttemptsLeft, 1);  // the repeats use up no attempt

    sent.clear();
    // Uses the last attempt: logins at 0 and 200 ms, then the reply at 250 ms cancels the one due
    // at 400, which leaves two.
    ASSERT_EQ(client->login(0), 0);
    f.advance(250);
    PLoginZebRes_v2 reply;
    deliver(reply);
    f.advance(1000);
    EXPECT_EQ(count(PLoginZeb_v5::kUri), 2u);
    EXPECT_TRUE(client->joined);
}

TEST_F(ZebSessionTest, AnEarlyPongLogsInAndTheLaterReplyCountsAgain) {
    begin();
    ASSERT_EQ(client->join(relay, "ticket", 1), 0);
    // A pong from the relay is proof enough of a session, so a lost or late login reply does not
    // hold the client up.
    deliver(PPong1_v3(pong(commons::tick_ms(), 0, 0, 0)));
    ASSERT_TRUE(client->joined);
    ASSERT_EQ(events.zeb.size(), 1u);
    EXPECT_EQ(events.zeb[0].loginCount, 1u);
    EXPECT_EQ(events.zeb[0].code, 0);
    EXPECT_EQ(events.zeb[0].client, client.get());
    PLoginZebRes_v2 reply;
    deliver(reply);
    // The reply emits a second event with code 0, so a listener must accept success twice for one
    // join and can tell the two apart by loginCount.
    ASSERT_EQ(events.zeb.size(), 2u);
    EXPECT_EQ(events.zeb[1].loginCount, 2u);
    EXPECT_EQ(events.zeb[1].code, 0);
    EXPECT_EQ(client->loginCount, 2u);
}

TEST_F(ZebSessionTest, AReplyWithAResultIsARefusal) {
    begin();
    ASSERT_EQ(client->join(relay, "ticket", 1), 0);
    PLoginZebRes_v2 reply;
    reply.res = 2;
    deliver(reply);
    EXPECT_FALSE(client->joined);
    ASSERT_EQ(events.zeb.size(), 1u);
    // A refusal is reported as code 107, with the relay's own result in detail.
    EXPECT_EQ(events.zeb[0].code, 107);
    EXPECT_EQ(events.zeb[0].detail, 2);
}

TEST_F(ZebSessionTest, APacketFromAnotherAddressIsHandledWithoutALogin) {
    begin();
    ASSERT_EQ(client->join(relay, "ticket", 1), 0);
    // Moves the clock on from the join, so that the receive time checked below can only come from
    // this packet.
    f.advance(50);
    PStreamSubscriptionRes other;
    deliver(other, &stranger);
    EXPECT_FALSE(client->joined);
    // The packet counts as a sign of life although its source is not the relay; only the login is
    // withheld.
    EXPECT_EQ(client->lastReceiveTime, commons::tick_ms());
    EXPECT_TRUE(events.zeb.empty());
}

TEST_F(ZebSessionTest, FourThousandSilentMillisecondsStillPingAndOneMoreLosesTheLink) {
    for (int lateBy : {0, 1}) {
        SCOPED_TRACE(lateBy);
        // The recorder outlives both rounds, so the events of the first must go before the second
        // counts its own.
        events.zeb.clear();
        begin();
        joinAndLogIn();
        // The last datagram 200 ms (199 ms) after the login: the tick at 4200 ms
        // finds 4000 (4001) ms of silence.
        f.advance(200 - lateBy);
        PStreamSubscriptionRes quiet;
        deliver(quiet);
        f.advance(4000 + lateBy);
        if (lateBy == 0) {
            EXPECT_TRUE(client->joined);
            EXPECT_EQ(sent.back().uri, PPing1_v3::kUri);
            EXPECT_EQ(sent.back().atMs - client->lastReceiveTime, 4000u);
            // The timer ticks every 600 ms. At 4200 ms the silence is exactly 4000 and the link
            // holds; at the next tick, 4800 ms, it is 4600 and the link is given up.
            f.advance(600);
        }
        EXPECT_FALSE(client->joined);
        // The first event is the login, the second the lost link.
        ASSERT_EQ(events.zeb.size(), 2u);
        EXPECT_EQ(events.zeb[1].code, 106);
        EXPECT_FALSE(client->keepAliveTimer);
        // The client goes before the call it points to is ended; the next round begins a new call.
        client.reset();
        f.end();
    }
}

TEST_F(ZebSessionTest, AnUnansweredPingRepeatsEveryTick) {
    begin();
    joinAndLogIn();
    PStreamSubscriptionRes keep;
    for (int tick = 0; tick < 3; ++tick) {
        // 500 + 100 makes one 600 ms tick, with a datagram shortly before it. Neither silence nor
        // the age of the last ping can then be why the second and third tick ping: the missing
        // answer is.
        f.advance(500);
        deliver(keep);  // never 1000 ms of silence, never 2000 ms since a ping
        f.advance(100);
    }
    EXPECT_EQ(count(PPing1_v3::kUri), 3u);
    sent.clear();
    // Answers the ping with an echo 40 ms old, which is the measured round trip; the client in
    // turn confirms with one PPing2_v2.
    deliver(PPong1_v3(pong(commons::tick_ms() - 40, 0, 0, 0)));
    EXPECT_EQ(count(PPing2_v2::kUri), 1u);
    EXPECT_EQ(client->qos->rtt, 40);
    f.advance(500);
    deliver(keep);
    f.advance(100);
    // With the ping answered and fresh traffic, the next tick has no reason for another.
    EXPECT_EQ(count(PPing1_v3::kUri), 0u);
}

TEST_F(ZebSessionTest, StreamSyncAtMostOnceEveryTwoSeconds) {
    begin();
    client->streamFlags = 5;
    joinAndLogIn();
    // Silent relay: every tick pings and asks for a sync.
    f.advance(3600);
    const auto syncs = sentOf<PStreamSubscriptionReq>();
    EXPECT_EQ(count(PPing1_v3::kUri), 6u);  // the first tick repeats the unanswered ping, without a sync
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_EQ(syncs[0].flags, 5u);
}

TEST_F(ZebSessionTest, VideoStreamRequestsAreSpacedAndAFailedSendDoesNotCount) {
    begin();
    EXPECT_EQ(client->requestVideoStream(100, 1), ZebClient::kNotJoined);
    joinAndLogIn();
    g_failSends = true;
    // A failed send must not start the two-second spacing, or the retry right below would be
    // turned away.
    EXPECT_EQ(client->requestVideoStream(100, 1), commons::kSendFailed);
    g_failSends = false;
    EXPECT_EQ(client->requestVideoStream(100, 1), 0);
    // The spacing does not look at the stream type: asking the same user for the other stream is
    // too soon as well.
    EXPECT_EQ(client->requestVideoStream(100, 0), ZebClient::kStreamRequestTooSoon);
    f.advance(1999);
    // The signal reaches the client through the same limit: at 1999 ms nothing is sent, and the
    // count stays at one. One millisecond later the direct call succeeds.
    f.call->videoStreamRequestSignal(100, 0);
    EXPECT_EQ(count(PVideoBitrateReq::kUri), 1u);
    f.advance(1);
    EXPECT_EQ(client->requestVideoStream(100, 0), 0);
    const auto requests = sentOf<PVideoBitrateReq>();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].peer_uid, 100u);
    EXPECT_EQ(requests[1].stream_type, 0u);
}

TEST_F(ZebSessionTest, PreviewStartSetsTheHighStreamAndStopClearsBoth) {
    begin();
    ASSERT_EQ(client->join(relay, "ticket", 1), 0);  // the socket is open
    ASSERT_EQ(client->streamFlags, 1u);
    f.call->localVideoSignal(true);
    // Bit 1 is audio and bit 4 the high video stream, hence 1 + 4 = 5. The change is told to the
    // relay at once, even before the login.
    EXPECT_EQ(client->streamFlags, 5u);
    EXPECT_EQ(client->streamText(), "+A+VH");
    ASSERT_EQ(count(PStreamSubscriptionReq::kUri), 1u);
    // Steps past the two-second spacing of syncs, which would otherwise swallow the one expected
    // for the stop.
    f.advance(2000);
    // Sets both video bits (2 and 4), so that the stop has to clear the two of them and leave only
    // audio.
    client->streamFlags = 7;
    f.call->localVideoSignal(false);
    EXPECT_EQ(client->streamFlags, 1u);
    EXPECT_EQ(client->streamText(), "+A-V");
    ASSERT_EQ(count(PStreamSubscriptionReq::kUri), 2u);
    f.advance(2000);
    f.call->localVideoSignal(false);  // nothing to clear: no sync
    EXPECT_EQ(count(PStreamSubscriptionReq::kUri), 2u);
}

TEST_F(ZebSessionTest, TicketsBindFailureAndConnectionState) {
    begin();
    // Outside the echo test an empty ticket is refused before anything is sent.
    EXPECT_EQ(client->join(relay, "", 3), ZebClient::kInvalidTicket);
    EXPECT_TRUE(sent.empty());

    commons::udp_calls().bind = &failingBind;
    {
        LogCapture log;
        EXPECT_EQ(client->join(relay, "ticket", 3), ZebClient::kCannotBind);
        EXPECT_TRUE(log.contains(4, "[ch0] cannot bind to socket, err=98"));
    }
    // The joins below need a socket that binds, so the real call comes back before them.
    commons::udp_calls().bind = &::bind;

    f.call->connectionState = 0;
    EXPECT_EQ(client->join(relay, "ticket", 3), ZebClient::kNotConnectable);
    EXPECT_TRUE(sent.empty());
    f.call->connectionState = 1;
    // No further join is needed: the one refused for the connection state has already kept the
    // relay and the attempts this login uses.
    EXPECT_EQ(client->login(0), 0);
    f.advance(1000);
    EXPECT_EQ(count(PLoginZeb_v5::kUri), 1u);  // no repeats while the connection is lost
}

// Linux caps a large buffer silently; only a refusal for lack of space asks for half.
TEST_F(ZebSessionTest, SocketBuffersAskForHalfOnlyWithoutBufferSpace) {
    begin();
    std::vector<int> sizes;
    g_bufferSizes = &sizes;
    commons::udp_calls().setsockopt = &noSpaceSetsockopt;
    EXPECT_EQ(client->join(relay, "ticket", 1), 0);
    g_bufferSizes = nullptr;
    // The first buffer is asked for at full size, refused, and asked for again at half. The second
    // starts at the half size straight away, so there are three calls and not four.
    EXPECT_EQ(sizes, (std::vector<int>{1048576, 524288, 524288}));
}

TEST_F(ZebSessionTest, QuitSendsOnceAndTheLeaveSignalQuits) {
    begin();
    EXPECT_EQ(client->quit(106), ZebClient::kNotJoined);
    joinAndLogIn();
    f.call->leaveChannelSignal();
    EXPECT_FALSE(client->joined);
    // Quitting clears the login count, so a later login starts counting from 1 again.
    EXPECT_EQ(client->loginCount, 0u);
    EXPECT_EQ(count(PQuitZeb::kUri), 1u);
    // The single event is the login. Whoever calls quit() knows of it already, unlike a lost link,
    // which is reported.
    EXPECT_EQ(events.zeb.size(), 1u);  // quitting emits no event
    EXPECT_FALSE(client->keepAliveTimer);
    EXPECT_EQ(client->quit(106), ZebClient::kNotJoined);
}

TEST_F(ZebSessionTest, SendsNeedTheLinkAndTheirStreamAndGiveThePayloadBack) {
    begin();
    audio_packet_t audio;
    // One more than 16 bits can hold: on the wire only the low 16 bits remain, so 0x10005 is sent
    // as 5.
    audio.seq = 0x10005;
    audio.payload = {1, 2, 3};
    EXPECT_EQ(client->sendAudioPacket(audio), ZebClient::kNotJoined);
    EXPECT_EQ(client->sendPacket("x"), ZebClient::kNotJoined);
    joinAndLogIn();
    // The broadcast bytes checked below are counted in this object, so it has to exist before the
    // send.
    f.manager().callStat = std::make_unique<CallStat>(*f.call);
    EXPECT_EQ(client->sendAudioPacket(audio), 0);
    // The caller may go on using its packet, for example to send it over another path, so the
    // payload must be whole again after the send. The same is checked for video and broadcasts.
    EXPECT_EQ(audio.payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(client->qos->txCount, 1u);
    video_packet_t video;
    video.payload = {9};
    // After the login only the audio bit is set. With flags 2 below it is the other way round:
    // video goes and audio is refused with the same code.
    EXPECT_EQ(client->sendVideoPacket(video), ZebClient::kAlreadyJoinedOrNoStream);
    client->streamFlags = 2;
    EXPECT_EQ(client->sendVideoPacket(video), 0);
    EXPECT_EQ(video.payload, std::vector<uint8_t>{9});
    EXPECT_EQ(client->sendAudioPacket(audio), ZebClient::kAlreadyJoinedOrNoStream);
    std::vector<uint8_t> broadcast{7, 7};
    EXPECT_EQ(client->sendBroadcastPacket(broadcast), 0);
    EXPECT_EQ(broadcast, (std::vector<uint8_t>{7, 7}));
    EXPECT_EQ(f.manager().callStat->broadcastTxBytes, sent.back().bytes.size() + 28);
    const auto sentAudio = sentOf<PAudioData_v2>();
    ASSERT_EQ(sentAudio.size(), 1u);
    EXPECT_EQ(sentAudio[0].seq, 5);
    // Seven bytes of fixed fields and three of payload.
    EXPECT_EQ(sentAudio[0].length, 10);
}

// ---- against the relay stand-in ----

class ZebRelayTest : public ZebClientTest {
protected:
    void startRelay(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--address", kRelayAddress, "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        standIn = std::make_unique<RtcStandIn>(RELAY_SERVER, args);
        ASSERT_GT(standIn->port(), 0);
        relay = ip::to_address(kRelayAddress, uint16_t(standIn->port()));
    }
    commons::event_engine* loop() { return f.context->eventEngine(); }
    // Runs the loop until `done`; 30 s for a loaded machine.
    bool pumpUntil(const std::function<bool()>& done) {
        // Measured in real time: the manual clock stands still here and would never reach a
        // deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Waits up to 20 ms for a datagram, so the loop does not spin; the client needs an
            // open socket by now, so call this after join(). The loop then handles what is ready
            // without blocking.
            pollfd p{client->socket->fd(), POLLIN, 0};
            ::poll(&p, 1, 20);
            event_base_loop(loop()->base(), EVLOOP_NONBLOCK);
        }
        return true;
    }
    std::unique_ptr<RtcStandIn> standIn;
};

TEST_F(ZebRelayTest, TheRelayRecordsTheLoginProperties) {
    startRelay({"--open"});
    f.call->callId = "session-1";
    f.call->channelName = "lesson";
    // The parameters are set before the call begins, as the login is built from them.
    f.set(R"({"rtc.video.bitrate_limit":800,"rtc.channel_profile":1})");
    begin();
    ASSERT_EQ(client->join(relay, "any", 1), 0);
    Json::Value record;
    // 68 is the uri of the login. The loop is passed along so that the client's own events run
    // while the test waits for the record.
    ASSERT_TRUE(standIn->waitFor([](const Json::Value& r) { return r["event"] == "datagram" && r["uri"] == 68; },
                                 record, loop()));
    const Json::Value& props = record["login"]["properties"];
    EXPECT_EQ(props["1"].asString(), "1.6.2");
    EXPECT_EQ(props["5"].asString(), "session-1");
    // The limit set above travels as a small JSON text under another name, not as a bare number.
    EXPECT_EQ(props["10"].asString(), "{\"bitrateLimit\":800}");
    EXPECT_EQ(props["11"].asString(), "1");
    EXPECT_EQ(props["12"].asString(), "1");
    EXPECT_EQ(props["13"].asString(), "5");
    EXPECT_EQ(props["14"].asString(), "lesson");
    EXPECT_TRUE(props.isMember("3"));
    // Properties without a value are left out of the login altogether, not sent as empty strings.
    for (const char* absent : {"6", "7", "8", "9"}) EXPECT_FALSE(props.isMember(absent));
    EXPECT_EQ(record["login"]["ticket"].asString(), "any");
    ASSERT_TRUE(pumpUntil([&] { return client->joined; }));
    EXPECT_EQ(events.zeb.size(), 1u);
}

TEST_F(ZebRelayTest, TheEchoTestLogsInWithAnEmptyTicket) {
    startRelay();
    // In this call state join() accepts the empty ticket that an ordinary call turns away with
    // kInvalidTicket.
    begin(kCallEchoTest, 0xFFFFFFFF);
    ASSERT_EQ(client->join(relay, "", 1), 0);
    Json::Value record;
    ASSERT_TRUE(standIn->waitFor([](const Json::Value& r) { return r["event"] == "login"; }, record, loop()));
    EXPECT_EQ(record["res"].asInt(), 0);
    // Read as unsigned, since the channel number does not fit a signed 32-bit integer.
    EXPECT_EQ(record["cid"].asUInt(), 0xFFFFFFFFu);
    EXPECT_TRUE(pumpUntil([&] { return client->joined; }));
}

TEST_F(ZebRelayTest, LoginResultsAndTestCommandsCountOnlyFromTheRelay) {
    startRelay({"--open"});
    begin();
    ASSERT_EQ(client->join(relay, "any", 1), 0);
    ASSERT_TRUE(pumpUntil([&] { return client->joined; }));
    // Taken after the login, so that any event the foreign packets cause would show as a
    // difference.
    const size_t eventsBefore = events.zeb.size();

    // A second socket that knows the client's port.
    const int spoofer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.54", &from.sin_addr);
    // Bound to an address of its own, so that the client sees a source other than the relay's
    // 127.0.0.51.
    ASSERT_EQ(::bind(spoofer, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    sockaddr_storage to{};
    const socklen_t toLength = ip::to_system(client->socket->local_address(), to);
    auto spoof = [&](commons::packet& p) {
        const std::string bytes = packed(p);
        ::sendto(spoofer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), toLength);
    };
    // Must be in place before the first packet goes out, as the drop lines are the only sign that
    // one has arrived.
    LogCapture log;
    auto dropped = [&](int uri) {
        for (const auto& l : log.lines) {
            // The port is left out of the prefix because the system chose it.
            const std::string prefix = "[ch0] uri " + std::to_string(uri) + " from 127.0.0.54";
            if (l.first == 2 && l.second.find(prefix) == 0) return true;
        }
        return false;
    };
    PLoginZebRes_v2 refusal;
    refusal.res = 5;
    spoof(refusal);
    PTestCommand command;
    command.command = R"({"rtc.video.bitrate_limit":300})";
    spoof(command);
    // Waiting for both drop lines shows that the packets reached the client. Without it the checks
    // below could pass simply because nothing had been read yet.
    ASSERT_TRUE(pumpUntil([&] { return dropped(69) && dropped(29); }));
    EXPECT_TRUE(client->joined);
    EXPECT_EQ(events.zeb.size(), eventsBefore);
    // -1 is the value while no limit is set.
    EXPECT_EQ(f.call->parameters->videoBitrateLimit.value(), -1);
    ::close(spoofer);

    // The same command from the relay is applied.
    ASSERT_TRUE(standIn->control(std::string("inject 29 ") + std::to_string(kUid) + " " + command.command, loop()));
    EXPECT_TRUE(pumpUntil([&] { return f.call->parameters->videoBitrateLimit.value() == 300; }));
}

// ---- Handlers ----

using ZebHandlersTest = ZebClientTest;

PAudioData_v2 audioFrom(uint32_t uid, uint16_t seq) {
    PAudioData_v2 p;
    p.cid = kCid;
    p.uid = uid;
    p.seq = seq;
    p.payload = {1, 2, 3, 4};
    // Seven bytes of fixed fields and four of payload.
    p.length = 11;
    return p;
}

TEST_F(ZebHandlersTest, AudioNeedsTheAudioBitAndCountsAndAsksForGaps) {
    begin();
    joinAndLogIn();
    // Only the high video bit: audio is then neither delivered nor counted, and the last sequence
    // keeps its start value, 65535.
    client->streamFlags = 4;
    deliver(PAudioData_v2(audioFrom(100, 10)));
    EXPECT_EQ(engine().audioSeen, 0);
    EXPECT_EQ(client->qos->rxCount, 0u);
    EXPECT_EQ(client->lastAudioSeq, 65535);

    client->streamFlags = 1;
    deliver(PAudioData_v2(audioFrom(100, 10)));
    EXPECT_EQ(engine().audioSeen, 1);
    EXPECT_EQ(client->qos->rxCount, 1u);
    EXPECT_EQ(client->lastAudioSeq, 10);
    // The step from 10 to 14 leaves 11, 12 and 13 missing, and the client asks their sender for
    // exactly these.
    deliver(PAudioData_v2(audioFrom(100, 14)));
    const auto requests = sentOf<PAudioRexferReq_v2>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].source_uid, 100u);
    EXPECT_EQ(requests[0].seqs, (std::set<uint16_t>{11, 12, 13}));

    // A retransmission is delivered but not counted.
    PAudioRexferRes_v2 answer;
    answer.uid = 100;
    answer.seq = 12;
    answer.payload = {5};
    deliver(answer);
    EXPECT_EQ(engine().audioSeen, 3);
    // Counting the retransmission as received would hide the loss from the downlink grade, which
    // compares this count with what the relay sent.
    EXPECT_EQ(client->qos->rxCount, 2u);
    // The last sequence does follow the retransmission, from 14 back to 12.
    EXPECT_EQ(client->lastAudioSeq, 12);
}

TEST_F(ZebHandlersTest, RetransmissionRequestsAreAnsweredFromTheCachesInOrder) {
    begin();
    joinAndLogIn();
    client->streamFlags = 5;
    ASSERT_TRUE(f.manager().audioPacketCache);
    for (uint16_t seq : {3, 9}) {
        audio_packet_t a;
        a.seq = seq;
        // Needs 17 bits, so the answer carries only the low 16: for sequence 3 the time stamp is
        // 3.
        a.ts = 0x10000 + seq;
        a.sourceFlag = 1;
        a.payload = {uint8_t(seq)};
        f.manager().audioPacketCache->onAudioPacket(a);
    }
    // Any source may ask.
    PAudioRexferReq_v2 request;
    request.source_uid = kUid;
    // The numbers are a sorted set, so the answers come as 3, 9 whatever the order written here; 5
    // was never cached and gets no answer.
    request.seqs = {9, 3, 5};
    deliver(request, &stranger);
    const auto answers = sentOf<PAudioRexferRes_v2>();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].seq, 3);
    EXPECT_EQ(answers[0].ts, 3);
    // Seven bytes of fixed fields and one of payload.
    EXPECT_EQ(answers[0].size, 8);
    EXPECT_EQ(answers[1].seq, 9);

    f.manager().videoPacketCache = std::make_unique<VideoPacketCache>();
    video_packet_t v;
    v.seq = 7;
    v.kind = 2;
    v.streamType = 1;
    v.flags = 0x03;
    v.payload = {4, 4};
    f.manager().videoPacketCache->onVideoPacket(v);
    PVideoRexferReq_v3 videoRequest;
    videoRequest.seqs = {7, 8};
    deliver(videoRequest);
    const auto videoAnswers = sentOf<PVideoRexferRes_v3>();
    ASSERT_EQ(videoAnswers.size(), 1u);
    EXPECT_EQ(videoAnswers[0].seq, 7);
    // The frame kind is in the high four bits and the stream type in the low four: kind 2 and
    // stream 1 give 0x21.
    EXPECT_EQ(videoAnswers[0].type, 0x21);
    // Of the cached flags 0x03 only the lowest bit is sent.
    EXPECT_EQ(videoAnswers[0].flags, 0x01);
    EXPECT_EQ(videoAnswers[0].payload, (std::vector<uint8_t>{4, 4}));

    // Without the stream bits: audio asks for a sync, video stays silent.
    sent.clear();
    client->streamFlags = 0;
    deliver(request);
    deliver(videoRequest);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(count(PStreamSubscriptionReq::kUri), 1u);
}

TEST_F(ZebHandlersTest, VideoFormsCarryTheirStreamAndAskForTheWantedOne) {
    begin();
    joinAndLogIn();
    client->streamFlags = 5;
    PVideoData3 plain;
    plain.uid = 100;
    plain.seq = 1;
    plain.type = 0x20;
    plain.payload = {1};
    deliver(plain);
    // localFlags tells first deliveries from repeats: 0 here, 1 for the retransmission below.
    EXPECT_EQ(engine().lastVideo.localFlags, 0);
    // The high four bits of type 0x20 are the kind, 2; the low four are the stream, 0.
    EXPECT_EQ(engine().lastVideo.kind, 2);
    PVideoRexferRes_v3 again;
    again.uid = 100;
    again.seq = 2;
    again.payload = {1};
    deliver(again);
    EXPECT_EQ(engine().lastVideo.localFlags, 1);
    // Both frames belong to stream 0, the high one that flags 5 asks for, so there is nothing to
    // request.
    EXPECT_EQ(count(PVideoBitrateReq::kUri), 0u);

    PVideoDataLow low;
    low.uid = 100;
    low.seq = 3;
    low.flags = 0x08;
    low.payload = {1};
    deliver(low);
    EXPECT_EQ(engine().lastVideo.streamType, 1);
    // Bit 0x08 of the flags arrives at the engine as info2 = 1.
    EXPECT_EQ(engine().lastVideo.info2, 1);
    low.seq = 4;
    deliver(low);
    const auto requests = sentOf<PVideoBitrateReq>();
    // Both low frames are unwanted, but the second comes within the two-second spacing, so a
    // single request for stream 0 goes out.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].peer_uid, 100u);
    EXPECT_EQ(requests[0].stream_type, 0u);

    // Lets the spacing run out. That the old form below still triggers no request then shows that
    // it counts as the wanted stream, not that a request was held back.
    f.advance(2000);
    PVideoData old;
    old.uid = 100;
    old.seq = 5;
    old.payload = {1};
    deliver(old);
    EXPECT_EQ(engine().lastVideo.frameWord, 1u);
    // Every frame was delivered, the unwanted low ones too: plain, retransmitted, two low and one
    // old.
    EXPECT_EQ(engine().videoSeen, 5);
    EXPECT_EQ(count(PVideoBitrateReq::kUri), 1u);
}

TEST_F(ZebHandlersTest, SwitchRequestsForAnotherUserAreIgnoredSilently) {
    begin();
    // The line checked below is logged at level 0x800; without opening it the absence of the line
    // would prove nothing.
    commons::set_log_filter(0x800 | 0xFF);
    LogCapture log;
    PVideoSwitchStreamReq request;
    request.from_uid = 100;
    request.to_uid = 2;
    request.stream_type = 1;
    deliver(request);
    EXPECT_TRUE(engine().switches.empty());
    for (const auto& l : log.lines) EXPECT_EQ(l.second.find("receive key frame"), std::string::npos) << l.second;
    // The same request, now addressed to the local user, reaches the engine with the asking user
    // and the wanted stream.
    request.to_uid = kUid;
    deliver(request);
    ASSERT_EQ(engine().switches.size(), 1u);
    EXPECT_EQ(engine().switches[0], std::make_pair(100u, 1));
    EXPECT_TRUE(log.contains(0x800, "[ch0] receive key frame request from user 100 to 1"));
}

TEST_F(ZebHandlersTest, BroadcastsWithoutASenderAreDroppedUncounted) {
    begin();
    f.manager().callStat = std::make_unique<CallStat>(*f.call);
    // The uid stays 0, which stands for no sender.
    PBroadcastPacket anonymous;
    anonymous.payload = {1, 2};
    deliver(anonymous);
    EXPECT_EQ(f.manager().callStat->broadcastRxBytes, 0u);
    PBroadcastPacket3 known;
    known.uid = 100;
    known.payload = {1, 2};
    deliver(known);
    // The count takes the whole datagram with its 28 bytes of IP and UDP headers, not only the
    // payload.
    EXPECT_EQ(f.manager().callStat->broadcastRxBytes, packed(known).size() + 28);
}

TEST_F(ZebHandlersTest, NaksAreAnsweredFromTheDataStreamCacheOnly) {
    begin();
    joinAndLogIn();
    f.manager().composeDataStreamSendChain();
    ASSERT_TRUE(f.manager().dataStreamPacketCache);
    PStreamMessageNak nak;
    nak.stream_id = 3;
    nak.seqs = {1, 2, 3};
    nak.request_time = 4242;
    deliver(nak);
    // Nothing is cached yet, so no answer goes out and no error either.
    EXPECT_TRUE(sent.empty());
    data_stream_packet_t message;
    message.streamId = 3;
    message.seq = 2;
    message.ts = 99;
    message.payload = {8};
    f.manager().dataStreamPacketCache->onDataStreamPacket(message);
    // The same request again, now with one of its three numbers in the cache: only sequence 2 is
    // answered.
    deliver(nak);
    const auto answers = sentOf<PStreamMessageRexferred>();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].seq, 2u);
    // The answer returns the time of the request, so the asker can tell which request it belongs
    // to.
    EXPECT_EQ(answers[0].tag, 4242u);
    EXPECT_EQ(answers[0].payload, std::vector<uint8_t>{8});
}

TEST_F(ZebHandlersTest, TestCommandsGoThroughTheRegistry) {
    begin();
    // The join is what tells the client its relay; without it no source could be told from
    // another.
    ASSERT_EQ(client->join(relay, "ticket", 1), 0);
    PTestCommand command;
    command.command = R"({"rtc.video.bitrate_limit":300})";
    deliver(command, &stranger);
    EXPECT_EQ(f.call->parameters->videoBitrateLimit.value(), -1);
    deliver(command);
    EXPECT_EQ(f.call->parameters->videoBitrateLimit.value(), 300);
}

// Every packet the client reads, cut at every length (its length word
// matching), is dropped before it has any effect: no login, no receive
// time, no send, nothing delivered.
TEST_F(ZebHandlersTest, EveryTruncatedPacketIsDroppedBeforeAnyEffect) {
    std::vector<std::unique_ptr<commons::packet>> packets;
    // Takes ownership of the raw pointer. The variables below stay valid for filling in fields, as
    // only the pointer is held in the vector.
    auto add = [&](commons::packet* p) { packets.emplace_back(p); };
    add(new PLoginZebRes_v2);
    auto* pp = new PPong1_v3;
    // Lists and payloads get one element, here and below, so that the cuts also fall inside the
    // variable part of a packet and not only in its fixed fields.
    pp->delays = {{100, 20}};
    add(pp);
    add(new PAudioData_v2(audioFrom(100, 1)));
    auto* v3 = new PVideoData3;
    v3->payload = {1};
    add(v3);
    auto* v105 = new PVideoRexferRes_v3;
    v105->payload = {1};
    add(v105);
    auto* v63 = new PVideoData;
    v63->payload = {1};
    add(v63);
    for (commons::packet* p : {static_cast<VideoFramePacket*>(new PVideoDataHigh),
                               static_cast<VideoFramePacket*>(new PVideoDataLow),
                               static_cast<VideoFramePacket*>(new PVideoDataMedium)}) {
        static_cast<VideoFramePacket*>(p)->payload = {1};
        add(p);
    }
    auto* sm = new PStreamMessage;
    sm->payload = {1};
    add(sm);
    auto* smr = new PStreamMessageRexferred;
    smr->payload = {1};
    add(smr);
    add(new PStreamMessageSync);
    auto* nak = new PStreamMessageNak;
    nak->seqs = {1};
    add(nak);
    auto* ares = new PAudioRexferRes_v2;
    ares->payload = {1};
    add(ares);
    auto* areq = new PAudioRexferReq_v2;
    areq->seqs = {1};
    add(areq);
    auto* vreq = new PVideoRexferReq_v3;
    vreq->seqs = {1};
    add(vreq);
    add(new PVideoSwitchStreamReq);
    auto* b = new PBroadcastPacket;
    b->uid = 100;
    b->payload = {1};
    add(b);
    auto* b3 = new PBroadcastPacket3;
    b3->uid = 100;
    b3->payload = {1};
    add(b3);
    add(new PVideoBitrateRes);
    add(new PStreamSubscriptionRes);
    auto* tc = new PTestCommand;
    tc->command = "{}";
    add(tc);

    std::vector<std::string> wholes;
    for (auto& p : packets) wholes.push_back(packed(*p));
    {
        // The speaker and presenter reports are records with codecs of their own.
        PSpeakerReport speaker;
        commons::packer w;
        marshall_speaker_report(w, speaker);
        // These two are no commons::packet, so packed() cannot take them and the datagram is
        // finished by hand.
        w.pack();
        wholes.push_back(w.str());
        PPresenterReport presenter;
        presenter.records.resize(1);
        commons::packer w2;
        marshall_presenter_report(w2, presenter);
        w2.pack();
        wholes.push_back(w2.str());
    }

    begin();
    // Opens audio and both video streams before the join. With a stream bit missing, a cut packet
    // could be ignored for that reason, and the test would not reach the check it is meant for.
    client->streamFlags = 7;
    ASSERT_EQ(client->join(relay, "ticket", 1), 0);
    f.manager().callStat = std::make_unique<CallStat>(*f.call);
    f.manager().composeDataStreamSendChain();
    // Removes the login that join() sent, so that any later entry comes from a delivered packet.
    // The clock does not move in this test, so no repeated login gets in between.
    sent.clear();
    for (const std::string& whole : wholes) {
        const int uri = uint8_t(whole[4]) | uint8_t(whole[5]) << 8;
        const int audioSeen = engine().audioSeen;
        const int videoSeen = engine().videoSeen;
        // Starts at six bytes, the full header, so the uri stays readable and each cut reaches the
        // handler of its own packet type.
        for (size_t n = 6; n < whole.size(); ++n) {
            std::string cut = whole.substr(0, n);
            // Low byte first: a cut at 300 (0x012C) writes 0x2C and then 0x01.
            cut[0] = char(n & 0xFF);
            cut[1] = char(n >> 8);
            // A marker: a dropped datagram leaves the 0, an accepted one writes the clock's time.
            client->lastReceiveTime = 0;
            deliverBytes(cut);
            ASSERT_FALSE(client->joined) << "uri " << uri << " cut at " << n;
            ASSERT_EQ(client->lastReceiveTime, 0u) << "uri " << uri << " cut at " << n;
            ASSERT_TRUE(sent.empty()) << "uri " << uri << " cut at " << n;
            ASSERT_EQ(engine().audioSeen, audioSeen) << "uri " << uri << " cut at " << n;
            ASSERT_EQ(engine().videoSeen, videoSeen) << "uri " << uri << " cut at " << n;
            ASSERT_EQ(f.manager().callStat->broadcastRxBytes, 0u) << "uri " << uri << " cut at " << n;
        }
        // Whole, each is taken (and logs the client in).
        deliverBytes(whole);
        EXPECT_EQ(client->lastReceiveTime, commons::tick_ms()) << "uri " << uri;
        EXPECT_TRUE(client->joined) << "uri " << uri;
        // Returns the client to the logged-out state without a new join, so that the next packet
        // can again show that only its whole form logs in. The counts and sends that the whole
        // packet caused are cleared for the same reason.
        client->quit(106);
        client->keepAliveTimer.reset();
        f.manager().callStat->broadcastRxBytes = 0;
        sent.clear();
    }
    // 22 packets and the two reports. A packet type added above has to raise this number.
    EXPECT_EQ(wholes.size(), 24u);
}

}  // namespace
