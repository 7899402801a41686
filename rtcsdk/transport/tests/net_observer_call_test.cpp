// Two calls of CallFixture (one manual clock) with their network observers,
// through the lookup stand-in (127.0.0.47), the relay stand-in (127.0.0.45)
// and one impairment proxy per side (127.0.0.46 and .48); reports go to the
// report stand-in on 127.0.0.82.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>
#include <functional>
#include <string>

#include "call_fixture.h"
#include "call_manager.h"
#include "engine_test_support.h"
#include "log_capture.h"
#include "net_observer.h"
#include "report_service.h"
#include "report_standin.h"
#include "rtc_standin.h"
#include "zeb_client.h"
#include "zeb_controller.h"
#include "zeb_controller_factory.h"
#include "zeb_packets.h"

using namespace orvex::rtc;
namespace commons = orvex::commons;

namespace {

constexpr const char* kLookup = "127.0.0.47";
constexpr const char* kRelay = "127.0.0.45";
constexpr const char* kProxyA = "127.0.0.46";
constexpr const char* kProxyB = "127.0.0.48";
constexpr const char* kReport = "127.0.0.82";

class RealZebScope {
public:
    RealZebScope() { setZebControllerFactory(nullptr); }
    ~RealZebScope() {
        setZebControllerFactory([](CallContext& context) -> std::unique_ptr<ZebController> {
            return std::make_unique<RecordingZebController>(context);
        });
    }
};

// The report servers named before any context reads them.
class ReportServers {
public:
    explicit ReportServers(int port) {
        const std::string servers = std::string(kReport) + ":" + std::to_string(port);
        ::setenv(kReportServersVariable, servers.c_str(), 1);
        ::setenv(kReportHostVariable, "", 1);
    }
    ~ReportServers() {
        ::unsetenv(kReportServersVariable);
        ::unsetenv(kReportHostVariable);
    }
};

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A ping's datagram, told from the others by its size.
const unsigned kPingBytes = [] {
    protocol::PPing1_v3 ping;
    commons::packer packer;
    ping.pack(packer);
    return unsigned(packer.length());
}();

// Audio datagrams are the only ones this large.
constexpr size_t kAudioBytes = 300;

struct Side {
    explicit Side(commons::manual_clock* shared) : f(shared) {}
    void join(const std::string& lookupList) {
        f.set(lookupList);
        f.begin(kCallInCall, 0, 0, true);
        f.call->channelName = "room";
        protocol::CmdJoinChannel command;
        command.channelKey = "app";
        command.channelName = "room";
        f.call->joinStartMs = commons::tick_ms();
        f.call->joinChannelSignal(command);
    }
    ZebClient* link() {
        const auto& channels = f.manager().zebController->channels();
        return channels.size() == 1 && channels[0]->joined ? channels[0].get() : nullptr;
    }
    netob::NetObserver& observer() { return static_cast<netob::NetObserver&>(*f.manager().netObserver); }
    // Enough audio for the link's loss to be graded at each ping.
    void sendAudio(int n) {
        for (int i = 0; i < n; ++i) {
            audio_packet_t p;
            p.seq = seq++;
            // Stamped on the SDK clock as the media engine does: the
            // retransmission cache keeps this stamp, not the send time.
            p.ts = commons::tick_ms();
            p.sourceFlag = 1;
            p.payload.assign(kAudioBytes, uint8_t(p.seq));
            f.manager().sendAudioPacket(p);
        }
    }
    CallFixture f;
    uint32_t seq = 0;
};

TEST(NetObserverCall, UplinkLossReachesTheTacticsThroughThePeersReports) {
    ReportStandIn report(REPORT_SERVER, THRIFT_PY_DIR, kReport);
    ASSERT_GT(report.port(), 0);
    ReportServers servers(report.port());
    RtcStandIn relay(RELAY_SERVER, {"--address", kRelay, "--port", "0", "--open"});
    ASSERT_GT(relay.port(), 0);
    const std::string upstream = std::string(kRelay) + ":" + std::to_string(relay.port());
    // A loses a fifth of what it sends, B a twentieth: a side whose weighted
    // loss is 0 sends no reports once its link window is full.
    RtcStandIn proxyA(IMPAIR_PROXY, {"--address", kProxyA, "--upstream", upstream, "--seed", "7", "--loss-up", "0.2"});
    RtcStandIn proxyB(IMPAIR_PROXY, {"--address", kProxyB, "--upstream", upstream, "--seed", "7", "--loss-up", "0.05"});
    ASSERT_GT(proxyA.port(), 0);
    ASSERT_GT(proxyB.port(), 0);
    RtcStandIn lookup(LOOKUP_SERVER, {"--address", kLookup, "--port", "0", "--media",
                                      std::string(kProxyA) + ":" + std::to_string(proxyA.port())});
    ASSERT_GT(lookup.port(), 0);
    const std::string list = std::string("{\"rtc.ulno_list\":[\"") + kLookup +
                             "\"],\"rtc.ulno_port\":" + std::to_string(lookup.port()) + "}";

    // Each side is made just before it joins: a fixture's engine and
    // controller scopes hold for the calls begun while it is the newest.
    LogCapture log;  // keeps the calls' log lines out of the output
    Side a(nullptr);
    RealZebScope realA;
    std::unique_ptr<Side> sideB;
    auto loops = [&] {
        event_base_loop(a.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
        if (sideB) event_base_loop(sideB->f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
    };
    auto pump = [&](const std::function<bool()>& done) {
        return enginetest::pumpUntil(*a.f.context->eventEngine(), [&] {
            loops();
            return done();
        });
    };
    // 100 ms steps with 5 audio packets from each joined side (enough for
    // a link's loss to be graded at each ping). Once B is there, a step ends
    // when each of A's packets reached B or was lost at A's proxy, so B's
    // receive figures never count a packet late for the clock having moved
    // on. A step that sent a ping ends when its answer came or its proxy
    // dropped it (a lost ping goes again at later steps): the clock must not
    // move while an answer is on its way, however slow the machine, or the
    // answer is measured against a later time and graded in a later window.
    // A's audio counted as its originals (uri 25): its resends (uri 27, the
    // same size) are lost and forwarded too, and counted with them a step
    // could end while an original was still on its way.
    size_t sentA = 0, lostA = 0, proxyRead = 0;
    size_t relayRead = 0, originalsAtRelay = 0, audioToB = 0;  // audioToB: A's originals and resends sent to B
    size_t pingDropsReadA = 0, pingDropsReadB = 0;
    int pingDroppedAtA = -1, pingDroppedAtB = -1;
    auto countLost = [&] {
        proxyA.collect();
        for (; proxyRead < proxyA.records.size(); ++proxyRead) {
            const Json::Value& r = proxyA.records[proxyRead];
            lostA += r["event"] == "drop" && r["direction"] == "up" && r["uri"] == 25;
        }
    };
    // Every audio packet B's link hands its call, whatever its filters keep.
    struct AudioCount : AudioPacketFilter {
        size_t seen = 0;
        int onAudioPacket(audio_packet_t&) override { return ++seen, 0; }
    } audioCountB;
    auto audioAtB = [&] { return audioCountB.seen; };
    auto countRelayed = [&] {
        relay.collect();
        for (; relayRead < relay.records.size(); ++relayRead) {
            const Json::Value& r = relay.records[relayRead];
            if (r["uid"].asUInt() != a.f.call->uid) continue;
            originalsAtRelay += r["event"] == "datagram" && r["uri"] == 25;
            audioToB += sideB && r["event"] == "sent" && (r["uri"] == 25 || r["uri"] == 27) &&
                        r["to_uid"].asUInt() == sideB->f.call->uid;
        }
    };
    auto step = [&](std::vector<Side*> sides) {
        for (Side* side : sides) side->sendAudio(5);
        sentA += 5;
        a.f.clock.advance(100);
        loops();
        for (RtcStandIn* standIn : {&relay, &proxyB, static_cast<RtcStandIn*>(&report)}) standIn->collect();
        if (sideB) {
            ASSERT_TRUE(pump([&] {
                countLost();
                countRelayed();
                return originalsAtRelay + lostA >= sentA && audioAtB() >= audioToB;
            })) << "A sent " << sentA << " originals: " << originalsAtRelay << " at the relay, " << lostA
                << " lost; B took " << audioAtB() << " of the " << audioToB << " sent to it";
        }
        for (Side* side : sides) {
            ZebClient* l = side->link();
            ASSERT_NE(l, nullptr);
            RtcStandIn& proxy = side == &a ? proxyA : proxyB;
            size_t& read = side == &a ? pingDropsReadA : pingDropsReadB;
            // The ping last seen dropped stays outstanding until the next one goes.
            int& droppedAt = side == &a ? pingDroppedAtA : pingDroppedAtB;
            if (l->pingOutstanding && int(l->pingSeq) == droppedAt) continue;
            bool dropped = false;
            ASSERT_TRUE(pump([&] {
                relay.collect();
                if (!l->pingOutstanding) return true;
                proxy.collect();
                for (; read < proxy.records.size(); ++read) {
                    const Json::Value& r = proxy.records[read];
                    dropped = dropped || (r["event"] == "drop" && r["direction"] == "up" &&
                                          r["size"].asUInt() == kPingBytes);
                }
                return dropped;
            }));
            if (dropped) droppedAt = int(l->pingSeq);
        }
    };
    auto windowSize = [](Side& side) {
        const auto& links = side.observer().links;
        return links.size() == 1 ? links.begin()->second->size() : size_t(0);
    };

    // A alone until its link window is full: no peer reports yet.
    a.join(list);
    ASSERT_TRUE(pump([&] { return a.link() != nullptr; }));
    for (int n = 0; n < 600 && windowSize(a) < netob::MediaLinkQos::kWindow; ++n) ASSERT_NO_FATAL_FAILURE(step({&a}));
    ASSERT_EQ(windowSize(a), netob::MediaLinkQos::kWindow);

    // Every audio packet A sent so far reached the relay or was lost.
    ASSERT_TRUE(pump([&] {
        countLost();
        countRelayed();
        return originalsAtRelay + lostA == sentA;
    }));

    // B through its own proxy. Its first ping leaves with the login's answer
    // and is answered before its observer's first period ends, so B never
    // reports the 101 of a link without data (which the peer would take as
    // 99 and hold as the floor of its choice).
    ASSERT_TRUE(lookup.control(std::string("media room ") + kProxyB + ":" + std::to_string(proxyB.port()), nullptr));
    sideB = std::make_unique<Side>(&a.f.clock);
    Side& b = *sideB;
    RealZebScope realB;
    b.join(list);
    auto& chainB = b.f.manager().audioReceiveChain;
    chainB.insert(chainB.begin(), {&audioCountB, 0});
    ASSERT_TRUE(pump([&] { return b.link() != nullptr && windowSize(b) == 1; }));

    // B reports once its own window is full (a weighted loss of 0 would send
    // no copies); A then chooses the row for its uplink loss.
    const MinDelayRecord& engineA = a.f.engine.minDelays;
    auto chosen = [&] {
        return !engineA.audioSettings.empty() && engineA.audioSettings.back().codec == "TIRU" &&
               engineA.audioSettings.back().frames == 6 && engineA.audioSettings.back().interleave == 3;
    };
    for (int n = 0; n < 800 && !chosen(); ++n) ASSERT_NO_FATAL_FAILURE(step({&a, &b}));
    ASSERT_TRUE(chosen()) << "A's weighted uplink loss " << a.observer().weightedTxLoss() << ", rule \""
                          << a.observer().currentRule.ext << "\", last audio setting "
                          << (engineA.audioSettings.empty()
                                  ? std::string("none")
                                  : engineA.audioSettings.back().codec + " " +
                                        std::to_string(engineA.audioSettings.back().frames) + "/" +
                                        std::to_string(engineA.audioSettings.back().interleave))
                          << "; sent " << sentA << ", lost at A's proxy " << lostA;
    // A's link window carries the proxy's loss; the row for it was chosen.
    netob::NetObserver& ob = a.observer();
    const uint32_t loss = ob.weightedTxLoss();
    EXPECT_GT(loss, 15u);
    EXPECT_LE(loss, 30u);
    EXPECT_EQ(ob.currentRule.ext, "audioMode");
    EXPECT_EQ(engineA.audioSettings.back().minJitter, 100);
    // Both observers heard the other's reports.
    EXPECT_EQ(b.observer().peerAudio.count(a.f.call->uid), 1u);
    EXPECT_EQ(ob.peerAudio.count(b.f.call->uid), 1u);
    EXPECT_GT(b.observer().peerAudio[a.f.call->uid].dQos, 0u);

    // The choice's text reached the report stand-in. The steps collect its
    // records as they go, so the datagram may already be among them.
    const std::string text = hex(" framecount/interleave:6/3 codec:TIRU");
    auto carriesChoice = [&](const Json::Value& r) {
        return r["event"] == "datagram" && r["item"]["uri"] == 1021 &&
               r["item"]["zebdkNetOb2"]["payload"].asString().find(text) != std::string::npos;
    };
    report.collect();
    bool reported = std::any_of(report.records.begin(), report.records.end(), carriesChoice);
    Json::Value found;
    EXPECT_TRUE(reported || report.waitFor(carriesChoice, found, a.f.context->eventEngine()));
}

}  // namespace

namespace {

// A link whose losses reach the poor mark makes the observer open a second
// link: the relay sees the same user log in again, from a socket of its own
// and on its other address.
TEST(NetObserverCall, APoorLinkLogsInAgainAtTheRelay) {
    // Two addresses of one relay: a second link never takes the server
    // the first one is on.
    constexpr const char* kDualRelay1 = "127.0.0.49";
    constexpr const char* kDualRelay2 = "127.0.0.59";
    constexpr const char* kDualLookup = "127.0.0.50";
    RtcStandIn relay(RELAY_SERVER, {"--address", kDualRelay1, "--address", kDualRelay2, "--port", "0", "--open"});
    ASSERT_GT(relay.port(), 0);
    const std::string port = std::to_string(relay.port());
    RtcStandIn lookup(LOOKUP_SERVER, {"--address", kDualLookup, "--port", "0", "--media",
                                      std::string(kDualRelay1) + ":" + port, "--media",
                                      std::string(kDualRelay2) + ":" + port});
    ASSERT_GT(lookup.port(), 0);
    const std::string list = std::string("{\"rtc.ulno_list\":[\"") + kDualLookup +
                             "\"],\"rtc.ulno_port\":" + std::to_string(lookup.port()) + "}";
    LogCapture log;
    Side a(nullptr);
    RealZebScope real;
    a.join(list);
    ASSERT_TRUE(enginetest::pumpUntil(*a.f.context->eventEngine(), [&] { return a.link() != nullptr; }));
    const int link = a.link()->channelId;

    // The clock stands still, so no ping adds samples of its own.
    for (int loss : {0, 40, 40, 40, 40}) a.f.call->zebQosSignal(link, signal::ZebQosData{10, 0, loss});
    ASSERT_TRUE(a.observer().dualLinkOpen);

    std::vector<Json::Value> logins;
    Json::Value found;
    while (logins.size() < 2 && relay.waitFor([](const Json::Value& r) { return r["event"] == "login"; }, found,
                                              a.f.context->eventEngine())) {
        logins.push_back(found);
    }
    ASSERT_EQ(logins.size(), 2u);
    for (const Json::Value& login : logins) {
        EXPECT_EQ(login["uid"].asUInt(), a.f.call->uid);
        EXPECT_EQ(login["cid"].asUInt(), a.f.call->cid);
        EXPECT_EQ(login["res"].asInt(), 0);
    }
    EXPECT_NE(logins[0]["from"], logins[1]["from"]);
    EXPECT_NE(logins[0]["relay"], logins[1]["relay"]);
    EXPECT_EQ(a.f.manager().zebController->channels().size(), 2u);
}

}  // namespace
