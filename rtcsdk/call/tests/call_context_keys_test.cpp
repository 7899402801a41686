/*
 * Checks how a CallContext answers string keys that are set directly, read through the
 * ParameterRegistry it is built on, or taken from an override file. The file is applied during
 * construction, so a test has to write it before it builds the context. Some keys act instead of
 * storing a value: reading them takes or releases media engine references, and a flag creates or
 * drops a last mile test. Outcomes are judged by return code, handled flag, JSON answer and
 * captured log lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "call_context.h"
#include "call_parameters.h"
#include "engine_notification.h"
#include "fake_media_engine.h"
#include "last_mile_test.h"
#include "log.h"
#include "log_capture.h"
#include "policy_service.h"
#include "recording_service.h"
#include "test_support.h"

using namespace orvex::rtc;
using orvex::commons::cjson::JsonWrapper;

namespace {

// Presets handled to true, so a false afterwards can only come from setValue. The flag is needed
// because -2 has two meanings: with handled true the key is known but its value refused, with
// handled false the context does not own the key.
int set(CallContext& call, const std::string& key, const char* json, bool& handled) {
    handled = true;
    return call.setValue(key, JsonWrapper(json), handled);
}

TEST(CallContextKeys, OwnKeysAndTheirRefusals) {
    ParameterRegistry registry(nullptr);
    CallContext call(nullptr, registry);
    bool handled = true;

    LogCapture log;
    // Refused in turn for a stream of 4, a missing uid and an array in place of an object, none of
    // which may leave a log line.
    EXPECT_EQ(set(call, "rtc.video.request_stream", R"({"uid":7,"stream":4})", handled), -2);
    EXPECT_EQ(set(call, "rtc.video.request_stream", R"({"stream":1})", handled), -2);
    EXPECT_EQ(set(call, "rtc.video.request_stream", "[7,1]", handled), -2);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(set(call, "rtc.video.request_stream", R"({"uid":7,"stream":1})", handled), 0);
    EXPECT_TRUE(log.contains(1, "[cc] request to switch user 7 video stream to 1"));

    EXPECT_EQ(set(call, "rtc.unknown", "1", handled), -2);
    EXPECT_FALSE(handled);

    // Without a running trace service the file is only named.
    EXPECT_EQ(set(call, "rtc.log_file", "5", handled), -2);
    EXPECT_TRUE(handled);
    EXPECT_EQ(set(call, "rtc.log_file", R"("sdk.log")", handled), 0);

    // The filter is shared by the whole process, so the mask is put back below; otherwise later
    // tests would run with 2063.
    const int mask = orvex::commons::log_filter();
    EXPECT_EQ(set(call, "rtc.log_filter", R"("15")", handled), -2);
    EXPECT_TRUE(handled);
    // A fraction is cut, not rounded: 2063.9 becomes 2063, where rounding would give 2064.
    EXPECT_EQ(set(call, "rtc.log_filter", "2063.9", handled), 0);
    EXPECT_EQ(orvex::commons::log_filter(), 2063);
    orvex::commons::set_log_filter(mask);

    // Without an engine context the recording service is never ready, in a
    // call too: requests give -3.
    call.uid = 7;
    // The empty key here and the false query below give -2 although the service is not ready, so
    // the value is checked before readiness.
    EXPECT_EQ(set(call, "rtc.api.start_recording_service", R"("")", handled), -2);
    EXPECT_EQ(set(call, "rtc.api.start_recording_service", R"("key")", handled), RecordingService::kNotReady);
    EXPECT_EQ(set(call, "rtc.api.stop_recording_service", R"("key")", handled), RecordingService::kNotReady);
    EXPECT_EQ(set(call, "rtc.api.query_recording_service_status", "false", handled), -2);
    EXPECT_EQ(set(call, "rtc.api.query_recording_service_status", "true", handled), RecordingService::kNotReady);

    // Through the registry: the call id is empty while idle.
    JsonWrapper answer;
    registry.getParameters(R"(["rtc.call_id","rtc.nothing"])", answer);
    EXPECT_EQ(answer.toString(false), R"({"rtc.call_id":""})");
    call.callId = "ABC";
    registry.getParameters(R"(["rtc.call_id"])", answer);
    EXPECT_EQ(answer.toString(false), R"({"rtc.call_id":"ABC"})");
}

class OverrideFileTest : public ::testing::Test {
protected:
    void write(const std::string& text) { testsupport::writeFile(dir_.file(kOverrideFileName), text); }
    std::string read(ParameterRegistry& registry, const char* key) {
        JsonWrapper answer;
        registry.getParameters(std::string("[\"") + key + "\"]", answer);
        return answer.toString(false);
    }

    testsupport::TempDir dir_;
    // Declared before registry_, which is given its address: members are destroyed in reverse
    // order, so the notification outlives the registry.
    RtcEngineNotification notification_{nullptr, nullptr, false};
    ParameterRegistry registry_{&notification_};
};

TEST_F(OverrideFileTest, NoFileLeavesPolicyOn) {
    CallContext call(nullptr, registry_, dir_.path());
    EXPECT_FALSE(call.policyService->localOverride());
    call.policyService->applyParameters(R"({"rtc.client_type":3})");
    EXPECT_EQ(call.parameters->clientType.value(), 3);
}

TEST_F(OverrideFileTest, AnAppliedFileSetsQuietlyAndStopsPolicy) {
    write(R"({"rtc.channel_profile":1,"rtc.zeb_port":"x","rtc.later.key":5})");
    CallContext call(nullptr, registry_, dir_.path());
    EXPECT_EQ(call.parameters->channelProfile.value(), 1);
    EXPECT_EQ(call.parameters->zebPort.value(), 4001);  // refused member, others applied
    EXPECT_FALSE(notification_.quiet());
    // A key nobody owns yet waits for its owner.
    EXPECT_EQ(registry_.pendingValues().toString(false), R"({"rtc.later.key":5})");
    EXPECT_TRUE(call.policyService->localOverride());
    call.policyService->applyParameters(R"({"rtc.client_type":3})");
    // The policy's 3 is ignored because of the local override; without a file the same text takes
    // effect.
    EXPECT_EQ(call.parameters->clientType.value(), 1);
}

TEST_F(OverrideFileTest, FilesThatAreNotObjectsOrNotJson) {
    // policyOff separates a file that parses from one that sets something: [] is valid JSON, so it
    // turns the policy off while changing no parameter. The unclosed object, the empty text and
    // the oversized files leave the policy on, and channelProfile staying 0 shows that their 2 was
    // not applied.
    const struct {
        std::string text;
        bool policyOff;
    } cases[] = {
        {"[]", true},
        {R"({"rtc.channel_profile":2)", false},
        {"", false},
        // Over 1 MiB: ignored however valid it is.
        {R"({"rtc.channel_profile":2,"pad":")" + std::string(1 << 20, 'x') + "\"}", false},
        {R"({"rtc.channel_profile":2,"pad":")" + std::string(2 << 20, 'x') + "\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        write(c.text);
        CallContext call(nullptr, registry_, dir_.path());
        EXPECT_EQ(call.policyService->localOverride(), c.policyOff);
        EXPECT_EQ(call.parameters->channelProfile.value(), 0);
    }
    // Just under the limit it is applied.
    std::string fits = R"({"rtc.channel_profile":2,"pad":")";
    // The 2 taken off make room for the closing quote and brace, so the file is exactly
    // kMaxOverrideFileBytes long, a size still accepted.
    fits += std::string(kMaxOverrideFileBytes - fits.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), kMaxOverrideFileBytes);
    write(fits);
    CallContext call(nullptr, registry_, dir_.path());
    EXPECT_EQ(call.parameters->channelProfile.value(), 2);
}

}  // namespace

namespace {

int readKey(ParameterRegistry& registry, const char* key, std::string& answer) {
    JsonWrapper out;
    registry.getParameters(std::string("[\"") + key + "\"]", out);
    answer = out.toString(false);
    return 0;
}

// Two reads bring the count to 2 and the direct addRef to 3; two delref reads lower it to 1, and a
// third gets -5 because the keys have given back all they took. The engine is made on the first
// reference and destroyed with the last, so created rises to 2 only after the count has been at 0.
TEST(CallContextMediaEngine, ReferencesTakenByReadingAreCountedApart) {
    FakeMediaEngineScope fake;
    ParameterRegistry registry(nullptr);
    CallContext call(nullptr, registry);
    EXPECT_EQ(call.mediaEngine, nullptr);
    std::string answer;
    JsonWrapper out;
    EXPECT_EQ(call.getValue("rtc.addref_media_engine", nullptr, out), 0);
    EXPECT_EQ(out.toString(false), "0");
    EXPECT_EQ(fake.record.created, 1);
    readKey(registry, "rtc.addref_media_engine", answer);
    EXPECT_EQ(answer, R"({"rtc.addref_media_engine":0})");
    EXPECT_EQ(call.mediaEngineRefs, 2);
    EXPECT_EQ(fake.record.created, 1);

    // A preview reference is not the keys' to give back.
    call.addRefMediaEngine();
    EXPECT_EQ(call.getValue("rtc.delref_media_engine", nullptr, out), 0);
    EXPECT_EQ(call.getValue("rtc.delref_media_engine", nullptr, out), 0);
    EXPECT_EQ(call.mediaEngineRefs, 1);
    JsonWrapper untouched;
    EXPECT_EQ(call.getValue("rtc.delref_media_engine", nullptr, untouched), -5);
    EXPECT_FALSE(untouched.isValid());
    EXPECT_EQ(call.mediaEngineRefs, 1);
    EXPECT_EQ(fake.record.destroyed, 0);
    // Capturing starts here, so the list compared at the end holds just the three changes that
    // follow. Its last entry says ref=1, not ref=0, which proves the count was reset after
    // reaching -1.
    LogCapture log;
    call.delRefMediaEngine();
    EXPECT_EQ(call.mediaEngineRefs, 0);
    EXPECT_EQ(call.mediaEngine, nullptr);
    EXPECT_EQ(fake.record.destroyed, 1);
    // One release too many is logged with its count and settles at 0.
    call.delRefMediaEngine();
    EXPECT_EQ(call.mediaEngineRefs, 0);
    call.addRefMediaEngine();
    EXPECT_EQ(fake.record.created, 2);
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{{1, "delRef of media engine, ref=0"},
                                                                   {1, "delRef of media engine, ref=-1"},
                                                                   {1, "addRef of media engine, ref=1"}}));
}

TEST_F(OverrideFileTest, LastMileTestFromTheFileRunsAtConstruction) {
    write(R"({"rtc.lastmile_test":true})");
    LogCapture log;
    CallContext call(nullptr, registry_, dir_.path());
    ASSERT_NE(call.lastMileTest, nullptr);
    EXPECT_TRUE(log.contains(1, "[nettest] last mile test enabled"));
    int lookups = 0;
    struct Counter : sigslot::has_slots<> {
        int* count;
        void onLookup() { ++*count; }
    } counter;
    counter.count = &lookups;
    // Connected after construction, so nothing signalled by the constructor is counted and the
    // expected 1 belongs to the later switching. Declared after call, counter is destroyed first,
    // and has_slots then disconnects it.
    call.testLookupSignal.connect(&counter, &Counter::onLookup);
    // Switching it off keeps its results (without an engine no report ran:
    // quality 0, word all ones); on again makes a new probe.
    registry_.setParameters(R"({"rtc.lastmile_test":false})", false, false);
    EXPECT_EQ(call.lastMileTest, nullptr);
    EXPECT_EQ(call.lastMileResultA, 0u);
    EXPECT_EQ(call.lastMileResultB, 0xFFFFFFFFu);
    registry_.setParameters(R"({"rtc.lastmile_test":true})", false, false);
    ASSERT_NE(call.lastMileTest, nullptr);
    EXPECT_EQ(lookups, 1);
}

}  // namespace
