// The channel-lookup client against the lookup stand-in
// (testing/rtc/lookup_server.py) on real sockets, with the job timer on the
// call's manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "deployment.h"
#include "engine_test_support.h"
#include "log_capture.h"
#include "rtc_standin.h"
#include "udp_socket.h"
#include "ulno_client.h"
#include "ulno_packets.h"

using namespace orvex::rtc;
namespace ip = orvex::commons::ip;

namespace {

// Each test server has its own addresses, so that ctest may run files in parallel.
constexpr const char* kServers[] = {"127.0.0.31", "127.0.0.32", "127.0.0.33"};

// What a subscriber of the lookup-result signal keeps of an event.
struct Event {
    // Copied with its `server` and `timedOut` pointers cleared; the two fields below hold their
    // text instead.
    signal::UlnoEventData data;
    // Empty when the event names no server, as a time-out does.
    std::string server;
    std::vector<std::string> timedOut;
};

// Turns each lookup event into a self-contained `Event` that can be read after the emitting client
// is gone. An optional callback then runs inside the signal, which lets a test act in the middle
// of the client's own call.
class Recorder : public sigslot::has_slots<> {
public:
    void onEvent(const signal::UlnoEventData& e) {
        Event copy{e, e.server ? ip::to_string(*e.server) : "", {}};
        // The text forms are taken first and the pointers cleared after, so a stored event cannot
        // lead back to objects that may have died once the signal returned.
        copy.data.server = nullptr;
        copy.data.timedOut = nullptr;
        if (e.timedOut) {
            for (const auto& a : *e.timedOut) copy.timedOut.push_back(ip::to_string(a));
        }
        // Stored before the callback runs, so the event is on record even when the callback
        // destroys the client.
        events.push_back(copy);
        // Must stay the last step: the callback may destroy the emitter, so nothing of `e` is read
        // after it.
        if (then) then(e);
    }
    std::vector<Event> events;
    std::function<void(const signal::UlnoEventData&)> then;
};

class UlnoClientTest : public ::testing::Test {
protected:
    // Clears both deployment variables, because a value left in the environment would change which
    // lookup servers a client starts with. The recorder is connected before a test makes its
    // client, so no early event is missed.
    UlnoClientTest() {
        ::unsetenv(deployment::kUlnoBuiltInVariable);
        ::unsetenv(deployment::kUlnoHostVariable);
        f.call->ulnoEventSignal.connect(&recorder, &Recorder::onEvent);
    }

    // The stand-in on the three addresses; "rtc.ulno_list" names `servers` of them at its port.
    void startStandIn(std::vector<std::string> extra = {}, size_t servers = 3) {
        // Port 0 lets the system pick a free port. The two `--media` entries are what the tests
        // expect back as the two servers of a successful reply.
        std::vector<std::string> args{"--port", "0", "--media", "127.0.0.1:7000", "--media", "127.0.0.2:7001"};
        for (const char* a : kServers) args.insert(args.end(), {"--address", a});
        args.insert(args.end(), extra.begin(), extra.end());
        standIn = std::make_unique<RtcStandIn>(LOOKUP_SERVER, args);
        ASSERT_GT(standIn->port(), 0);
        std::string list;
        for (size_t i = 0; i < servers; ++i) list += std::string(i ? "," : "") + "\"" + kServers[i] + "\"";
        f.set("{\"rtc.ulno_list\":[" + list + "],\"rtc.ulno_port\":" + std::to_string(standIn->port()) + "}");
    }
    // Wires a client to the call's own signals, so emitting one of them drives it as the call
    // would. The client is given pointers into `f.call` and therefore must be destroyed before the
    // fixture's call.
    std::unique_ptr<UlnoClient> makeClient() {
        UlnoClientSignals s;
        s.joinChannelSignal = &f.call->joinChannelSignal;
        s.lookupRequestSignal = &f.call->lookupRequestSignal;
        s.ulnoEventSignal = &f.call->ulnoEventSignal;
        s.testLookupSignal = &f.call->testLookupSignal;
        s.networkChangedSignal = &f.call->networkChangedSignal;
        return std::make_unique<UlnoClient>(f.call.get(), s);
    }
    // Sends the join command through the call's signal; the client must exist by then. With uid 0
    // the lookup server picks the uid.
    void join(uint32_t uid = 0, const std::string& channel = "room", const std::string& key = "app") {
        protocol::CmdJoinChannel command;
        command.channelKey = key;
        command.channelName = channel;
        command.info = "info";
        command.uid = uid;
        // Taken from the manual clock, so a reply that arrives without `f.advance` is logged with
        // an elapsed time of 0.
        f.call->joinStartMs = orvex::commons::tick_ms();
        f.call->joinChannelSignal(command);
    }
    // Runs the event engine for real socket traffic. Timer steps are a separate matter: they come
    // from `f.advance`.
    bool pumpUntil(const std::function<bool()>& done) { return enginetest::pumpUntil(*f.context->eventEngine(), done); }
    // Waits for at least `n` events since `recorder.events` was last cleared; a test that needs an
    // exact number checks the size itself.
    bool eventCount(size_t n) {
        return pumpUntil([&] { return recorder.events.size() >= n; });
    }
    Json::Value request() {
        Json::Value r;
        EXPECT_TRUE(standIn->nextRequest(r, f.context->eventEngine()));
        return r;
    }
    // Counts lines of exactly this level that begin with `prefix`; `rfind(prefix, 0)` can match at
    // position 0 only.
    int count(int level, const std::string& prefix) const {
        int n = 0;
        for (const auto& [l, text] : log.lines) n += l == level && text.rfind(prefix, 0) == 0;
        return n;
    }

    // Members are destroyed in reverse order: the recorder leaves before the call whose signal it
    // is connected to, and the log capture outlives them both.
    LogCapture log;
    CallFixture f;
    Recorder recorder;
    std::unique_ptr<RtcStandIn> standIn;
};

TEST_F(UlnoClientTest, AJoinAsksThreeServersOverUdpAndOneOverTcp) {
    startStandIn();
    // Without answers the job cannot end, so both the in-flight list and the TCP link can be
    // examined and the time-out reached.
    ASSERT_TRUE(standIn->control("silence", f.context->eventEngine()));
    auto client = makeClient();
    join();
    const std::string port = ":" + std::to_string(standIn->port());
    std::vector<std::string> asked;
    for (const auto& e : client->pool().inFlight()) asked.push_back(ip::to_string(e.address));
    // The list is asked from its end: it was configured as .31, .32, .33, and .33 goes first. The
    // TCP link goes to that same first server.
    EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.33" + port, "127.0.0.32" + port, "127.0.0.31" + port}));
    ASSERT_NE(client->tcpLink(), nullptr);
    EXPECT_EQ(client->tcpLink()->remote_address(), "127.0.0.33" + port);
    // The stand-in may read its three sockets in any order.
    std::multiset<std::string> udp, tcp;
    // Three UDP requests and one over TCP.
    for (int i = 0; i < 4; ++i) {
        const Json::Value r = request();
        EXPECT_EQ(r["uri"], 36);
        EXPECT_EQ(r["channel"], "room");
        (r["transport"] == "udp" ? udp : tcp).insert(r["listen"][0].asString());
    }
    // Multisets keep duplicates, so a server asked twice in place of another would fail the
    // comparison.
    EXPECT_EQ(udp, (std::multiset<std::string>{"127.0.0.31", "127.0.0.32", "127.0.0.33"}));
    EXPECT_EQ(tcp, (std::multiset<std::string>{"127.0.0.33"}));

    // Silent for 2000 ms: one time-out event naming all three, and the same
    // tick asks again.
    f.advance(1999);
    // 1999 ms is the last moment before the limit; the single millisecond that follows must bring
    // the event.
    EXPECT_TRUE(recorder.events.empty());
    f.advance(1);
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].data.code, 104);
    EXPECT_EQ(recorder.events[0].data.serverCode, 0);
    EXPECT_EQ(recorder.events[0].server, "");
    EXPECT_EQ(recorder.events[0].timedOut.size(), 3u);
    EXPECT_TRUE(log.contains(1, "[ulno] waiting for response timeout, size 3"));
    EXPECT_EQ(client->pool().inFlightCount(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request()["transport"], "udp");
    EXPECT_TRUE(client->pending());
}

TEST_F(UlnoClientTest, ALostLinkAsksOneServerAndNoTcp) {
    startStandIn();
    // State 1 limits the job to one UDP server and no TCP link. Other tests set it to get exactly
    // one request and one event.
    f.call->connectionState = 1;
    auto client = makeClient();
    join();
    EXPECT_EQ(client->pool().inFlightCount(), 1u);
    EXPECT_EQ(client->tcpLink(), nullptr);
    ASSERT_TRUE(eventCount(1));
    EXPECT_EQ(recorder.events[0].data.code, 0);
    EXPECT_EQ(request()["transport"], "udp");
    // Neither 0 nor 1 nor 2 sends nothing.
    f.call->connectionState = 0;
    client->relookup();
    EXPECT_EQ(client->pool().inFlightCount(), 0u);
}

// Each case refuses one join, then checks the event, the place of the refused server in the pool
// and the move to the other server.
TEST_F(UlnoClientTest, RefusalsAndEmptyRepliesGiveTheirCodesAndDisableTheServer) {
    startStandIn();
    f.call->connectionState = 1;
    auto client = makeClient();
    struct Case {
        std::string control;
        int code;
        int serverCode;
    };
    // Server codes 10 and 7 have event codes of their own, 109 and 102; 42 stands for the rest and
    // gives 105. An empty reply is no refusal, so its server code stays 0.
    for (const Case& c : {Case{"refuse room 10", 109, 10}, Case{"refuse room 7", 102, 7}, Case{"refuse room 42", 105, 42},
                          Case{"empty room", 103, 0}}) {
        SCOPED_TRACE(c.control);
        recorder.events.clear();
        ASSERT_TRUE(standIn->control(c.control, f.context->eventEngine()));
        // Refilled for each case, since the back-off left by the previous one would change the
        // order. The address added last, `kServers[1]`, is asked first.
        client->pool().clear();
        client->pool().addAddresses({{kServers[0], uint16_t(standIn->port())}, {kServers[1], uint16_t(standIn->port())}});
        join();
        ASSERT_TRUE(eventCount(1));
        const Event e = recorder.events[0];
        EXPECT_EQ(e.data.code, c.code);
        EXPECT_EQ(e.data.serverCode, c.serverCode);
        // A refusal is not numbered; successful replies count from 1.
        EXPECT_EQ(e.data.seq, 0u);
        EXPECT_EQ(e.server, std::string(kServers[1]) + ":" + std::to_string(standIn->port()));
        EXPECT_TRUE(client->pending());
        // `candidates()` begins with the server to ask next, so the back is the last choice, where
        // the refused server now waits out its 4000 ms.
        const auto refused = client->pool().candidates().back();
        EXPECT_EQ(ip::to_string(refused.address), e.server);
        EXPECT_EQ(refused.backoffMs, 4000u);
        EXPECT_EQ(request()["listen"][0], kServers[1]);
        // The next tick asks the next server.
        f.advance(1000);
        EXPECT_EQ(request()["listen"][0], kServers[0]);
        // The second server refuses too. Its event is awaited here so that it cannot arrive after
        // the next case has cleared the list.
        ASSERT_TRUE(eventCount(2));
    }
}

TEST_F(UlnoClientTest, SuccessEndsTheJobAndLateRepliesCountOn) {
    // The country is what makes the client set `regionFlag` to 1, checked below.
    startStandIn({"--country", "CN"});
    const int filter = orvex::commons::log_filter();
    // Bit 0x800 lets the "job done" line through, which is looked for at that level below. The old
    // filter is put back once the tick has run.
    orvex::commons::set_log_filter(filter | 0x800);
    auto client = makeClient();
    join(0);
    // The first reply ends the job, but requests already in flight are still answered, and those
    // replies raise events with rising numbers.
    ASSERT_TRUE(eventCount(3));
    std::vector<uint32_t> seqs;
    for (const auto& e : recorder.events) {
        EXPECT_EQ(e.data.code, 0);
        seqs.push_back(e.data.seq);
    }
    EXPECT_EQ(seqs.front(), 1u);
    EXPECT_EQ(seqs[1], 2u);
    const Event first = recorder.events[0];  // a copy: later events may grow the vector
    EXPECT_EQ(first.data.cid, 1001u);
    EXPECT_GE(first.data.uid, 20001u);
    EXPECT_EQ(first.data.wanIp, "127.0.0.1");
    ASSERT_EQ(first.data.servers.size(), 2u);
    EXPECT_EQ(first.data.servers[0].ip, "127.0.0.1");
    EXPECT_EQ(first.data.servers[0].port, 7000);
    EXPECT_EQ(first.data.servers[0].ticket.rfind("1001:" + std::to_string(first.data.uid) + ":", 0), 0u);
    EXPECT_FALSE(client->pending());
    EXPECT_EQ(client->tcpLink(), nullptr);
    EXPECT_EQ(f.call->regionFlag, 1);
    EXPECT_NE(f.call->serverTs, 0u);
    // Equal because the manual clock has not moved since the reply was handled.
    EXPECT_EQ(f.call->serverTsLocalMs, orvex::commons::tick_ms());

    // The uid the first reply gave is asked for from now on.
    EXPECT_EQ(client->uid(), first.data.uid);
    // The first request still carries the 0 given to `join`; the new uid can appear only in later
    // ones.
    EXPECT_EQ(request()["uid"], 0);
    while (client->pool().inFlightCount() != 0) ASSERT_TRUE(eventCount(recorder.events.size() + 1));
    // Advanced only when nothing is in flight, so the tick finds the job finished and the timer
    // must be stopped after it.
    f.advance(1000);
    orvex::commons::set_log_filter(filter);
    EXPECT_TRUE(log.contains(0x800, "[ulno] job done, timer canceled"));
    EXPECT_FALSE(client->timerRunning());

    f.call->connectionState = 1;
    f.call->lookupRequestSignal();
    Json::Value r;
    // Skips the join's remaining requests, which are still unread and carry uid 0.
    ASSERT_TRUE(standIn->waitFor([](const Json::Value& x) { return x["event"] == "request" && x["uid"] != 0; }, r,
                                 f.context->eventEngine()));
    EXPECT_EQ(r["uid"].asUInt(), first.data.uid);
}

TEST_F(UlnoClientTest, ASuccessfulTcpReplyDestroysItsLinkInsideItsPacketCall) {
    startStandIn({"--transport", "tcp"});
    auto client = makeClient();
    join(5);
    ASSERT_TRUE(eventCount(1));
    EXPECT_EQ(recorder.events[0].data.code, 0);
    EXPECT_EQ(client->tcpLink(), nullptr);
    EXPECT_EQ(request()["transport"], "tcp");
    EXPECT_TRUE(log.contains(1, "[ulno/t] **responsed from 127.0.0.33:" + std::to_string(standIn->port()) +
                                    ", 2 zeb, elapsed 0, server ts " +
                                    std::to_string(f.call->serverTs) + ", wan ip 127.0.0.1"));
}

TEST_F(UlnoClientTest, ListRepliesGiveTheListPort) {
    startStandIn();
    f.call->connectionState = 1;
    auto client = makeClient();
    f.call->testLookupSignal();
    ASSERT_TRUE(eventCount(1));
    const Event e = recorder.events[0];
    EXPECT_EQ(e.data.code, 0);
    // A list reply belongs to no channel or user, so both ids are all ones.
    EXPECT_EQ(e.data.cid, 0xFFFFFFFFu);
    EXPECT_EQ(e.data.uid, 0xFFFFFFFFu);
    ASSERT_EQ(e.data.servers.size(), 2u);
    EXPECT_EQ(e.data.servers[0].ip, "127.0.0.1");
    EXPECT_EQ(e.data.servers[1].ip, "127.0.0.2");
    for (const auto& s : e.data.servers) EXPECT_EQ(s.port, 5888);
    EXPECT_FALSE(client->pending());
    EXPECT_FALSE(client->createMode());
    const Json::Value r = request();
    // A join is sent as uri 36; the test lookup uses 28 and names the app instead of a channel.
    EXPECT_EQ(r["uri"], 28);
    EXPECT_EQ(r["app_id"], "app");
}

TEST_F(UlnoClientTest, RefusedListRepliesGiveTheListCodes) {
    startStandIn();
    f.call->connectionState = 1;
    struct Case {
        int serverCode;
        int code;
    };
    // The list mapping differs from the join's: code 10 gives 105 here but 109 there, while 7
    // gives 102 in both.
    for (const Case& c : {Case{5, 101}, Case{7, 102}, Case{10, 105}, Case{42, 105}}) {
        SCOPED_TRACE(c.serverCode);
        recorder.events.clear();
        ASSERT_TRUE(standIn->control("refuse app " + std::to_string(c.serverCode), f.context->eventEngine()));
        // A new client for each case starts from the configured list again, free of the previous
        // refusal's back-off.
        auto client = makeClient();
        f.call->testLookupSignal();
        ASSERT_TRUE(eventCount(1));
        EXPECT_EQ(recorder.events[0].data.code, c.code);
        EXPECT_EQ(recorder.events[0].data.serverCode, c.serverCode);
        EXPECT_TRUE(recorder.events[0].data.servers.empty());
    }
}

TEST_F(UlnoClientTest, ConfiguredMediaServersReplaceTheReplies) {
    startStandIn();
    f.call->connectionState = 1;
    f.set("{\"rtc.zeb_list\":[\"127.0.0.9\",\"media.test\",\"::9\"],\"rtc.zeb_port\":4100}");
    auto client = makeClient();
    join(3);
    ASSERT_TRUE(eventCount(1));
    const auto& servers = recorder.events[0].data.servers;
    // Two of the three entries remain: the host name is left out, while the IPv4 and IPv6 literals
    // are kept in their order.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].ip, "127.0.0.9");
    EXPECT_EQ(servers[1].ip, "::9");
    for (const auto& s : servers) {
        // These servers come from the configuration, so they carry its port and have no ticket
        // from the reply.
        EXPECT_EQ(s.port, 4100);
        EXPECT_EQ(s.ticket, "");
    }
}

TEST_F(UlnoClientTest, ConfiguredLookupListsReplaceTheBuiltIns) {
    f.set("{\"rtc.ulno_list\":[\"127.0.0.31\",\"::5\"]}");
    {
        auto client = makeClient();
        EXPECT_EQ(client->pool().entryCount(), 9u);  // ::5 and 127.0.0.31 with its IPv6 form, three ports each
        EXPECT_FALSE(client->dnsPending());
        for (const auto& e : client->pool().candidates()) {
            const uint16_t port = e.address.host_port();
            EXPECT_TRUE(port == 8000 || port == 1080 || port == 25000) << port;
        }
    }
    f.set("{\"rtc.ulno_port\":9100}");
    auto client = makeClient();
    std::vector<std::string> order;
    for (const auto& e : client->pool().candidates()) order.push_back(ip::to_string(e.address));
    EXPECT_EQ(order, (std::vector<std::string>{"::5:9100", "64:ff9b::7f00:1f:9100", "127.0.0.31:9100"}));

    // reset reloads the configured list after the built-ins, and without one the built-ins alone.
    client->pool().addAddresses({{"127.0.0.40", 1}});
    client->reset();
    EXPECT_EQ(client->pool().entryCount(), 3u);
}

TEST_F(UlnoClientTest, WithoutAListTheBuiltInsStayAndTheHostIsResolved) {
    {
        auto client = makeClient();
        EXPECT_EQ(client->pool().entryCount(), 51u);
        EXPECT_FALSE(client->dnsPending());
        EXPECT_TRUE(log.contains(1, "[ulno] no lookup host name, nothing to resolve"));
        client->pool().addAddresses({{"127.0.0.40", 1}});
        client->reset();
        EXPECT_EQ(client->pool().entryCount(), 51u);
    }
    // Runs on the client's own event engine, so it cannot answer until the test pumps; that is why
    // the lookup is still pending right after construction.
    enginetest::DnsServer dns(f.context->eventEngine()->base());
    dns.add("lookup.test", {"127.0.0.33"});
    // The DNS cache keys its answers by the access point; a LAN has no key.
    auto info = enginetest::wifi("02:00:00:00:00:31");
    info.dns_servers = {dns.address()};
    // Applied before the client is made, because its construction already starts the resolving.
    f.network.apply(*f.context, info);
    ::setenv(deployment::kUlnoHostVariable, "lookup.test", 1);
    auto client = makeClient();
    ::unsetenv(deployment::kUlnoHostVariable);
    EXPECT_TRUE(client->dnsPending());
    // 51 built-ins plus 6: the one resolved address and its IPv6 form, on three ports each.
    ASSERT_TRUE(pumpUntil([&] { return client->pool().entryCount() == 57u; }));
    // The resolved server is placed ahead of the built-ins.
    EXPECT_EQ(ip::to_string(client->pool().candidates()[1].address), "127.0.0.33:25000");
    EXPECT_EQ(dns.questions, 1);
}

TEST_F(UlnoClientTest, ARenewedKeyIsUsedAndAnEmptyOneRefused) {
    startStandIn();
    f.call->connectionState = 1;
    auto client = makeClient();
    join(3, "room", "old-key");
    ASSERT_TRUE(eventCount(1));
    EXPECT_EQ(request()["key"], "old-key");
    f.set("{\"rtc.renew_channel_key\":\"\"}");
    EXPECT_TRUE(log.contains(4, "[ulno] invalid dynamic key to renew"));
    f.call->lookupRequestSignal();
    // The refused empty key left the old one in use.
    EXPECT_EQ(request()["key"], "old-key");
    f.set("{\"rtc.renew_channel_key\":\"new-key\"}");
    f.advance(1000);
    f.call->lookupRequestSignal();
    EXPECT_EQ(request()["key"], "new-key");
}

// The parameters hold one renew hook, and a later client takes it over. Destroying the earlier
// client must leave the hook alone; destroying its present owner must clear it.
TEST_F(UlnoClientTest, TheRenewHookStaysWithTheClientMadeLast) {
    auto first = makeClient();
    auto second = makeClient();
    first.reset();
    EXPECT_TRUE(f.call->parameters->renewChannelKey.hasSink());
    f.set("{\"rtc.renew_channel_key\":\"k2\"}");
    EXPECT_EQ(second->key(), "k2");
    second.reset();
    EXPECT_FALSE(f.call->parameters->renewChannelKey.hasSink());
}

TEST_F(UlnoClientTest, AFamilyChangeClosesTheSocketAndTheLink) {
    startStandIn();
    ASSERT_TRUE(standIn->control("silence", f.context->eventEngine()));
    auto client = makeClient();
    join();
    ASSERT_TRUE(client->udp()->is_open());
    ASSERT_NE(client->tcpLink(), nullptr);
    // The first argument decides: with false nothing closes although the two numbers differ, and
    // with true below both connections close although they are equal.
    f.call->networkChangedSignal(false, 1, 2);
    EXPECT_TRUE(client->udp()->is_open());
    f.call->networkChangedSignal(true, 1, 1);
    EXPECT_FALSE(client->udp()->is_open());
    EXPECT_EQ(client->tcpLink(), nullptr);
    // Closing the connections does not end the job, so the lookup can still go on.
    EXPECT_TRUE(client->pending());
}

// Destroys the client from inside a reply's event and then from inside a time-out's. After
// emitting, the client must not touch its own members again.
TEST_F(UlnoClientTest, TheClientMayBeDestroyedInsideItsOwnEvents) {
    startStandIn();
    // A success over UDP while the TCP link is open.
    auto client = makeClient();
    // Captures the `client` variable by reference, so the same callback also destroys the second
    // client made below.
    recorder.then = [&](const signal::UlnoEventData&) { client.reset(); };
    join();
    ASSERT_TRUE(eventCount(1));
    EXPECT_EQ(client, nullptr);

    // A time-out, inside the timer's own tick.
    ASSERT_TRUE(standIn->control("silence", f.context->eventEngine()));
    recorder.events.clear();
    client = makeClient();
    join();
    f.advance(2000);
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].data.code, 104);
    EXPECT_EQ(client, nullptr);
}

// A server of the test's own: bad bytes first, then a good reply.
TEST_F(UlnoClientTest, BadRepliesChangeNothing) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kServers[2], &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    // The bind left the port to the system, so the number read back from the socket is configured
    // here.
    f.set(std::string("{\"rtc.ulno_list\":[\"") + kServers[2] + "\"],\"rtc.ulno_port\":" +
          std::to_string(ntohs(a.sin_port)) + "}");
    f.call->connectionState = 1;
    auto client = makeClient();
    join(3);
    char buffer[2048];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    pollfd p{fd, POLLIN, 0};
    // The engine is not pumped here, so the request must already have left inside `join`.
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    ASSERT_GT(::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 0);
    auto send = [&](const std::string& bytes) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    };

    protocol::PCreateChannelAndGetAddrs_Res_v4 reply;
    reply.cid = 9;
    reply.uid = 3;
    protocol::zeb_addr_v4 odd, good;
    // Three bytes are neither an IPv4 nor an IPv6 address; this server must be skipped without
    // losing the good one after it.
    odd.ip = {1, 2, 3};
    odd.port = 1;
    good.ip = {127, 0, 0, 5};
    good.port = 4001;
    reply.servers = {odd, good};
    orvex::commons::packer whole;
    reply.pack(whole);
    const std::string bytes = whole.str();
    // Truncated by one byte (length word kept true), and the server count raised.
    std::string truncated = bytes.substr(0, bytes.size() - 1);
    // The length word is little-endian, low byte first. Were it left at the old size, the packet
    // would be wrong in its length too and not just in its fields.
    truncated[0] = char(truncated.size() & 0xFF);
    truncated[1] = char(truncated.size() >> 8);
    std::string overCounted = bytes;
    // The sum is the offset of the server count, 28. With 0x40 there the packet claims 64 servers
    // while two follow, so reading runs past the end.
    overCounted[6 + 4 + 4 + 4 + 8 + 2] = char(0x40);
    send(truncated);
    send(overCounted);
    orvex::commons::packer unknown;
    protocol::PGetZeb_v1 request;  // uri 28: the client has no handler for it
    request.pack(unknown);
    send(unknown.str());
    // Sent last on purpose: once its event arrives, the three bad datagrams before it have been
    // dealt with.
    send(bytes);
    ASSERT_TRUE(eventCount(1));
    ::close(fd);
    // Exactly one event, so none of the bad datagrams raised any.
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].data.cid, 9u);
    ASSERT_EQ(recorder.events[0].data.servers.size(), 1u);
    EXPECT_EQ(recorder.events[0].data.servers[0].ip, "127.0.0.5");
    // One line for the shortened packet and one for the raised count.
    EXPECT_EQ(count(2, "truncated packet dropped"), 2);
    EXPECT_TRUE(log.contains(2, "unrecognized uri 28"));
    EXPECT_TRUE(client->pool().candidates().front().succeeded);
}

// The UDP sends as the socket layer sees them; nothing leaves.
struct SendLog {
    static ssize_t sendto(int, const void* data, size_t n, int, const sockaddr* to, socklen_t length) {
        const ip::sockaddr_t a = ip::from_system(to, length);
        uint16_t uri = 0;
        // The uri is the two bytes at offset 4; a datagram shorter than 6 bytes is recorded with
        // uri 0.
        if (n >= 6) std::memcpy(&uri, static_cast<const char*>(data) + 4, 2);
        sent.push_back(ip::to_string(a) + " uri " + std::to_string(uri));
        // Reports the full size as sent, so the caller sees a successful send.
        return ssize_t(n);
    }
    static std::vector<std::string> sent;
};
std::vector<std::string> SendLog::sent;

TEST_F(UlnoClientTest, AnIpv6OnlyNetworkAsksIpv6ServersInTheirVersions) {
    auto info = enginetest::lan();
    info.ipv4.clear();
    info.gateway_ipv4.clear();
    info.ipv6 = "2001:db8::5";
    info.ipv6_addresses = {info.ipv6};
    f.network.apply(*f.context, info);
    ASSERT_EQ(f.call->preferredFamily(), 23);
    f.set("{\"rtc.ulno_list\":[\"::1\",\"127.0.0.31\"],\"rtc.ulno_port\":9200}");
    f.call->connectionState = 1;  // no TCP link: it would leave for 64:ff9b::/96

    auto& calls = orvex::commons::udp_calls();
    // The table is shared by the whole process, so the real call is kept and put back before the
    // final checks.
    const auto saved = calls.sendto;
    calls.sendto = &SendLog::sendto;
    SendLog::sent.clear();
    auto client = makeClient();
    join(3);
    EXPECT_EQ(client->udp()->local_address().family(), ip::kFamilyIPv6);
    // In state 1 one server is asked at a time; 2000 ms times out the first and brings the second.
    f.advance(2000);
    calls.sendto = saved;
    // The server configured as IPv4 is reached through its 64:ff9b:: form and still gets uri 36,
    // while the native IPv6 server gets uri 40.
    EXPECT_EQ(SendLog::sent,
              (std::vector<std::string>{"64:ff9b::7f00:1f:9200 uri 36", "::1:9200 uri 40"}));
    client.reset();
}

}  // namespace
