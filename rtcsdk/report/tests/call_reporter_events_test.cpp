// The call reporter's event reports as the report stand-in decodes them.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "call_context.h"
#include "call_parameters.h"
#include "cache_manager.h"
#include "call_reporter.h"
#include "clock.h"
#include "engine_commands.h"
#include "engine_test_support.h"
#include "log_capture.h"
#include "media_engine_loader.h"
#include "report_service.h"
#include "report_standin.h"
#include "rtc_context.h"
#include "test_support.h"
#include "zeb_client.h"

using namespace orvex::rtc;
using orvex::commons::manual_clock;
using orvex::commons::scoped_clock_source;
namespace network = orvex::commons::network;
namespace ip = orvex::commons::ip;

namespace {

constexpr char kAddress[] = "127.0.0.101";

// A parse error is recorded together with the text, so a mistyped expectation in a test can be
// found.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

// JsonCpp keeps an object's members sorted by name, so equal objects give equal text in whatever
// order they were filled. Text also avoids the difference JsonCpp makes between a signed and an
// unsigned 7 when it compares values.
std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Tests emit the call's signals and then read the report each one leads to; the reporter is rarely
// called directly, since it listens to the call from its construction. The clock moves only when a
// test advances it, so even times can be compared exactly.
class CallReporterEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(standIn_.port(), 0) << "the report stand-in did not start";
        const std::string servers = std::string(kAddress) + ":" + std::to_string(standIn_.port());
        ::setenv(kReportServersVariable, servers.c_str(), 1);
        ::setenv(kReportHostVariable, "", 1);
        makeCall();
    }
    // The reporter refers to the call and the call to the context, so they go in that order.
    void TearDown() override {
        reporter_.reset();
        call_.reset();
        context_.reset();
        ::unsetenv(kReportServersVariable);
        ::unsetenv(kReportHostVariable);
    }

    // A fresh engine context (its cache in `dataDirectory` when given), call and reporter.
    void makeCall(const std::string& dataDirectory = "") {
        // The old objects go before new ones are made, so an earlier context has finished with its
        // cache file when the next one opens it.
        reporter_.reset();
        call_.reset();
        context_.reset();
        RtcEngineContextEx record;
        record.appId = "app";
        context_ = std::make_unique<RtcContext>(nullptr, record, enginetest::silentWatcher());
        // Without a directory the service is not started, which is enough for the tests that need
        // no cache.
        if (!dataDirectory.empty()) {
            protocol::CmdStartService start;
            start.dataDirectory = dataDirectory;
            context_->startService(start);
        }
        call_ = std::make_unique<CallContext>(context_.get(), *context_->parameterRegistry());
        // expected() writes this sid and the uid below into its header, so they have to change
        // together.
        call_->callId = "SID";
        call_->uid = 7;
        reporter_ = std::make_unique<CallReporter>(*call_);
    }

    // The next report's member, whose uri must be `uri`.
    Json::Value nextReport(int uri, const char* member) {
        Json::Value datagram;
        // A timeout is added as a failure instead of asserted, because a fatal assertion cannot be
        // used in a function that returns a value.
        if (!standIn_.nextDatagram(datagram, context_->eventEngine())) {
            ADD_FAILURE() << "no report " << uri;
            return {};
        }
        EXPECT_EQ(datagram["item"]["uri"].asInt(), uri);
        EXPECT_EQ(datagram["id"].asInt() > 0, true) << "event reports are tracked";
        return datagram["item"][member];
    }
    // The expected member: `text` with the header's sid, lts and uid.
    std::string expected(const std::string& text) {
        // Takes lts from the manual clock at the time of this call, so it must run before the
        // clock is advanced past the report. For {"header": {"elapse": 300}} the header becomes
        // elapse 300, the current lts, sid "SID" and uid 7.
        Json::Value value = parse(text);
        Json::Value& header = value["header"];
        header["sid"] = "SID";
        header["lts"] = Json::Int64(clock_.wall_ms());
        if (!header.isMember("uid")) header["uid"] = 7;
        return compact(value);
    }

    // Installed before the members below are built, so the context and the reports it makes read
    // this clock.
    manual_clock clock_;
    scoped_clock_source installed_{clock_};
    enginetest::NetworkScope network_;
    ReportStandIn standIn_{REPORT_SERVER, THRIFT_PY_DIR, kAddress};
    std::unique_ptr<RtcContext> context_;
    std::unique_ptr<CallContext> call_;
    std::unique_ptr<CallReporter> reporter_;
};

TEST_F(CallReporterEventsTest, JoinElapseIsASigned32BitDifference) {
    // The start is the clock's present time, so the first case, with no advance, gives 0.
    call_->joinStartMs = clock_.monotonic_ms();
    struct Case {
        uint64_t advance;
        int64_t elapse;
    };
    // The advances add up: 0, then 1500, then 2147483647 in all. One more millisecond turns the
    // difference into -2147483648, and five more make it -2147483643.
    const Case cases[] = {
        {0, 0},
        {1500, 1500},
        {2147483647 - 1500, 2147483647},
        {1, -2147483648LL},  // one past 2^31 - 1 wraps
        {5, -2147483643LL},
    };
    for (const auto& c : cases) {
        clock_.advance(c.advance);
        EXPECT_EQ(reporter_->joinElapse(), c.elapse) << c.advance;
    }
    // Reports that take it from the join carry the wrapped value.
    call_->p2pOpenSignal();
    // The clock has not moved since the last case, so this report has that case's elapse.
    const Json::Value open = nextReport(1016, "zebdkP2POpen");
    EXPECT_EQ(compact(open), expected(R"({"header": {"elapse": -2147483643}})"));
}

TEST_F(CallReporterEventsTest, SessionReportFollowsTheNetworkAndTheEngine) {
    context_->setDeviceInfo("device/1");
    struct Case {
        const char* name;
        network::network_info_t network;
        int regionFlag;
        bool lastMile;
        const char* fields;  // the member beside the fixed ones
    };
    network::network_info_t mobile = enginetest::lan();
    mobile.type = 4;
    mobile.subtype = 13;
    mobile.rssi = -70;
    mobile.level = 3;
    network::network_info_t empty = enginetest::lan();
    empty.ipv4.clear();
    // The cases show what makes a field appear: rssi for the mobile network, pnq and lost with the
    // last-mile flag, ssid and bssid for wifi when the region flag is 1 but not when it is -1, and
    // localIp when there is an address.
    const Case cases[] = {
        {"lan", enginetest::lan(), 1, false, R"({"net1": 1, "localIp": "127.0.0.1", "netSubType": 0, "siglevel": 0})"},
        {"mobile", mobile, 1, true,
         R"({"net1": 4, "localIp": "127.0.0.1", "netSubType": 13, "rssi": -70, "siglevel": 3, "pnq": 3, "lost": 9})"},
        {"wifi in the region", enginetest::wifi("02:00:00:00:00:01"), 1, false,
         R"({"net1": 2, "localIp": "127.0.0.1", "netSubType": 0, "siglevel": 0, "ssid": "test",
             "bssid": "02:00:00:00:00:01"})"},
        {"wifi elsewhere", enginetest::wifi("02:00:00:00:00:01"), -1, false,
         R"({"net1": 2, "localIp": "127.0.0.1", "netSubType": 0, "siglevel": 0})"},
        {"no address", empty, 1, false, R"({"net1": 1, "netSubType": 0, "siglevel": 0})"},
    };
    protocol::CmdJoinChannel join;
    join.info = "extra";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The network and the region flag have to be set before the join signal, since the report
        // is made from their state at that time.
        network_.apply(*context_, c.network);
        call_->regionFlag = c.regionFlag;
        // Both results are set in every case, so their absence from a report is due to the flag
        // alone.
        call_->lastMileResultA = 3;
        call_->lastMileResultB = 9;
        call_->parameters->lastmileTest.store(c.lastMile);  // the flag alone, without the probe
        call_->joinChannelSignal(join);
        Json::Value fields = parse(c.fields);
        // No media engine is loaded yet: its version is empty, its build the SDK's.
        for (const char* fixed :
             {R"({"header": {}, "vk": "app", "ver": "1.6.2", "sdkBuildNumber": 162, "cheVer": "",
                 "cheBuildNumber": 162, "os1": 5, "did": "device/1", "info": "extra", "channelMode": 0,
                 "clientType": 1, "channelProfile": 0})"}) {
            const Json::Value base = parse(fixed);
            // Adds the fields common to all cases to those of this one, so the comparison covers
            // the whole member and an unexpected field fails it.
            for (const auto& name : base.getMemberNames()) fields[name] = base[name];
        }
        EXPECT_EQ(compact(nextReport(1001, "zebdkSession")), expected(compact(fields)));
    }

    // Loaded after the cases, because they expect an empty engine version.
    ASSERT_TRUE(che::loadChatEngine());
    int build = 0;
    // The expected version and build come from the engine itself, so the test holds no copy of
    // them. The SDK's build stays at 162 beside them.
    const std::string version = che::getChatEngineVersionEx(&build);
    call_->joinChannelSignal(join);
    const Json::Value session = nextReport(1001, "zebdkSession");
    EXPECT_EQ(session["cheVer"].asString(), version);
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(session["cheBuildNumber"].asInt(), build);
    EXPECT_EQ(session["sdkBuildNumber"].asInt(), 162);
}

TEST_F(CallReporterEventsTest, SessionCarriesTheMarkersAnEarlierEngineLeft) {
    testsupport::TempDir folder;
    struct Case {
        const char* name;
        bool joined;  // whether the earlier call got through before it ended
        bool ended;
        const char* lsid;
        const char* fsid;
    };
    // A call that joined and ended leaves nothing, one that ended without joining is handed on as
    // fsid, and one that never ended as lsid.
    const Case cases[] = {
        {"ended after joining", true, true, nullptr, nullptr},
        {"never joined", false, true, nullptr, "EARLIER"},
        {"never ended", true, false, "EARLIER", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(folder.file("orvexsdk.dat").c_str());
        makeCall(folder.path());
        std::string lastSid, failedSid;
        // Opens the earlier session in the first context; what it returns about sessions before
        // that is not used.
        context_->cacheManager()->beginSession("EARLIER", lastSid, failedSid);
        if (c.ended) context_->cacheManager()->endSession("EARLIER", c.joined);
        makeCall(folder.path());  // the earlier context saved its file

        // As the call manager hands them over for the join signal.
        context_->cacheManager()->beginSession(call_->callId, call_->lastUnendedSession, call_->lastFailedSession);
        call_->joinChannelSignal(protocol::CmdJoinChannel());
        const Json::Value session = nextReport(1001, "zebdkSession");
        // The default text tells a missing field from one that is present but empty.
        EXPECT_EQ(session.get("lsid", "<unset>").asString(), c.lsid ? c.lsid : "<unset>");
        EXPECT_EQ(session.get("fsid", "<unset>").asString(), c.fsid ? c.fsid : "<unset>");
    }
}

TEST_F(CallReporterEventsTest, LookupAndMediaServerReports) {
    // The events below hold pointers to these two, and copying an event copies the pointer, so
    // they must live as long as the cases.
    const ip::sockaddr_t answered = ip::to_address("127.0.0.9", 8000);
    const std::vector<ip::sockaddr_t> timedOut = {ip::to_address("127.0.0.10", 8000), ip::to_address("::1", 8000)};
    struct Case {
        const char* name;
        uint32_t contextCid;
        signal::UlnoEventData event;
        const char* report;
    };
    signal::UlnoEventData first;
    first.cid = 500;
    first.uid = 900;
    first.seq = 1;
    first.elapsed = 40;
    first.server = &answered;
    // Copied after the fields are set, so it has the same server, cid and time and differs only in
    // its sequence number and server code.
    signal::UlnoEventData second = first;
    second.seq = 2;
    second.serverCode = 3;
    signal::UlnoEventData refused;
    refused.code = 104;
    refused.elapsed = 5;
    refused.timedOut = &timedOut;
    signal::UlnoEventData bare;
    bare.code = 101;
    // Event cid 500 is used while the context's is 0 and gives way to 600 in the second case. The
    // first success is marked for sequence number 1 and not for 2, a server code of 3 becomes sc,
    // and a non-zero code becomes ec with success false. The timed-out servers are listed without
    // their ports.
    const Case cases[] = {
        {"first success", 0, first,
         R"({"header": {"cid": 500, "elapse": 250, "success": true}, "responseTime": 40,
             "serverIp": "127.0.0.9", "firstSuccess": true})"},
        {"a later success; the context's cid wins", 600, second,
         R"({"header": {"cid": 600, "elapse": 250, "success": true}, "responseTime": 40,
             "serverIp": "127.0.0.9", "sc": 3})"},
        {"timed out", 0, refused,
         R"({"header": {"elapse": 250, "success": false}, "responseTime": 5, "ec": 104,
             "serverIpList": ["127.0.0.10", "::1"]})"},
        {"neither server nor list", 0, bare,
         R"({"header": {"elapse": 250, "success": false}, "responseTime": 0, "ec": 101})"},
    };
    call_->joinStartMs = clock_.monotonic_ms();
    // One advance before the loop gives every case the same elapse of 250.
    clock_.advance(250);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        call_->cid = c.contextCid;
        call_->ulnoEventSignal(c.event);
        // The first event carries uid 900, yet its header is expected to have 7: the call's own
        // uid wins while it is not 0.
        EXPECT_EQ(compact(nextReport(1002, "zebdkUlno")), expected(c.report));
    }
    // The event's uid stands in for an own uid of 0.
    call_->uid = 0;
    call_->cid = 0;
    call_->ulnoEventSignal(first);
    // The same event as in the first case, so the change from 7 to 900 is due to the call's uid
    // alone.
    EXPECT_EQ(nextReport(1002, "zebdkUlno")["header"]["uid"].asInt(), 900);
    // Put back because expected() fills in 7 for the reports below.
    call_->uid = 7;

    ZebClient client(call_.get(), 1);
    // The event refers to the client, and the report takes its serverIp from this address, without
    // the port.
    client.server = ip::to_address("127.0.0.11", 4001);
    signal::ZebEventData zeb;
    zeb.client = &client;
    // A login count of 1 without an error code is marked as the first success.
    zeb.loginCount = 1;
    zeb.elapsed = 60;
    call_->cid = 600;
    call_->zebEventSignal(zeb);
    EXPECT_EQ(compact(nextReport(1003, "zebdkZeb")),
              expected(R"({"header": {"cid": 600, "elapse": 250, "success": true}, "responseTime": 60,
                           "serverIp": "127.0.0.11", "firstSuccess": true, "channelCount": 0})"));
    // With count 2 the mark is gone. Code 107 becomes ec, and the detail, 2, becomes sc.
    zeb.loginCount = 2;
    zeb.code = 107;
    zeb.detail = 2;
    call_->zebEventSignal(zeb);
    EXPECT_EQ(compact(nextReport(1003, "zebdkZeb")),
              expected(R"({"header": {"cid": 600, "elapse": 250, "success": false}, "responseTime": 60,
                           "serverIp": "127.0.0.11", "ec": 107, "sc": 2, "channelCount": 0})"));
}

TEST_F(CallReporterEventsTest, OnlyTheFirstPeerIsReportedUntilTheNextJoin) {
    // Unacknowledged, every report stays pending for the statistics line.
    ASSERT_TRUE(standIn_.control("silence", context_->eventEngine()));
    // Peer 4000000000 is reported and peer 12, coming second, is not. The large uid must also
    // arrive unsigned.
    call_->peerOnlineSignal(4000000000u, 300);
    call_->peerOnlineSignal(12, 400);
    EXPECT_TRUE(reporter_->peerReported());
    EXPECT_EQ(compact(nextReport(1006, "zebdkPeer")),
              expected(R"({"header": {"elapse": 300}, "peerUid": 4000000000})"));
    // The join clears the flag, so peer 12 is the first one again and gets its report with an
    // elapse of 500.
    call_->joinChannelSignal(protocol::CmdJoinChannel());
    EXPECT_FALSE(reporter_->peerReported());
    nextReport(1001, "zebdkSession");  // the second peer's report sent none before it
    call_->peerOnlineSignal(12, 500);
    EXPECT_EQ(compact(nextReport(1006, "zebdkPeer")), expected(R"({"header": {"elapse": 500}, "peerUid": 12})"));

    // Capturing has to begin before the leave signal, which writes the statistics line.
    LogCapture log;
    call_->leaveChannelSignal();
    EXPECT_EQ(compact(nextReport(1005, "zebdkQuit")), expected(R"({"header": {}})"));
    // Four reports were sent: peer, session, peer and quit. None was acknowledged, so four are
    // also pending.
    EXPECT_TRUE(log.contains(1, "[rs] report stats: TX 4 N/A 4"));
}

TEST_F(CallReporterEventsTest, FrameAndNetworkReports) {
    // True selects the local report, which leaves out the uid 5; false below selects the remote
    // one, which has it as peerUid.
    call_->firstVideoFrameSignal(true, 5, 640, 360, 80);
    EXPECT_EQ(compact(nextReport(1007, "zebdkViLocalFrame")),
              expected(R"({"header": {"elapse": 80}, "width": 640, "height": 360})"));
    // The elapse comes with the signal and is passed on as it is, even when negative; it is not
    // computed from the join.
    call_->firstVideoFrameSignal(false, 5, 320, 180, -3);
    EXPECT_EQ(compact(nextReport(1008, "zebdkViRemoteFrame")),
              expected(R"({"header": {"elapse": -3}, "peerUid": 5, "width": 320, "height": 180})"));
    call_->firstRemoteVideoDecodedSignal(6, 160, 90, 120);
    EXPECT_EQ(compact(nextReport(1024, "zebdkViRemoteFrameDecoded")),
              expected(R"({"header": {"elapse": 120}, "peerUid": 6, "width": 160, "height": 90})"));

    // Unlike the session report, the network report keeps an empty address.
    network::network_info_t mobile;
    // No address is set on this network, so localIp is expected as an empty string.
    mobile.type = 5;
    mobile.subtype = 2;
    mobile.rssi = -90;
    mobile.level = 1;
    network_.apply(*context_, mobile);
    // The signal carries neither the address nor the signal figures: the report reads them from
    // the network applied above, which therefore has to come first.
    call_->networkChangedSignal(false, 1, 5);
    EXPECT_EQ(compact(nextReport(1020, "zebdkNetworkInformation")),
              expected(R"({"header": {}, "localIp": "", "networkType": 5, "networkSubType": 2, "rssi": -90,
                           "siglevel": 1})"));
    // Wifi with the region flag at 1 adds ssid and bssid, and the rssi of the mobile network is
    // gone.
    network_.apply(*context_, enginetest::wifi("02:00:00:00:00:07"));
    call_->regionFlag = 1;
    call_->networkChangedSignal(false, 5, 2);
    EXPECT_EQ(compact(nextReport(1020, "zebdkNetworkInformation")),
              expected(R"({"header": {}, "localIp": "127.0.0.1", "networkType": 2, "networkSubType": 0,
                           "siglevel": 0, "ssid": "test", "bssid": "02:00:00:00:00:07"})"));
}

TEST_F(CallReporterEventsTest, PeerToPeerReports) {
    call_->joinStartMs = clock_.monotonic_ms();
    // The clock stays here for the rest of the test, so all the peer-to-peer reports have an
    // elapse of 20.
    clock_.advance(20);
    const uint64_t big = 0x8000000000000001ULL;  // stored unchanged, read back as i64

    AddressInfoMap external;
    external[{"1.2.3.4", {5}}] = {"9.9.9.9", {1}};
    external[{"1.2.3.4", {5, 6}}] = {"8.8.8.8", {2}};  // same text, later in the map
    external[{"fe80::1", {}}] = {"bad", {3}};
    const std::vector<orvex::commons::address_info_v2> local = {{"10.0.0.1", {7000}}, {"::1", {7001}}};
    call_->p2pJoinIceSignal(3, 100, external, local);
    EXPECT_EQ(compact(nextReport(1014, "zebdkJoinIce")),
              expected(R"({"header": {"elapse": 20}, "peerUid": 3, "openTs": 100,
                           "externalAddresses": {"1.2.3.4:5": "8.8.8.8:2", "fe80::1:0": ""},
                           "localAddress": ["10.0.0.1:7000", "::1:7001"]})"));

    // The time is 2^63 + 1. Read as a signed 64-bit value that is 2^63 + 1 - 2^64 =
    // -9223372036854775807.
    call_->p2pStartStunSignal(3, 100, big);
    EXPECT_EQ(compact(nextReport(1012, "zebdkStartStun")),
              expected(R"({"header": {"elapse": 20}, "peerUid": 3, "openTs": 100,
                           "joinIceTs": -9223372036854775807})"));
    // The times are passed on as given; the clock supplies only elapse and lts.
    call_->p2pPeerProbeSignal(3, 100, 110, 120, "5.6.7.8:9");
    EXPECT_EQ(compact(nextReport(1015, "zebdkSuccStun")),
              expected(R"({"header": {"elapse": 20}, "peerUid": 3, "openTs": 100, "joinIceTs": 110,
                           "startStunTs": 120, "peerAddr": "5.6.7.8:9"})"));
    // Takes the same times as the probe and adds the 130 of its success.
    call_->p2pSendBeginSignal(3, 100, 110, 120, 130);
    EXPECT_EQ(compact(nextReport(1013, "zebdkSendDataBeginning")),
              expected(R"({"header": {"elapse": 20}, "peerUid": 3, "openTs": 100, "joinIceTs": 110,
                           "startStunTs": 120, "succStunTs": 130})"));
    // 0xFFFF has all 16 bits set, so as a signed 16-bit status it is -1.
    call_->p2pSwitchSignal(0xFFFF);
    EXPECT_EQ(compact(nextReport(1018, "zebdkP2PSwitch")),
              expected(R"({"header": {"elapse": 20}, "status": -1, "reportTs": )" +
                       std::to_string(clock_.wall_ms()) + "}"));
    // The empty last argument must still appear as destIp, not be left out.
    call_->p2pStunStatSignal(2, "s", "r", "f", "t", "1.1.1.1", "");
    EXPECT_EQ(compact(nextReport(1019, "zebdkP2PStunStat")),
              expected(R"({"header": {"elapse": 20}, "code": 2, "stunId": "s", "resource": "r", "fromId": "f",
                           "toId": "t", "sourceIp": "1.1.1.1", "destIp": ""})"));
}

}  // namespace
