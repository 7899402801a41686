// The reports to the media servers, sent through two logged-in sessions of a
// CallFixture call (manual clock) to two silent relay sockets on 127.0.0.61
// and 127.0.0.62, which read what arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge_packets.h"
#include "call_fixture.h"
#include "log_capture.h"
#include "zeb_client.h"
#include "zeb_packets.h"
#include "zeb_reports.h"

using namespace orvex::rtc;
using namespace orvex::rtc::protocol;
namespace commons = orvex::commons;
namespace ip = orvex::commons::ip;

namespace {

// The fixture begins its call with these two ids, and the tests look for the same values in the
// packets they read back.
constexpr uint32_t kUid = 1;
constexpr uint32_t kCid = 77;
// Spent in full only when a datagram fails to arrive, since poll returns as soon as one is there.
// Checks that expect silence pass a short wait of their own instead.
constexpr int kReceiveWaitMs = 10000;  // room for a loaded machine

// A UDP socket on a free port of `host` that reads what the client sends.
class SilentRelay {
public:
    // The zeroed sockaddr leaves the port at 0, so bind takes a free one. Only getsockname tells
    // which, and address must hold that real port because the sessions log in to it.
    explicit SilentRelay(const char* host) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, host, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t n = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        address = ip::from_system(reinterpret_cast<sockaddr*>(&a), n);
    }
    ~SilentRelay() { ::close(fd_); }

    // The next datagram of `uri` (service 1), skipping others; empty when none came.
    std::string next(uint16_t uri, int waitMs = kReceiveWaitMs) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // The wait starts afresh after a skipped datagram, so waitMs bounds the silence before
            // the next arrival and not the whole call.
            if (::poll(&p, 1, waitMs) != 1) return {};
            char buffer[2048];
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            // The uri sits in bytes 4 and 5, low byte first. Anything shorter than 6 bytes is
            // skipped before those bytes are read.
            if (n >= 6 && uint16_t(uint8_t(buffer[4]) | uint8_t(buffer[5]) << 8) == uri) return std::string(buffer, size_t(n));
        }
    }
    // Empties the socket's queue.
    void drain() {
        // With a wait of 0, next() discards what is queued and returns empty once the socket has
        // nothing left. A datagram that did carry 0xFFFF would just take the loop round again.
        while (!next(0xFFFF, 0).empty()) {
        }
    }

    ip::sockaddr_t address;

private:
    int fd_ = -1;
};

// Parsing starts at offset 2 by default, the same position addJoined gives its reader. A truncated
// packet fails the expectation, but the partly filled value is still returned.
template <class P>
P read(const std::string& bytes, size_t from = 2) {
    P p;
    commons::unpacker u(bytes.data(), bytes.size());
    u.set_position(uint16_t(from));
    p.unmarshall(u);
    EXPECT_FALSE(u.failed());
    return p;
}

std::string payloadOf(const PUserReport& outer) { return std::string(outer.payload.begin(), outer.payload.end()); }

// The packet inside a PUserReport datagram.
template <class P>
P unwrap(const std::string& datagram) {
    const PUserReport outer = read<PUserReport>(datagram);
    EXPECT_EQ(outer.cid, kCid);
    EXPECT_EQ(outer.uid, kUid);
    // The payload is a complete packet with its own header, so it is parsed from the same offset
    // as the outer one.
    return read<P>(payloadOf(outer));
}

std::string packed(commons::packet& p) {
    commons::packer w;
    p.pack(w);
    return w.str();
}

// The eleven values that the listener test compares as one vector all differ, so two swapped
// fields cannot cancel out.
simple_receive_stat_data someStat() {
    simple_receive_stat_data s;
    s.firstSequence = 300;
    s.expected = 50;
    s.durationMs = 1000;
    s.startTimeMs = 123456;
    s.bitRateKbps = 64;
    s.earliestArrivalMs = 3;
    s.maxDelay = 90;
    s.delay95 = 80;
    s.delay90 = 70;
    s.delay80 = 60;
    s.late400 = 4;
    s.late800 = 2;
    s.lost = 1;
    s.networkDelay = 45;
    s.packetRate = 50;
    return s;
}

// The log filter is global to the process, so it is saved before a test changes it and put back
// afterwards. The sessions are made on the fixture's call and are destroyed first, while the call
// and both relays still exist.
class ZebReportsTest : public ::testing::Test {
protected:
    ZebReportsTest() {
        savedFilter_ = commons::log_filter();
        f.begin(kCallInCall, kUid, kCid, false);
    }
    ~ZebReportsTest() override {
        channels.clear();
        commons::set_log_filter(savedFilter_);
    }

    // A session logged in to `relay` by the relay's reply, its queue emptied.
    void addJoined(SilentRelay& relay) {
        // The list's current size becomes the channel id: the first session gets 0, the second 1.
        auto client = std::make_unique<ZebClient>(f.call.get(), int(channels.size()));
        ASSERT_EQ(client->join(relay.address, "ticket", 3), 0);
        PLoginZebRes_v2 reply;
        const std::string bytes = packed(reply);
        commons::unpacker reader(bytes.data(), bytes.size());
        reader.set_position(2);
        // The relay sockets answer nothing, so the login reply is built here and handed straight
        // to the session. It has to name relay.address as its sender, the server the session is
        // joining.
        client->onDatagram(relay.address, reader, reply.service, reply.uri);
        ASSERT_TRUE(client->joined);
        // Whatever the login sent is thrown away, so that a test reads only what its reports
        // produce.
        relay.drain();
        channels.push_back(std::move(client));
    }

    CallFixture f;
    SilentRelay relayA{"127.0.0.61"};
    SilentRelay relayB{"127.0.0.62"};
    // The order of joining is the order of the servers in a report: relayA first, then relayB.
    zeb_reports::Channels channels;

private:
    int savedFilter_ = 0;
};

TEST_F(ZebReportsTest, NoChannelNoLineAndNoPacket) {
    // With these bits set, the 0x200 report lines would be captured if written, so an empty log is
    // not the filter's doing.
    commons::set_log_filter(0xFFF);
    LogCapture log;
    zeb_reports::sendListenerReport(*f.call, channels, false, 100, someStat());
    zeb_reports::sendListenerReport(*f.call, channels, true, 100, someStat());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ZebReportsTest, ListenerReportsReachEveryServerListingEveryChannel) {
    addJoined(relayA);
    addJoined(relayB);
    commons::set_log_filter(0xFFF);
    LogCapture log;
    const simple_receive_stat_data stat = someStat();
    for (bool video : {false, true}) {
        zeb_reports::sendListenerReport(*f.call, channels, video, 100, stat);
        const uint16_t uri = video ? PListenerVideoReport::kUri : PListenerAudioReport_v2::kUri;
        for (SilentRelay* relay : {&relayA, &relayB}) {
            const std::string datagram = relay->next(PUserReport::kUri);
            ASSERT_FALSE(datagram.empty()) << video;
            const std::string inner = payloadOf(read<PUserReport>(datagram));
            ASSERT_GE(inner.size(), 6u);
            EXPECT_EQ(uint16_t(uint8_t(inner[4]) | uint8_t(inner[5]) << 8), uri);
            // Both kinds share the body: 20 + 6 per server + the empty-list statistics.
            EXPECT_EQ(inner.size(), 20u + 6 * 2 + 37);
            const PListenerAudioReport_v2 report = unwrap<PListenerAudioReport_v2>(datagram);
            EXPECT_EQ(report.cid, kCid);
            EXPECT_EQ(report.uid, kUid);
            EXPECT_EQ(report.peer_uid, 100u);
            ASSERT_EQ(report.servers.size(), 2u);
            EXPECT_EQ(report.servers[0].ip, 0x3D00007Fu);
            EXPECT_EQ(report.servers[1].ip, 0x3E00007Fu);
            const link_stat_t& s = report.stat;
            EXPECT_EQ(s.stat.rangeStart, 300u);
            EXPECT_EQ(s.stat.rangeLength, 50u);
            EXPECT_EQ(s.stat.ageMs, 1000u);
            EXPECT_EQ(s.stat.timeMs, 123456u);
            // In order these are bitRateKbps, earliestArrivalMs, maxDelay, delay95, delay90,
            // delay80, late400, late800, lost, networkDelay and packetRate of someStat().
            EXPECT_EQ((std::vector<int>{s.bandwidth, s.stat0, s.j100, s.j95, s.stat3, s.stat4, s.lost0, s.lost1,
                                        s.lost2, s.delayMs, s.tail}),
                      (std::vector<int>{64, 3, 90, 80, 70, 60, 4, 2, 1, 45, 50}));
        }
    }
    EXPECT_TRUE(log.contains(0x200, "[A] peer uid:100 n.delay:45 n.j95:80 n.j100:90 n.lost:4,2,1 n.b/w:64"));
    EXPECT_TRUE(log.contains(0x200, "[V] peer uid:100 n.delay:45 n.j95:80 n.j100:90 n.lost:4,2,1 n.b/w:64"));
}

TEST_F(ZebReportsTest, ServerItemIsAddressOctetsAndBigEndianPortAndAnUnjoinedChannelSendsNothing) {
    addJoined(relayA);
    // A second channel on a server that never answered: listed, not sent to.
    channels.push_back(std::make_unique<ZebClient>(f.call.get(), 1));
    // A fixed port makes the expected bytes known: 4001 is 15 x 256 + 161, so 0F A1 with the high
    // byte first.
    channels.back()->server = ip::to_address("127.0.0.62", 4001);
    commons::set_log_filter(0x0F);  // without 0x200: no line, the reports go all the same
    LogCapture log;
    zeb_reports::sendListenerReport(*f.call, channels, false, 100, someStat());
    EXPECT_TRUE(log.lines.empty());
    const std::string datagram = relayA.next(PUserReport::kUri);
    ASSERT_FALSE(datagram.empty());
    const std::string inner = payloadOf(read<PUserReport>(datagram));
    // The item count is at 18 and the items follow at 20 and 26, 6 bytes each, so the second one
    // ends at 32.
    ASSERT_GE(inner.size(), 32u);
    // The explicit length is needed because the bytes contain a zero, which would end a plain
    // literal early.
    EXPECT_EQ(inner.substr(18, 2), std::string("\x02\x00", 2));  // two items
    EXPECT_EQ(inner.substr(26, 6), std::string("\x7F\x00\x00\x3E\x0F\xA1", 6));
    EXPECT_TRUE(relayB.next(PUserReport::kUri, 200).empty());
}

TEST_F(ZebReportsTest, VideoDownlinkStatsPerUserWithThePeerLinkFigure) {
    addJoined(relayA);
    addJoined(relayB);
    f.addPeers(2, 100);
    PVideoStats record;
    // Nothing for an empty list.
    zeb_reports::sendVideoDownlinkStats(*f.call, f.peers(), channels, record);
    EXPECT_TRUE(relayA.next(PVideoDownlinkStat::kUri, 200).empty());

    // Only the low byte reaches the packet: 0x1205 arrives as flag 0x05.
    record.localValueF = 0x1205;
    RemoteVideoStatEntry first;
    first.uid = 100;
    first.valueA = 3;
    RemoteVideoStatEntry second;
    second.uid = 101;
    second.valueA = 5;
    record.remoteEntries = {first, second};
    zeb_reports::sendVideoDownlinkStats(*f.call, f.peers(), channels, record);
    // The second send shows the folding. User 100 goes from 0 x 7 + 3 = 3 to 3 x 7 + 3 = 24, and
    // user 101 from 5 to 5 x 7 + 5 = 40.
    zeb_reports::sendVideoDownlinkStats(*f.call, f.peers(), channels, record);
    // The figure folds each sample in: x 7 + sample.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{100, 3}, {101, 5}, {100, 24}, {101, 40}};
    // Both relays must see the same figures, so a sample is folded once per send and not once per
    // channel.
    for (SilentRelay* relay : {&relayA, &relayB}) {
        for (const auto& [uid, figure] : expected) {
            const std::string datagram = relay->next(PVideoDownlinkStat::kUri);
            // These packets travel on their own, without a PUserReport around them, one per user
            // and send.
            ASSERT_EQ(datagram.size(), 31u);
            const PVideoDownlinkStat stat = read<PVideoDownlinkStat>(datagram);
            EXPECT_EQ(stat.cid, kCid);
            EXPECT_EQ(stat.uid, kUid);
            EXPECT_EQ(stat.peer_uid, uid);
            EXPECT_EQ(stat.flag, 0x05);
            EXPECT_EQ(stat.link_stat, figure);
            EXPECT_EQ(stat.reserved, 0u);
        }
    }
    // The figure is kept with the peers between sends, and the last one sent is what remains
    // there.
    EXPECT_EQ(f.peers().getPeerLinkStat(101), 40);
}

TEST_F(ZebReportsTest, AudioReportArrivesInsideUserReport) {
    addJoined(relayA);
    addJoined(relayB);
    PAudioReport_v4 report;
    report.cid = kCid;
    report.uid = kUid;
    report.peerUid = 100;
    report.rtt = 120;
    report.jitter = 30;
    // Packed before the send as the reference. The payload must match it byte for byte, header
    // included, so a field changed on the way would show.
    const std::string bytes = packed(report);
    zeb_reports::sendAudioReport(channels, report);
    for (SilentRelay* relay : {&relayA, &relayB}) {
        const std::string datagram = relay->next(PUserReport::kUri);
        ASSERT_FALSE(datagram.empty());
        EXPECT_EQ(payloadOf(read<PUserReport>(datagram)), bytes);
    }
}

}  // namespace
