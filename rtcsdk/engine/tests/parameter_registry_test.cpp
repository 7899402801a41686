/*
 * Feeds JSON set texts and read requests to a ParameterRegistry and compares three results: what
 * the fake owners were handed, which api events reached the handler, and which values stayed
 * pending. The fixture chains handler, notification and registry, and FakeOwner plays an exact,
 * prefix or fallback handler depending on how a test registers it. Tests change its public fields
 * between steps to steer the next outcome. Events arrive on another thread, so they are read
 * through take(), which waits for them and empties the record; a step that skips it leaves its
 * events to the next check.
 */
#include "parameter_registry.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine_notification.h"
#include "log_capture.h"
#include "recording_handler.h"

using namespace orvex::rtc;
using orvex::commons::cjson::JsonWrapper;
using Events = std::vector<std::string>;

namespace {

// Proves a text is valid JSON by reading it with another parser.
Json::Value reparse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a parse
    // failure the test goes on with whatever value the parser left.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
    return value;
}

// An owner that records what it is given and answers as told.
class FakeOwner : public IRtcParameter {
public:
    int setValue(const std::string& key, const JsonWrapper& value, bool& handled) override {
        // Recorded before handled is touched, so the suffix shows the flag as it came in: true for
        // a live set, false for a replay of a pending value.
        sets.push_back(key + "=" + value.toString(false) + (handled ? "" : " (replay)"));
        if (decline) handled = false;
        // A key in refused overrides result, which lets one prefix owner take some keys and refuse
        // others in the same pass. The code is independent of decline: a handler can decline and
        // still return 0.
        return refused.count(key) ? refuseCode : result;
    }
    int getValue(const std::string& key, const char* argument, JsonWrapper& value) override {
        gets.push_back(key + "|" + (argument ? argument : "null"));
        // With no answer set, the read fails with -2 and value is left alone, though the request
        // is already recorded in gets.
        if (answer.empty()) return -2;
        value.parse(answer.c_str());
        return 0;
    }

    int result = 0;
    bool decline = false;
    std::set<std::string> refused;
    int refuseCode = -7;
    std::string answer;
    std::vector<std::string> sets;
    std::vector<std::string> gets;
};

class RegistryTest : public ::testing::Test {
protected:
    Events take() { return handler.take(notification); }
    std::string pending() const { return registry.pendingValues().toString(false); }

    // Order matters: the notification holds a pointer to the handler and the registry one to the
    // notification, so each is built after, and destroyed before, what it points to.
    RecordingHandler handler;
    RtcEngineNotification notification{nullptr, &handler, true};
    ParameterRegistry registry{&notification};
};

TEST_F(RegistryTest, UnownedKeysAreReportedKeptOrDropped) {
    // Nobody is registered here. Without keepPending a key is reported with code 1. With it,
    // "rtc.a" is kept with its nested value, "plain" leaves neither an event nor a pending entry,
    // and the empty name is reported either way.
    const struct {
        const char* text;
        bool keepPending;
        Events events;
        const char* pending;
    } cases[] = {
        {R"({"":1})", true, {"api(,1)"}, "{}"},
        {R"({"":1})", false, {"api(,1)"}, "{}"},
        {R"({"plain":1})", true, {}, "{}"},
        {R"({"plain":1,"rtc.b":2})", false, {"api(plain,1)", "api(rtc.b,1)"}, "{}"},
        {R"({"rtc.a":{"x":[1,2]}})", true, {}, R"({"rtc.a":{"x":[1,2]}})"},
    };
    for (const auto& c : cases) {
        // A new registry for each row keeps pending values from leaking into the next one; the
        // notification is shared, so take() still sees the events.
        ParameterRegistry fresh(&notification);
        fresh.setParameters(c.text, c.keepPending, false);
        EXPECT_EQ(take(), c.events) << c.text;
        EXPECT_EQ(fresh.pendingValues().toString(false), c.pending) << c.text;
        reparse(fresh.pendingValues().toString(false));
    }
}

TEST_F(RegistryTest, PendingValueReplaysSilentlyToLaterOwner) {
    registry.setParameters(R"({"rtc.late":5,"rtc.other":"x"})", true, false);
    FakeOwner owner;
    // Starts after the set above, so an empty capture speaks for the registration and its replay
    // alone.
    LogCapture log;
    EXPECT_TRUE(registry.registerParameterEx("rtc.late", &owner));
    EXPECT_EQ(owner.sets, Events{"rtc.late=5 (replay)"});
    EXPECT_EQ(pending(), R"({"rtc.other":"x"})");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(take(), Events{});

    // Now owned: taken and reported.
    registry.setParameters(R"({"rtc.late":6})", true, false);
    EXPECT_EQ(take(), Events{"api(rtc.late,0)"});
    EXPECT_TRUE(registry.unregisterParameterEx("rtc.late"));
    EXPECT_FALSE(registry.unregisterParameterEx("rtc.late"));
}

TEST_F(RegistryTest, RefusedReplayStaysPending) {
    registry.setParameters(R"({"rtc.k":1})", true, false);
    FakeOwner owner;
    // A replay arrives with handled already false, so the failing code is what keeps the entry
    // here; the owner does not decline.
    owner.result = -2;
    registry.registerParameterEx("rtc.k", &owner);
    EXPECT_EQ(pending(), R"({"rtc.k":1})");
}

TEST_F(RegistryTest, HandlerOrderAndDeclining) {
    FakeOwner exact, fallback, prefix;
    exact.decline = true;
    exact.result = 0;
    registry.registerParameterEx("rtc.d", &exact);
    registry.setFallbackHandler(&fallback);

    // An exact handler that declines with 0 skips the fallback.
    registry.setParameters(R"({"rtc.d":1})", false, false);
    EXPECT_EQ(take(), Events{"api(rtc.d,0)"});
    EXPECT_TRUE(fallback.sets.empty());

    // Declined with a code: the fallback is asked, then a prefix owner.
    exact.result = -2;
    fallback.decline = true;
    fallback.result = -2;
    registry.registerParameter("rtc.", &prefix);
    // The prefix owner fails without declining, which makes its answer final: -7 is reported as 7,
    // and the value is not kept although keepPending is true.
    prefix.result = -7;
    registry.setParameters(R"({"rtc.d":2})", true, false);
    // Neither line has the replay suffix, so handled is true again for each handler even though
    // the one before cleared it.
    EXPECT_EQ(fallback.sets, Events{"rtc.d=2"});
    EXPECT_EQ(prefix.sets, Events{"rtc.d=2"});
    EXPECT_EQ(take(), Events{"api(rtc.d,7)"});  // a handler's failure is passed on, never kept
    EXPECT_EQ(pending(), "{}");

    // Everybody declines: kept pending, or the last handler's code reported.
    prefix.decline = true;
    registry.setParameters(R"({"rtc.d":3})", false, false);
    registry.setParameters(R"({"rtc.d":4})", true, false);
    // One event for two sets: 3 may not be kept and ends with the last handler's -7, while 4 is
    // kept and therefore silent.
    EXPECT_EQ(take(), Events{"api(rtc.d,7)"});
    EXPECT_EQ(pending(), R"({"rtc.d":4})");
}

TEST_F(RegistryTest, PendingNamesDifferingInCaseKeepTheLater) {
    registry.setParameters(R"({"rtc.Mode":1,"rtc.a":0})", true, false);
    registry.setParameters(R"({"rtc.mode":2})", true, false);
    const Json::Value pendingValues = reparse(pending());
    // Three names were set, but "rtc.mode" took the place of "rtc.Mode", leaving it and "rtc.a".
    EXPECT_EQ(pendingValues.size(), 2u);
    EXPECT_EQ(pendingValues["rtc.mode"].asInt(), 2);
    FakeOwner owner;
    registry.registerParameterEx("rtc.MODE", &owner);
    // The owner sees the spelling it registered with, not the one the value was stored under.
    EXPECT_EQ(owner.sets, Events{"rtc.MODE=2 (replay)"});
}

TEST_F(RegistryTest, RegistrationRefusals) {
    FakeOwner first, second;
    EXPECT_FALSE(registry.registerParameterEx("", &first));
    EXPECT_FALSE(registry.registerParameterEx("rtc.x", nullptr));
    EXPECT_FALSE(registry.registerParameter("", &first));
    // Declining with -2 keeps the value pending although the key has an owner, which sets up the
    // check on the second owner below.
    first.decline = true;
    first.result = -2;
    EXPECT_TRUE(registry.registerParameterEx("rtc.x", &first));
    registry.setParameters(R"({"rtc.x":1})", true, false);
    EXPECT_EQ(pending(), R"({"rtc.x":1})");

    EXPECT_FALSE(registry.registerParameterEx("rtc.x", &second));
    // A refused registration must not replay: "rtc.x" is still pending at this point and would
    // show up here.
    EXPECT_TRUE(second.sets.empty());
    EXPECT_TRUE(registry.registerParameter("che.", &first));
    EXPECT_FALSE(registry.registerParameter("che.", &second));
    EXPECT_TRUE(registry.unregisterParameter("che."));
    EXPECT_FALSE(registry.unregisterParameter("che."));
}

TEST_F(RegistryTest, PrefixReplayContinuesAfterEachHandler) {
    registry.setParameters(R"({"che.a":1,"che.b":2,"rtc.c":3,"che.c":4})", true, false);
    FakeOwner owner;
    // The refused key sits between two accepted ones, so stopping at the first failure would leave
    // "che.c" undelivered.
    owner.refused = {"che.b"};
    EXPECT_TRUE(registry.registerParameter("che.", &owner));
    EXPECT_EQ(owner.sets, (Events{"che.a=1 (replay)", "che.b=2 (replay)", "che.c=4 (replay)"}));
    EXPECT_EQ(pending(), R"({"che.b":2,"rtc.c":3})");

    // A second bind, as after the media engine started, takes what is left.
    owner.refused.clear();
    // Registering "che." again would be refused as taken, whereas binding offers the remaining
    // values to the owner once more.
    registry.bindParameter("che.", &owner, false);
    EXPECT_EQ(pending(), R"({"rtc.c":3})");
    EXPECT_EQ(take(), Events{});
}

TEST_F(RegistryTest, ReadRequests) {
    FakeOwner callId, media, fallback;
    callId.answer = R"("abc")";
    media.answer = "[1,2]";
    registry.registerParameterEx("rtc.call_id", &callId);
    registry.registerParameter("che.", &media);
    registry.setFallbackHandler(&fallback);

    JsonWrapper answer;
    // Five entries give two members: 5 is not a string, "" names nothing, and "rtc.unknown" goes
    // to the fallback, which has no answer.
    registry.getParameters(R"(["che.audio.get_playback_device","rtc.call_id",5,"","rtc.unknown"])", answer);
    const Json::Value parsed = reparse(answer.toString(false));
    ASSERT_TRUE(parsed.isObject());
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed["rtc.call_id"].asString(), "abc");
    EXPECT_EQ(parsed["che.audio.get_playback_device"].size(), 2u);
    EXPECT_EQ(fallback.gets, Events{"rtc.unknown|null"});

    // The argument follows the first colon; nothing after it passes null.
    registry.getParameters(R"(["rtc.call_id:","rtc.call_id:a:b"])", answer);
    EXPECT_EQ(callId.gets, (Events{"rtc.call_id|null", "rtc.call_id|null", "rtc.call_id|a:b"}));
    // Both entries are answered under the name without its argument, so the member appears twice.
    // The text is compared because a parsed object would merge the two. The members of the earlier
    // answer are gone, so a request replaces the answer.
    EXPECT_EQ(answer.toString(false), R"({"rtc.call_id":"abc","rtc.call_id":"abc"})");

    // Not an array: the answer is left as it was.
    for (const char* request : {R"({"a":1})", "garbage", "", "5"}) {
        registry.getParameters(request, answer);
        EXPECT_EQ(answer.toString(false), R"({"rtc.call_id":"abc","rtc.call_id":"abc"})") << request;
    }
    EXPECT_EQ(take(), Events{});
}

TEST_F(RegistryTest, SetTextsThatAreNotObjectsAreIgnoredSilently) {
    FakeOwner fallback;
    registry.setFallbackHandler(&fallback);
    LogCapture log;
    for (const char* text : {"not json", "[1,2]", "5", "\"rtc.x\"", "", "{\"rtc.x\":"}) {
        registry.setParameters(text, true, false);
    }
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(fallback.sets.empty());
    EXPECT_EQ(pending(), "{}");
    EXPECT_EQ(take(), Events{});
}

TEST_F(RegistryTest, LogLineAndQuietApplications) {
    FakeOwner owner;
    registry.registerParameterEx("rtc.q", &owner);
    {
        LogCapture log;
        // The space after the colon is missing from the expected log line, so the line is written
        // from the parsed value and not from the input text.
        registry.setParameters(R"({"rtc.q": 1})", false, false);
        registry.setParameters(R"({"rtc.q": 2})", false, true);
        EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{{1, R"([rp] {"rtc.q":1})"}}));
    }
    EXPECT_EQ(take(), Events{"api(rtc.q,0)"});
    EXPECT_FALSE(notification.quiet());

    // An outer quiet flag survives a nested application, quiet or not.
    notification.setQuiet(true);
    registry.setParameters(R"({"rtc.q": 3})", false, true);
    EXPECT_TRUE(notification.quiet());
    registry.setParameters(R"({"rtc.q": 4})", false, false);
    EXPECT_TRUE(notification.quiet());
    notification.setQuiet(false);
    // The one event belongs to the set of 4: the set of 3 asked for quiet, and the outer flag does
    // not silence a set that asks to be reported.
    EXPECT_EQ(take(), Events{"api(rtc.q,0)"});
}

}  // namespace
