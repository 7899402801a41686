// The media-server channel controller on calls of CallFixture (manual
// clock) against the relay stand-in (testing/rtc/relay_server.py) serving
// 127.0.0.61 and 127.0.0.62 from one process, and the lookup stand-in
// (testing/rtc/lookup_server.py) on 127.0.0.31 naming both; the call
// statistics of two such calls on their own addresses (127.0.0.34 for the
// lookup, 127.0.0.67 and .68 for the relays).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "call_fixture.h"
#include "call_parameters.h"
#include "data_streams.h"
#include "log_capture.h"
#include "network_monitor.h"
#include "rtc_standin.h"
#include "udp_socket.h"
#include "ulno_client.h"
#include "zeb_client.h"
#include "zeb_controller.h"
#include "zeb_controller_factory.h"

using namespace orvex::rtc;
namespace commons = orvex::commons;
namespace ip = orvex::commons::ip;

namespace {

constexpr const char* kLookup = "127.0.0.31";
constexpr const char* kRelay1 = "127.0.0.61";
constexpr const char* kRelay2 = "127.0.0.62";

// The calls made while it lives get the real controller; the recording one
// of the fixtures comes back after.
class RealZebScope {
public:
    RealZebScope() { setZebControllerFactory(nullptr); }
    ~RealZebScope() {
        setZebControllerFactory([](CallContext& context) -> std::unique_ptr<ZebController> {
            return std::make_unique<RecordingZebController>(context);
        });
    }
};

int failingBind(int, const sockaddr*, socklen_t) {
    errno = EADDRINUSE;
    return -1;
}

// What a call's signals said.
class Counter : public sigslot::has_slots<> {
public:
    void onRelookup() { ++relookups; }
    void onJoined(int channel) { joined.push_back(channel); }
    void onPeerOnline(uint32_t uid, int) { online.push_back(uid); }
    int relookups = 0;
    std::vector<int> joined;
    std::vector<uint32_t> online;
};

// The lookup's and the two relays' addresses of one set of stand-ins.
struct StandInAddresses {
    const char* lookup;
    const char* relay1;
    const char* relay2;
};
constexpr StandInAddresses kControllerAddresses{kLookup, kRelay1, kRelay2};

// Two relays of one stand-in, and optionally the lookup naming them.
class StandIns {
public:
    explicit StandIns(bool withLookup = false, StandInAddresses at = kControllerAddresses)
        : at_(at), relay(RELAY_SERVER, {"--address", at.relay1, "--address", at.relay2, "--port", "0", "--open"}) {
        const std::string port = std::to_string(relay.port());
        if (withLookup) {
            lookup = std::make_unique<RtcStandIn>(
                LOOKUP_SERVER, std::vector<std::string>{"--address", at.lookup, "--port", "0", "--media",
                                                        std::string(at.relay1) + ":" + port, "--media",
                                                        std::string(at.relay2) + ":" + port});
        }
    }
    ip::sockaddr_t address(int n) const {
        return ip::to_address(n == 1 ? at_.relay1 : at_.relay2, uint16_t(relay.port()));
    }
    // "rtc.ulno_list" for the lookup stand-in.
    std::string lookupList() const {
        return std::string("{\"rtc.ulno_list\":[\"") + at_.lookup + "\"],\"rtc.ulno_port\":" +
               std::to_string(lookup->port()) + "}";
    }
    bool control(const std::string& line) { return relay.control(line, nullptr); }
    // Waits until datagrams of `uri` arrived at both relays, in any order.
    bool datagramsAtBoth(int uri) {
        std::set<std::string> at;
        Json::Value record;
        return relay.waitFor(
            [&](const Json::Value& r) {
                if (r["event"] == "datagram" && r["uri"] == uri) at.insert(r["relay"][0].asString());
                return at.size() == 2;
            },
            record, nullptr);
    }

private:
    StandInAddresses at_;

public:
    RtcStandIn relay;
    std::unique_ptr<RtcStandIn> lookup;
};

class ZebControllerTest : public ::testing::Test {
protected:
    ZebControllerTest() {
        saved_ = commons::udp_calls();
        // Lookups of these tests go nowhere.
        f.set(std::string("{\"rtc.ulno_list\":[\"") + kLookup + "\"],\"rtc.ulno_port\":9}");
        f.begin(kCallInCall, kUid, kCid, false);
        f.call->lookupRequestSignal.connect(&heard, &Counter::onRelookup);
        f.call->channelJoinedSignal.connect(&heard, &Counter::onJoined);
    }
    ~ZebControllerTest() override { commons::udp_calls() = saved_; }

    ZebController& zeb() { return *f.manager().zebController; }
    ZebClient* channel(int id) { return zeb().channel(id); }
    // A lookup result naming the relays (any ticket: the logins carry the call's ids).
    void list(const std::vector<int>& relays) {
        signal::UlnoEventData event;
        event.cid = kCid;
        event.uid = kUid;
        for (int n : relays) event.servers.push_back({0, n == 1 ? kRelay1 : kRelay2, uint16_t(s.relay.port()), "t"});
        zeb().onLookupResult(event);
    }
    bool pumpUntil(const std::function<bool()>& done) { return enginetest::pumpUntil(*f.context->eventEngine(), done); }
    bool joined(int id) {
        return pumpUntil([&] { return channel(id) && channel(id)->joined; });
    }
    // Moves the clock in 100 ms steps until `done`, at most `limitMs`.
    bool advanceUntil(const std::function<bool()>& done, uint64_t limitMs = 20000) {
        for (uint64_t t = 0; t < limitMs && !done(); t += 100) f.advance(100);
        return done();
    }
    int count(int level, const std::string& prefix) const {
        int n = 0;
        for (const auto& [l, text] : log.lines) n += l == level && text.rfind(prefix, 0) == 0;
        return n;
    }

    static constexpr uint32_t kUid = 1;
    static constexpr uint32_t kCid = 77;
    LogCapture log;
    StandIns s{false};
    CallFixture f;
    RealZebScope real;  // after the fixture, whose scope it overrides
    Counter heard;
    commons::udp_system_calls saved_;
};

TEST_F(ZebControllerTest, ChannelCountsAndIds) {
    EXPECT_TRUE(zeb().channels().empty());
    list({1, 2});
    ASSERT_EQ(zeb().channels().size(), 1u);
    ASSERT_TRUE(joined(0));
    EXPECT_EQ(channel(0)->server, s.address(1));
    EXPECT_EQ(heard.joined, std::vector<int>{0});

    // A second channel takes the candidate channel 0 does not use.
    EXPECT_EQ(f.manager().setZebChannelCount(2), 0);
    ASSERT_EQ(zeb().channels().size(), 2u);
    EXPECT_EQ(channel(1)->server, s.address(2));
    ASSERT_TRUE(joined(1));
    EXPECT_EQ(zeb().loggedInChannelCount(), 2);

    // Negative counts are refused and change nothing, also through the call manager.
    EXPECT_EQ(f.manager().setZebChannelCount(-1), -2);
    EXPECT_EQ(zeb().channels().size(), 2u);
    EXPECT_EQ(zeb().wantedChannels(), 2);
    EXPECT_EQ(f.manager().shutdownZebChannel(5), -2);
    EXPECT_TRUE(log.contains(2, "[zeb] cannot find zeb 5 to shut down"));

    // Channel 0 goes: channel 1 stays, one channel wanted, and the next channel is 0 again.
    EXPECT_EQ(f.manager().shutdownZebChannel(0), 0);
    ASSERT_EQ(zeb().channels().size(), 1u);
    EXPECT_EQ(zeb().channels()[0]->channelId, 1);
    EXPECT_EQ(zeb().wantedChannels(), 1);
    EXPECT_TRUE(zeb().hasJoinedChannel());
    // Its server stays in use, so the new channel finds no candidate and asks again.
    EXPECT_EQ(f.manager().setZebChannelCount(2), 0);
    ASSERT_EQ(zeb().channels().size(), 2u);
    EXPECT_EQ(zeb().channels()[1]->channelId, 0);
    EXPECT_EQ(heard.relookups, 1);

    // Back to one: the joining channel goes, the joined one stays.
    EXPECT_EQ(f.manager().setZebChannelCount(1), 0);
    ASSERT_EQ(zeb().channels().size(), 1u);
    EXPECT_EQ(zeb().channels()[0]->channelId, 1);
}

TEST_F(ZebControllerTest, LookupResultsWithErrorsOrNoServersAreIgnoredAndIdsAreTakenOnlyWhileZero) {
    ASSERT_TRUE(s.control(std::string("down ") + kRelay1));
    f.call->cid = 0;
    f.call->uid = 0;
    signal::UlnoEventData refused;
    refused.code = 101;
    refused.cid = 5;
    refused.uid = 6;
    refused.servers.push_back({0, kRelay1, uint16_t(s.relay.port()), "t"});
    signal::UlnoEventData empty;
    empty.cid = 5;
    empty.uid = 6;
    for (const signal::UlnoEventData* event : {&refused, &empty}) {
        zeb().onLookupResult(*event);
        EXPECT_TRUE(zeb().channels().empty());
        EXPECT_EQ(f.call->cid, 0u);
        EXPECT_EQ(f.call->uid, 0u);
    }
    // A list reply's all-bits ids are stored like any others while the call's are 0.
    signal::UlnoEventData listed;
    listed.cid = 0xFFFFFFFF;
    listed.uid = 0xFFFFFFFF;
    listed.servers.push_back({0, kRelay1, uint16_t(s.relay.port()), ""});
    zeb().onLookupResult(listed);
    EXPECT_EQ(f.call->cid, 0xFFFFFFFFu);
    EXPECT_EQ(f.call->uid, 0xFFFFFFFFu);
    ASSERT_EQ(zeb().channels().size(), 1u);
    listed.cid = 9;
    listed.uid = 9;
    zeb().onLookupResult(listed);
    EXPECT_EQ(f.call->cid, 0xFFFFFFFFu);
    EXPECT_EQ(f.call->uid, 0xFFFFFFFFu);
}

TEST_F(ZebControllerTest, OfTwoJoinedChannelsTheLaterOneGoes) {
    list({1, 2});
    EXPECT_EQ(f.manager().setZebChannelCount(2), 0);
    ASSERT_TRUE(joined(0));
    ASSERT_TRUE(joined(1));
    EXPECT_EQ(f.manager().setZebChannelCount(1), 0);
    ASSERT_EQ(zeb().channels().size(), 1u);
    EXPECT_EQ(zeb().channels()[0]->channelId, 0);
    EXPECT_TRUE(log.contains(1, "[zeb] shut down zeb 1"));
}

TEST_F(ZebControllerTest, ASilentServerGetsThreeLoginsThenTheNextCandidate) {
    ASSERT_TRUE(s.control(std::string("down ") + kRelay1));
    list({1, 2});
    ZebClient* c = channel(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->loginAttemptsLeft, 2);
    // A lookup result during the join leaves the channel on its server.
    list({2});
    EXPECT_EQ(c->server, s.address(1));
    EXPECT_EQ(c->loginAttemptsLeft, 2);

    // Each attempt gets 2 to 3 s of the clock.
    std::vector<uint64_t> attempts{commons::tick_ms()};
    const std::string failed = "[zeb] failed to join zeb " + ip::to_string(s.address(1));
    ASSERT_TRUE(advanceUntil([&] {
        if (c->loginAttemptsLeft == int(3 - attempts.size()) - 1) attempts.push_back(commons::tick_ms());
        return log.contains(1, failed);
    }));
    ASSERT_EQ(attempts.size(), 3u);
    for (size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], 2000u);
        EXPECT_LE(attempts[i] - attempts[i - 1], 3000u);
    }
    EXPECT_EQ(count(4, "[ch0] join zeb timeout: " + ip::to_string(s.address(1))), 3);
    ASSERT_EQ(zeb().servers().disabled().size(), 1u);
    EXPECT_EQ(zeb().servers().disabled()[0].address, s.address(1));
    EXPECT_EQ(c->server, s.address(2));
    ASSERT_TRUE(joined(0));
    EXPECT_EQ(heard.relookups, 0);
    // Every channel joined: the join timer stops at its next tick.
    f.advance(1000);
    EXPECT_FALSE(zeb().joinTimerRunning());
}

TEST_F(ZebControllerTest, WithNoCandidateLeftEachFailingChannelAsksForOneLookup) {
    ASSERT_TRUE(s.control(std::string("down ") + kRelay1));
    ASSERT_TRUE(s.control(std::string("down ") + kRelay2));
    list({1, 2});
    EXPECT_EQ(f.manager().setZebChannelCount(2), 0);
    ASSERT_EQ(zeb().channels().size(), 2u);
    ASSERT_TRUE(advanceUntil([&] { return zeb().servers().disabled().size() == 2; }));
    EXPECT_EQ(heard.relookups, 2);
    EXPECT_EQ(count(1, "[zeb] failed to join zeb "), 2);
}

TEST_F(ZebControllerTest, OtherEventCodesAndStrangersChangeNothing) {
    ASSERT_TRUE(s.control(std::string("down ") + kRelay1));
    list({1});
    ZebClient* c = channel(0);
    ASSERT_NE(c, nullptr);
    ZebClient stranger(f.call.get(), 9);
    struct Case {
        ZebClient* client;
        int code;
    } cases[] = {{c, 1}, {c, 11}, {c, 105}, {c, 108}, {c, -1}, {&stranger, 106}, {&stranger, 107}};
    for (const Case& k : cases) {
        signal::ZebEventData event;
        event.client = k.client;
        event.code = k.code;
        zeb().onChannelEvent(event);
        EXPECT_EQ(c->loginAttemptsLeft, 2) << k.code;
        EXPECT_EQ(stranger.loginAttemptsLeft, 0) << k.code;
    }
    EXPECT_EQ(zeb().channels().size(), 1u);
    // A refusal logs the server's reason and tries again at once.
    signal::ZebEventData refused;
    refused.client = c;
    refused.code = 107;
    refused.detail = 2;
    zeb().onChannelEvent(refused);
    EXPECT_TRUE(log.contains(4, "[ch0] join zeb failed, err 2 - " + ip::to_string(s.address(1))));
    EXPECT_EQ(c->loginAttemptsLeft, 1);
}

TEST_F(ZebControllerTest, NetworkChanges) {
    list({1, 2});
    ASSERT_TRUE(joined(0));
    // The ping that follows the login answered: nothing more is on its way.
    ASSERT_TRUE(pumpUntil([&] { return !channel(0)->pingOutstanding; }));
    // Between two mobile networks (types 3 to 5) a channel that just received stays.
    for (const auto& [from, to] : {std::pair{3, 4}, std::pair{4, 5}, std::pair{5, 3}}) {
        zeb().onNetworkChanged(false, from, to);
        EXPECT_EQ(zeb().channels().size(), 1u) << from << " to " << to;
    }
    // One that received nothing for over 100 ms goes, with the candidates.
    f.advance(200);
    zeb().onNetworkChanged(false, 4, 5);
    EXPECT_TRUE(zeb().channels().empty());
    EXPECT_TRUE(zeb().servers().candidates().empty());
    EXPECT_TRUE(zeb().servers().inUse().empty());

    // A channel that never received counts as silent whatever the clock says.
    ASSERT_TRUE(s.control(std::string("down ") + kRelay1));
    list({1});
    ASSERT_EQ(zeb().channels().size(), 1u);
    zeb().onNetworkChanged(false, 3, 3);
    EXPECT_TRUE(zeb().channels().empty());
    ASSERT_TRUE(s.control(std::string("up ") + kRelay1));

    // Wi-Fi to LAN drops everything; so does a change of the IPv6-only state.
    for (int ipv6 : {0, 1}) {
        list({1, 2});
        ASSERT_TRUE(joined(0));
        if (ipv6) {
            zeb().onNetworkChanged(true, 1, 1);
        } else {
            zeb().onNetworkChanged(false, 2, 1);
        }
        EXPECT_TRUE(zeb().channels().empty()) << ipv6;
        EXPECT_TRUE(zeb().servers().inUse().empty()) << ipv6;
        EXPECT_TRUE(zeb().servers().candidates().empty()) << ipv6;
    }
}

TEST_F(ZebControllerTest, APrefixLearnedDropsTheChannelsAndRestartsTheLookup) {
    list({1});
    ASSERT_TRUE(joined(0));
    f.context->networkMonitor()->nat64PrefixLearned();
    EXPECT_TRUE(zeb().channels().empty());
    EXPECT_TRUE(zeb().servers().inUse().empty());
    EXPECT_TRUE(zeb().lookup()->pending());
}

TEST_F(ZebControllerTest, AFailedBindLogsOnceAndTheNextJoinTickTriesAgain) {
    commons::udp_calls().bind = &failingBind;
    list({1});
    ZebClient* c = channel(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(count(4, "[ch0] cannot bind"), 1);
    EXPECT_EQ(c->loginAttemptsLeft, 3);  // no attempt used
    // Still failing at the time-out: one more line each time, no loop.
    ASSERT_TRUE(advanceUntil([&] { return count(4, "[ch0] join zeb timeout") == 1; }));
    EXPECT_EQ(count(4, "[ch0] cannot bind"), 2);
    commons::udp_calls() = saved_;
    ASSERT_TRUE(advanceUntil([&] { return count(4, "[ch0] join zeb timeout") == 2; }));
    EXPECT_EQ(count(4, "[ch0] cannot bind"), 2);
    EXPECT_EQ(c->loginAttemptsLeft, 2);
    ASSERT_TRUE(joined(0));
}

TEST_F(ZebControllerTest, ListenerReportsReachBothRelaysThroughTheSlots) {
    list({1, 2});
    EXPECT_EQ(f.manager().setZebChannelCount(2), 0);
    ASSERT_TRUE(joined(0));
    ASSERT_TRUE(joined(1));
    simple_receive_stat_data stat;
    stat.networkDelay = 40;
    f.call->audioReceiveStatSignal(5, stat);
    EXPECT_TRUE(s.datagramsAtBoth(34));
}

TEST_F(ZebControllerTest, DestroyingTheCallManagerQuitsEveryChannelWithoutCallingIt) {
    list({1, 2});
    EXPECT_EQ(f.manager().setZebChannelCount(2), 0);
    ASSERT_TRUE(joined(0));
    ASSERT_TRUE(joined(1));
    // As the owner's own destructor does: the pointer still names the
    // manager while it goes.
    delete f.call->callManager.get();
    (void)f.call->callManager.release();
    EXPECT_TRUE(s.datagramsAtBoth(3));
}

// One engine's side of a call through the stand-ins.
struct Side {
    explicit Side(commons::manual_clock* shared) : f(shared) {}
    // `statistics`: through the call manager's join, which also starts the call statistics.
    void join(const std::string& lookupList, bool statistics = false) {
        f.set(lookupList);
        f.begin(kCallInCall, 0, 0, false);
        f.call->channelName = "room";
        f.call->channelJoinedSignal.connect(&heard, &Counter::onJoined);
        f.call->peerOnlineSignal.connect(&heard, &Counter::onPeerOnline);
        stream = f.context->dataStreams().createStream(true, true);
        protocol::CmdJoinChannel command;
        command.channelKey = "app";
        command.channelName = "room";
        f.call->joinStartMs = commons::tick_ms();
        if (statistics) {
            ASSERT_EQ(f.manager().joinChannel(command), 0);
        } else {
            f.call->joinChannelSignal(command);
        }
    }
    // Message n is n bytes long, so the receiver's lengths tell the order.
    void send(int n) {
        protocol::CmdStreamMessage command;
        command.streamId = stream;
        ASSERT_EQ(f.context->dataStreams().admitMessage(stream, uint32_t(n), command.seq), 0);
        command.data.assign(size_t(n), 'x');
        ASSERT_EQ(runStreamMessage(f.call.get(), command), 0);
    }
    ZebController& zeb() { return *f.manager().zebController; }
    bool onRelay(const ip::sockaddr_t& relay) {
        const auto& channels = zeb().channels();
        return channels.size() == 1 && channels[0]->joined && channels[0]->server == relay;
    }

    CallFixture f;
    Counter heard;
    uint16_t stream = 0;
    std::vector<std::string> events;
};

// Collects events until `n` stream messages from `uid` arrived; their lengths in order.
std::vector<int> receive(Side& side, uint32_t uid, size_t n) {
    std::vector<int> lengths;
    const std::string prefix = "stream(" + std::to_string(uid) + "," + std::to_string(side.stream) + ",";
    auto scan = [&] {
        lengths.clear();
        for (const std::string& e : side.events) {
            if (e.rfind(prefix, 0) == 0) lengths.push_back(std::stoi(e.substr(prefix.size())));
        }
        return lengths.size() >= n;
    };
    enginetest::pumpUntil(*side.f.context->eventEngine(), [&] {
        for (auto& e : side.f.events()) side.events.push_back(e);
        return scan();
    });
    return lengths;
}

TEST(ZebControllerCall, TwoCallsJoinThroughTheStandInsAndFailOverTogether) {
    StandIns s(true);
    ASSERT_GT(s.relay.port(), 0);
    ASSERT_GT(s.lookup->port(), 0);
    LogCapture log;
    Side a(nullptr);
    Side b(&a.f.clock);
    RealZebScope real;
    a.join(s.lookupList());
    b.join(s.lookupList());
    auto pump = [&](const std::function<bool()>& done) {
        return enginetest::pumpUntil(*a.f.context->eventEngine(), [&] {
            event_base_loop(b.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
            return done();
        });
    };
    // The shared clock in 100 ms steps, both loops run at each.
    auto advance = [&](uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 100) {
            a.f.clock.advance(100);
            event_base_loop(a.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
            event_base_loop(b.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
        }
    };
    ASSERT_TRUE(pump([&] { return !a.heard.joined.empty() && !b.heard.joined.empty(); }));
    EXPECT_EQ(a.heard.joined, std::vector<int>{0});
    EXPECT_EQ(b.heard.joined, std::vector<int>{0});
    EXPECT_TRUE(a.onRelay(s.address(1)));
    EXPECT_TRUE(b.onRelay(s.address(1)));

    // The ids are the lookup's: one channel id, two user ids it handed out.
    std::set<uint32_t> handedOut;
    uint32_t cid = 0;
    while (handedOut.count(a.f.call->uid) == 0 || handedOut.count(b.f.call->uid) == 0) {
        Json::Value r;
        ASSERT_TRUE(s.lookup->nextRequest(r, nullptr));
        handedOut.insert(r["reply"]["uid"].asUInt());
        cid = r["reply"]["cid"].asUInt();
    }
    EXPECT_NE(cid, 0u);
    EXPECT_EQ(a.f.call->cid, cid);
    EXPECT_EQ(b.f.call->cid, cid);
    EXPECT_NE(a.f.call->uid, b.f.call->uid);
    EXPECT_EQ(handedOut.count(a.f.call->uid), 1u);
    EXPECT_EQ(handedOut.count(b.f.call->uid), 1u);

    for (int n = 1; n <= 20; ++n) {
        a.send(n);
        b.send(n);
    }
    std::vector<int> first(20);
    for (int n = 1; n <= 20; ++n) first[size_t(n - 1)] = n;
    EXPECT_EQ(receive(b, a.f.call->uid, 20), first);
    EXPECT_EQ(receive(a, b.f.call->uid, 20), first);
    EXPECT_EQ(a.heard.online, std::vector<uint32_t>{b.f.call->uid});
    EXPECT_EQ(b.heard.online, std::vector<uint32_t>{a.f.call->uid});
    // Relay 1 goes silent; on the clock both lose it, spend their logins on
    // it and move to relay 2. Each step waits for what the relay answers.
    ASSERT_TRUE(s.control(std::string("down ") + kRelay1));
    bool moved = false;
    for (int t = 0; t < 300 && !moved; ++t) {
        advance(100);
        ASSERT_TRUE(pump([&] {
            for (Side* side : {&a, &b}) {
                const auto& channels = side->zeb().channels();
                if (channels.size() == 1 && channels[0]->server == s.address(2) && !channels[0]->joined) return false;
            }
            return true;
        }));
        moved = a.onRelay(s.address(2)) && b.onRelay(s.address(2));
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                       [&](const auto& l) { return l.second == "[zeb] failed to join zeb " + ip::to_string(s.address(1)); }),
              2);

    for (int n = 21; n <= 40; ++n) {
        a.send(n);
        b.send(n);
    }
    std::vector<int> all(40);
    for (int n = 1; n <= 40; ++n) all[size_t(n - 1)] = n;
    EXPECT_EQ(receive(b, a.f.call->uid, 40), all);
    EXPECT_EQ(receive(a, b.f.call->uid, 40), all);
}

// The statistics records so far; taking the events waits for their delivery.
const std::vector<RtcStats>& statsRecords(Side& side) {
    for (auto& e : side.f.events()) {
        EXPECT_NE(e, "<delivery timed out>");
        side.events.push_back(e);
    }
    return side.f.handler.ticks;
}

TEST(CallStatisticsCall, RecordsEveryTwoSecondsFromRealTrafficAndTheFinalOneAtLeave) {
    StandIns s(true, {"127.0.0.34", "127.0.0.67", "127.0.0.68"});
    ASSERT_GT(s.relay.port(), 0);
    ASSERT_GT(s.lookup->port(), 0);
    LogCapture log;
    Side a(nullptr);
    Side b(&a.f.clock);
    RealZebScope real;
    a.join(s.lookupList(), true);
    b.join(s.lookupList(), true);
    ASSERT_TRUE(enginetest::pumpUntil(*a.f.context->eventEngine(), [&] {
        event_base_loop(b.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
        return !a.heard.joined.empty() && !b.heard.joined.empty();
    }));
    // The relay's records of every datagram are read along, so that it never blocks on them.
    auto advance = [&](uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 100) {
            a.f.clock.advance(100);
            event_base_loop(a.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
            event_base_loop(b.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
            s.relay.drain();
        }
    };
    // Each side sends 20 messages and hears the other, which makes it a peer.
    for (int n = 1; n <= 20; ++n) {
        a.send(n);
        b.send(n);
    }
    ASSERT_EQ(receive(b, a.f.call->uid, 20).size(), 20u);
    ASSERT_EQ(receive(a, b.f.call->uid, 20).size(), 20u);
    s.relay.drain();

    // Nothing before the period is over, one record each when it is.
    advance(1900);
    EXPECT_TRUE(statsRecords(a).empty());
    EXPECT_TRUE(statsRecords(b).empty());
    advance(100);
    for (Side* side : {&a, &b}) {
        const auto& records = statsRecords(*side);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].duration, 2u);
        EXPECT_EQ(records[0].users, 2u);
        // At least the 210 bytes of messages each way, besides logins and lookups.
        EXPECT_GT(records[0].txBytes, 210u);
        EXPECT_GT(records[0].rxBytes, 210u);
    }

    // 2210 more bytes of messages from a to b show in the next period's totals and rates.
    for (int n = 101; n <= 120; ++n) a.send(n);
    ASSERT_EQ(receive(b, a.f.call->uid, 40).size(), 40u);
    s.relay.drain();
    advance(2000);
    const auto& ofA = statsRecords(a);
    const auto& ofB = statsRecords(b);
    ASSERT_EQ(ofA.size(), 2u);
    ASSERT_EQ(ofB.size(), 2u);
    EXPECT_EQ(ofA[1].duration, 4u);
    EXPECT_EQ(ofA[1].users, 2u);
    EXPECT_EQ(ofB[1].users, 2u);
    EXPECT_GE(ofA[1].txBytes - ofA[0].txBytes, 2210u);
    EXPECT_GE(ofB[1].rxBytes - ofB[0].rxBytes, 2210u);
    EXPECT_GE(ofA[1].txKBitRate, 8u);
    EXPECT_GE(ofB[1].rxKBitRate, 8u);

    // b leaves: its final record comes with the leave event, and its ticks stop.
    const RtcStats last = ofB[1];
    ASSERT_EQ(b.f.manager().leaveChannel(), 0);
    statsRecords(b);
    ASSERT_EQ(b.f.handler.leaves.size(), 1u);
    EXPECT_EQ(std::count(b.events.begin(), b.events.end(), "leave"), 1);
    const RtcStats& final = b.f.handler.leaves[0];
    EXPECT_EQ(final.users, 2u);
    EXPECT_EQ(final.duration, 4u);
    EXPECT_GE(final.rxBytes, last.rxBytes);
    EXPECT_GE(final.txBytes, last.txBytes);
    advance(4000);
    EXPECT_EQ(statsRecords(a).size(), 4u);
    EXPECT_EQ(statsRecords(b).size(), 2u);
    EXPECT_TRUE(a.f.handler.leaves.empty());
}

}  // namespace
