// Two engines join one channel through the lookup and relay stand-ins; each
// engine's reports reach its own report stand-in.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "call_context.h"
#include "engine_events.h"
#include "engine_test_support.h"
#include "json_wrapper.h"
#include "report_service.h"
#include "report_standin.h"
#include "rtc_context.h"
#include "rtc_engine_impl.h"
#include "rtc_standin.h"
#include "test_support.h"

using namespace orvex::rtc;

namespace {

// Separate loopback addresses keep the servers apart; the relay and the lookup also take port 0,
// so the system picks free ports and port() tells which.
constexpr char kLookupAddress[] = "127.0.0.100";
constexpr char kRelayAddress[] = "127.0.0.110";
constexpr char kReportAddressA[] = "127.0.0.101";
constexpr char kReportAddressB[] = "127.0.0.120";

class RelayStandIn : public RtcStandIn {
public:
    RelayStandIn() : RtcStandIn(RELAY_SERVER, {"--address", kRelayAddress, "--port", "0"}) {}
};

// Gets the relay's real port as an argument because the lookup has to name the relay's address to
// engines that ask it, so the relay must be running first.
class LookupStandIn : public RtcStandIn {
public:
    explicit LookupStandIn(int relayPort)
        : RtcStandIn(LOOKUP_SERVER, {"--address", kLookupAddress, "--port", "0", "--media-address", kRelayAddress,
                                     "--media-port", std::to_string(relayPort)}) {}
};

struct Member {
    explicit Member(int lookupPort) {
        RtcEngineContextEx record;
        // The engine gets a raw pointer to this member, so events has to outlive it.
        record.eventHandler = &events;
        record.isExHandler = true;
        record.appId = "app";
        record.configDirectory = config.path();
        record.dataDirectory = data.path();
        record.pluginDirectory = plugins.path();
        engine = new RtcEngine(enginetest::silentWatcher());
        initialized = engine->initializeEx(record);
        const std::string lookup = std::string("{\"rtc.ulno_list\":[\"") + kLookupAddress +
                                   "\"],\"rtc.ulno_port\":" + std::to_string(lookupPort) + "}";
        configured = engine->setParameters(lookup.c_str());
    }
    // The body runs before the members are destroyed, so the engine is released while its event
    // handler and directories still exist.
    ~Member() { engine->releaseAfterStop(); }
    // The call's channel id, read once the worker has done all queued before.
    uint32_t cid() {
        orvex::commons::cjson::JsonWrapper answer;
        // The empty list asks for no value and the answer is dropped: the query serves to wait for
        // the worker. A failed query gives 0, the same as having no call.
        if (engine->getParameters("[]", answer) != 0) return 0;
        auto* call = static_cast<CallContext*>(engine->getContext()->getTaskContext(kCallTaskId));
        return call ? call->cid : 0;
    }

    testsupport::TempDir config, data, plugins;
    EngineEvents events;
    RtcEngine* engine = nullptr;
    // Starts at -1 so that a step that never ran cannot pass for the success value 0.
    int initialized = -1;
    int configured = -1;
};

// The members, and with them the servers, start before the constructor body runs. The media
// factory and the environment variables belong to the whole process, so the destructor puts them
// back for the next test.
class ReportedCallTest : public ::testing::Test {
protected:
    ReportedCallTest() {
        // A null media engine lets the calls join, report and leave without any media.
        setMediaEngineFactory([](CallContext&) { return std::unique_ptr<MediaEngine>(); });
        ::setenv(kReportHostVariable, "", 1);
    }
    ~ReportedCallTest() override {
        setMediaEngineFactory(nullptr);
        ::unsetenv(kReportServersVariable);
        ::unsetenv(kReportHostVariable);
    }

    // The first report of `uri` at `standIn`, its member's header.
    static Json::Value header(ReportStandIn& standIn, int uri, const char* member) {
        // A record without an item reads as uri 0, because JsonCpp gives null for a missing key
        // and 0 for null, so the search passes over it. After a timeout the failure is recorded
        // and a null value returned, on which the caller's comparisons fail without crashing.
        Json::Value datagram;
        if (!standIn.waitFor([uri](const Json::Value& r) { return r["item"]["uri"].asInt() == uri; }, datagram,
                             nullptr)) {
            ADD_FAILURE() << "no report " << uri;
            return {};
        }
        return datagram["item"][member]["header"];
    }

    enginetest::NetworkScope network_;
    RelayStandIn relay_;
    // Must stay below relay_, since its initializer reads the relay's port.
    LookupStandIn lookup_{relay_.port()};
    ReportStandIn reportA_{REPORT_SERVER, THRIFT_PY_DIR, kReportAddressA};
    ReportStandIn reportB_{REPORT_SERVER, THRIFT_PY_DIR, kReportAddressB};
};

void useReportServer(const ReportStandIn& standIn, const char* address) {
    const std::string servers = std::string(address) + ":" + std::to_string(standIn.port());
    ::setenv(kReportServersVariable, servers.c_str(), 1);
}

TEST_F(ReportedCallTest, EachSideReportsItsJoinLookupAndQuit) {
    ASSERT_GT(lookup_.port(), 0);
    ASSERT_GT(reportA_.port(), 0);
    ASSERT_GT(reportB_.port(), 0);
    // Keeps the session report taken at the join, so that its sid can be compared with the later
    // reports of the same call.
    struct Side {
        Member* member;
        ReportStandIn* report;
        uint32_t uid;
        Json::Value session;
    };
    // The report service reads its servers when the first report of its
    // engine is made: each side's session report is awaited before the
    // variable changes for the other. The variable exists throughout, so the
    // change replaces its value in place under the running engine.
    useReportServer(reportA_, kReportAddressA);
    Member a(lookup_.port()), b(lookup_.port());
    Side sides[] = {{&a, &reportA_, 1111, {}}, {&b, &reportB_, 2222, {}}};
    for (Side& side : sides) {
        ASSERT_EQ(side.member->initialized, 0);
        ASSERT_EQ(side.member->configured, 0);
        if (side.report == &reportB_) useReportServer(reportB_, kReportAddressB);
        ASSERT_EQ(side.member->engine->joinChannel(nullptr, "room", nullptr, side.uid), 0);
        side.session = header(*side.report, 1001, "zebdkSession");
    }
    // Both joins are awaited before a cid is read, since it may still be 0 until then.
    for (Side& side : sides) ASSERT_NE(side.member->events.waitFor("join(room,").line, "<timed out>");
    const uint32_t cid = a.cid();
    ASSERT_NE(cid, 0u);
    // Both sides named the channel "room", so the lookup must have given them the same id; its
    // value is not fixed by the test.
    EXPECT_EQ(b.cid(), cid);

    for (Side& side : sides) {
        SCOPED_TRACE(side.uid);
        // At the join the call has its own uid but no channel id yet.
        EXPECT_EQ(side.session["uid"].asUInt(), side.uid);
        EXPECT_FALSE(side.session.isMember("cid"));
        const Json::Value lookup = header(*side.report, 1002, "zebdkUlno");
        EXPECT_EQ(lookup["uid"].asUInt(), side.uid);
        EXPECT_EQ(lookup["cid"].asUInt(), cid);
        // The sid ties the reports of one call together, so the lookup and quit reports must
        // repeat the one from the session report.
        EXPECT_EQ(lookup["sid"], side.session["sid"]);
        EXPECT_TRUE(lookup["success"].asBool());
        // Side a leaves while b is still in the channel, so b's own lookup and quit reports are
        // checked after its peer has gone.
        EXPECT_EQ(side.member->engine->leaveChannel(), 0);
        EXPECT_EQ(side.member->events.waitFor("leave").line, "leave");
        const Json::Value quit = header(*side.report, 1005, "zebdkQuit");
        EXPECT_EQ(quit["uid"].asUInt(), side.uid);
        EXPECT_EQ(quit["cid"].asUInt(), cid);
        EXPECT_EQ(quit["sid"], side.session["sid"]);
    }
    // Sharing a channel does not mean sharing a sid: it belongs to one side's call.
    EXPECT_NE(sides[0].session["sid"], sides[1].session["sid"]);
    // Of what each server received so far, nothing came from the other side.
    for (Side& side : sides) {
        for (const Json::Value& record : side.report->records) {
            const Json::Value& item = record["item"];
            if (record["event"] != "datagram" || !item.isObject()) continue;
            // An item holds its uri and one member, so any other name found here is the member
            // whose header is checked.
            for (const auto& name : item.getMemberNames()) {
                if (name == "uri") continue;
                const Json::Value& header = item[name]["header"];
                // Some headers carry no uid, the counter report's among them, and these say
                // nothing about their side.
                if (header.isMember("uid")) {
                    EXPECT_EQ(header["uid"].asUInt(), side.uid) << name;
                }
            }
        }
    }
}

TEST_F(ReportedCallTest, TheLastErrorOfACallReachesTheCounterReport) {
    ASSERT_GT(lookup_.port(), 0);
    ASSERT_GT(reportA_.port(), 0);
    useReportServer(reportA_, kReportAddressA);
    Member a(lookup_.port());
    ASSERT_EQ(a.initialized, 0);
    ASSERT_EQ(a.configured, 0);
    ASSERT_EQ(a.engine->joinChannel(nullptr, "room", nullptr, 1111), 0);
    ASSERT_NE(a.events.waitFor("join(room,").line, "<timed out>");
    // A second join while in the call is refused with 17 on the linked call.
    ASSERT_EQ(a.engine->joinChannel(nullptr, "room", nullptr, 1111), 0);
    // The refused join still returned 0 above: the refusal comes later, as an event, so the test
    // has to wait for it.
    ASSERT_EQ(a.events.waitFor("error(").line, "error(17)");
    Json::Value datagram;
    // Counter reports made before the error lack id 18, so the search goes on until one has it and
    // does not stop at the first uri 1000.
    const bool reported = reportA_.waitFor(
        [](const Json::Value& r) {
            if (r["item"]["uri"].asInt() != 1000) return false;
            for (const Json::Value& item : r["item"]["zebdkCounter"]["items"]) {
                if (item["id"].asInt() == 18) return true;
            }
            return false;
        },
        datagram, nullptr);
    ASSERT_TRUE(reported) << "no counter report with the last code";
    for (const Json::Value& item : datagram["item"]["zebdkCounter"]["items"]) {
        if (item["id"].asInt() == 18) {
            // The value is the error code itself, 17, not a count of errors.
            EXPECT_EQ(item["value"].asInt(), 17);
        }
    }
    EXPECT_EQ(a.engine->leaveChannel(), 0);
    EXPECT_EQ(a.events.waitFor("leave").line, "leave");
}

}  // namespace
