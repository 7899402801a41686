// Two engines join one channel through the channel-lookup stand-in
// (testing/rtc/lookup_server.py), which names the relay stand-in
// (testing/rtc/relay_server.py) as the channel's media server.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "call_context.h"
#include "engine_events.h"
#include "engine_test_support.h"
#include "json_wrapper.h"
#include "log.h"
#include "rtc_context.h"
#include "rtc_engine_impl.h"
#include "rtc_standin.h"
#include "test_support.h"

using namespace orvex::rtc;

namespace {

constexpr char kLookupAddress[] = "127.0.0.43";
constexpr char kRelayAddress[] = "127.0.0.44";

// The relay stand-in on its own address at a free port.
class RelayStandIn : public RtcStandIn {
public:
    RelayStandIn() : RtcStandIn(RELAY_SERVER, {"--address", kRelayAddress, "--port", "0"}) {}
};

// The lookup stand-in on its own address at a free port, UDP and TCP,
// naming the relay.
class LookupStandIn : public RtcStandIn {
public:
    explicit LookupStandIn(int relayPort)
        : RtcStandIn(LOOKUP_SERVER, {"--address", kLookupAddress, "--port", "0", "--media-address", kRelayAddress,
                                     "--media-port", std::to_string(relayPort)}) {}
    bool control(const std::string& line) { return RtcStandIn::control(line, nullptr); }
    bool waitFor(const std::function<bool(const Json::Value&)>& match, Json::Value& found) {
        return RtcStandIn::waitFor(match, found, nullptr);
    }
};

// Threads of engines in this process (system names cut to 15 characters):
// each engine's worker and delivery thread, and while it is in a call the
// network probe of its system monitor ("RtcEngineProbeThread"), which comes
// with the call's monitor at some point after the join.
std::vector<std::string> engineThreadNames(bool withProbes) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::string name = testsupport::readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            if (name.rfind("RtcEngine", 0) != 0) continue;
            if (withProbes || name != "RtcEngineProbeT") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string engineThreadList() {
    std::string out;
    for (const std::string& name : engineThreadNames(true)) out += " " + name;
    return out;
}

// A thread an engine starts carries its name until it names itself: a count
// is read once it has settled at `expected`.
bool engineThreadsSettleAt(size_t expected, bool withProbes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engineThreadNames(withProbes).size() != expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Member {
    explicit Member(int lookupPort) {
        RtcEngineContextEx record;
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
    // The call context's channel id, read once the worker has done all
    // queued before.
    uint32_t cid() {
        orvex::commons::cjson::JsonWrapper answer;
        if (engine->getParameters("[]", answer) != 0) return 0;
        auto* call = static_cast<CallContext*>(engine->getContext()->getTaskContext(kCallTaskId));
        return call ? call->cid : 0;
    }

    testsupport::TempDir config, data, plugins;
    EngineEvents events;
    RtcEngine* engine = nullptr;
    int initialized = -1;
    int configured = -1;
};

// The uid of a "join(channel,uid,elapsed)" line.
uint32_t joinedUid(const std::string& line) {
    const size_t first = line.find(',');
    const size_t second = line.find(',', first + 1);
    if (first == std::string::npos || second == std::string::npos) return 0;
    return static_cast<uint32_t>(std::stoul(line.substr(first + 1, second - first - 1)));
}

class RtcEngineJoinTest : public ::testing::Test {
protected:
    // No media engine: its threads would take the worker's name from the
    // thread that starts them and blur the count of the engines' own.
    RtcEngineJoinTest() {
        setMediaEngineFactory([](CallContext&) { return std::unique_ptr<MediaEngine>(); });
    }
    ~RtcEngineJoinTest() override { setMediaEngineFactory(nullptr); }

    enginetest::NetworkScope network_;
    RelayStandIn relay_;
    LookupStandIn lookup_{relay_.port()};
};

TEST_F(RtcEngineJoinTest, TwoEnginesJoinOneChannelAndLeave) {
    ASSERT_GT(lookup_.port(), 0);
    {
        Member a(lookup_.port()), b(lookup_.port());
        ASSERT_EQ(a.initialized, 0);
        ASSERT_EQ(b.initialized, 0);
        ASSERT_EQ(a.configured, 0);
        ASSERT_EQ(b.configured, 0);
        for (Member* m : {&a, &b}) {
            EXPECT_EQ(m->events.waitFor("api(rtc.api.start_engine").line, "api(rtc.api.start_engine,0)");
            EXPECT_EQ(m->engine->joinChannel(nullptr, "room", nullptr, 0), 0);
        }
        EXPECT_TRUE(engineThreadsSettleAt(4, false)) << "engine threads:" << engineThreadList();

        std::set<uint32_t> joined;
        std::set<long> deliveryThreads;
        for (Member* m : {&a, &b}) {
            EXPECT_EQ(m->events.waitFor("api(rtc.api.join_channel").line, "api(rtc.api.join_channel,0)");
            const auto join = m->events.waitFor("join(room,");
            ASSERT_NE(join.line, "<timed out>");
            joined.insert(joinedUid(join.line));
        }
        ASSERT_EQ(joined.size(), 2u);

        // Each join took the uid of a reply of the stand-in (the client asks
        // over UDP and TCP, so a member may have been given two), and both
        // members the one channel id.
        std::set<uint32_t> assigned;
        uint32_t standInCid = 0;
        while (!std::includes(assigned.begin(), assigned.end(), joined.begin(), joined.end())) {
            Json::Value request;
            ASSERT_TRUE(lookup_.waitFor([](const Json::Value& r) { return r["event"] == "request"; }, request));
            EXPECT_EQ(request["channel"], "room");
            EXPECT_EQ(request["key"], "app");
            EXPECT_EQ(request["uri"], 36);
            assigned.insert(request["reply"]["uid"].asUInt());
            if (standInCid == 0) standInCid = request["reply"]["cid"].asUInt();
            EXPECT_EQ(request["reply"]["cid"].asUInt(), standInCid);
        }
        for (Member* m : {&a, &b}) EXPECT_EQ(m->cid(), standInCid);
        // Both logged in to the relay the lookup named, with those ids.
        std::set<uint32_t> loggedIn;
        while (loggedIn.size() < joined.size()) {
            Json::Value login;
            ASSERT_TRUE(relay_.waitFor([](const Json::Value& r) { return r["event"] == "login" && r["res"] == 0; },
                                       login, nullptr));
            EXPECT_EQ(login["cid"].asUInt(), standInCid);
            loggedIn.insert(login["uid"].asUInt());
        }
        EXPECT_EQ(loggedIn, joined);

        for (Member* m : {&a, &b}) {
            EXPECT_EQ(m->engine->leaveChannel(), 0);
            EXPECT_EQ(m->events.waitFor("api(rtc.api.leave_channel").line, "api(rtc.api.leave_channel,0)");
            EXPECT_EQ(m->events.waitFor("leave").line, "leave");
            std::set<long> threads;
            for (const auto& e : m->events.events()) {
                EXPECT_EQ(e.thread, "RtcEngineNotificationThread") << e.line;
                threads.insert(e.tid);
            }
            EXPECT_EQ(threads.size(), 1u);
            deliveryThreads.insert(*threads.begin());
        }
        EXPECT_EQ(deliveryThreads.size(), 2u);

        a.engine->releaseAfterStop();
        b.engine->releaseAfterStop();
    }
    EXPECT_TRUE(engineThreadsSettleAt(0, true)) << "engine threads:" << engineThreadList();
}

TEST_F(RtcEngineJoinTest, ARefusedChannelGivesTheLookupError) {
    ASSERT_GT(lookup_.port(), 0);
    ASSERT_TRUE(lookup_.control("refuse closed 7"));
    Member a(lookup_.port());
    ASSERT_EQ(a.initialized, 0);
    ASSERT_EQ(a.configured, 0);
    EXPECT_EQ(a.engine->joinChannel("dynamic-key", "closed", "info", 0), 0);
    Json::Value request;
    ASSERT_TRUE(lookup_.waitFor([](const Json::Value& r) { return r["event"] == "request"; }, request));
    EXPECT_EQ(request["key"], "dynamic-key");
    EXPECT_EQ(request["info"], "info");
    EXPECT_EQ(request["reply"]["code"], 7);
    EXPECT_EQ(a.events.waitFor("error(").line, "error(102)");
    EXPECT_EQ(a.cid(), 0u);
    for (const auto& e : a.events.events()) EXPECT_EQ(e.line.rfind("join(", 0), std::string::npos) << e.line;
    a.engine->releaseAfterStop();
}

TEST_F(RtcEngineJoinTest, CommandsQueuedBeforeTheReleaseAreExecuted) {
    ASSERT_GT(lookup_.port(), 0);
    std::mutex mutex;
    std::vector<std::string> lines;
    orvex::commons::set_log_sink([&](int, const char* text) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(text);
    });
    Member a(lookup_.port());
    ASSERT_EQ(a.initialized, 0);
    EXPECT_EQ(a.engine->joinChannel(nullptr, "late", nullptr, 0), 0);
    EXPECT_EQ(a.engine->leaveChannel(), 0);
    a.engine->releaseAfterStop();
    orvex::commons::set_log_sink({});

    // The join queued right before the release ran on the worker (its lookup
    // reached the server), and the call ended there before the loop stopped.
    Json::Value request;
    ASSERT_TRUE(lookup_.waitFor([](const Json::Value& r) { return r["event"] == "request"; }, request));
    EXPECT_EQ(request["channel"], "late");
    auto at = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return int(i);
        }
        return -1;
    };
    ASSERT_GE(at("API call to leave channel"), 0);
    ASSERT_GE(at("***CALL END"), 0);
    ASSERT_GE(at("Orvex Rtc Engine stopped"), 0);
    EXPECT_LT(at("***CALL END"), at("Orvex Rtc Engine stopped"));
    EXPECT_EQ(at("failed to leave channel"), -1);
}

}  // namespace
