/*
 * Tests RtcEngineParameterImpl, the typed layer over the engine's JSON parameters, against a
 * TestRtcEngine that records what passes through it. A setter wraps its value in an object with
 * one member, noted in setTexts; a getter sends a list of names, noted in readRequests, and
 * converts the answer. The results tested are 0 for success, -1 when nobody answers, -2 for bad
 * arguments or another JSON type, and -7 for an engine that is not initialised. Strings come back
 * as IString objects that the caller must release, and a failed read leaves the caller's variable
 * as it was.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "engine_parameter.h"
#include "json_wrapper.h"
#include "rtc_string.h"
#include "test_rtc_engine.h"

using namespace orvex::rtc;
using enginetest::TestRtcEngine;
using orvex::commons::cjson::JsonWrapper;

namespace {

// Reads by length instead of up to a zero byte, and turns null into a visible mark, so a missing
// object fails a comparison instead of crashing.
std::string text(IString* s) { return s ? std::string(s->c_str(), s->length()) : "<null>"; }

// Runs each setter on the same engine and checks both the result and the exact JSON text. A
// refused value must send nothing, and a key or value must not be able to add a second member.
TEST(EngineParameter, SettersSendOneMemberOrRefuse) {
    TestRtcEngine engine;
    RtcEngineParameterImpl parameter(&engine);
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas can't capture and get the parameter object as
        // their argument.
        int (*set)(RtcEngineParameterImpl&);
        int result;
        const char* sent;  // null: nothing sent
    } cases[] = {
        {"bool", [](RtcEngineParameterImpl& p) { return p.setBool("rtc.x", true); }, 0, R"({"rtc.x":true})"},
        {"int", [](RtcEngineParameterImpl& p) { return p.setInt("rtc.x", -3); }, 0, R"({"rtc.x":-3})"},
        {"uint max", [](RtcEngineParameterImpl& p) { return p.setUInt("rtc.x", 4294967295u); }, 0,
         R"({"rtc.x":4294967295})"},
        {"number", [](RtcEngineParameterImpl& p) { return p.setNumber("rtc.x", 1.5); }, 0, R"({"rtc.x":1.5})"},
        {"string", [](RtcEngineParameterImpl& p) { return p.setString("rtc.x", "a\"b"); }, 0, R"({"rtc.x":"a\"b"})"},
        {"object of 5", [](RtcEngineParameterImpl& p) { return p.setObject("rtc.x", "5"); }, 0, R"({"rtc.x":5})"},
        {"object", [](RtcEngineParameterImpl& p) { return p.setObject("rtc.x", R"( {"a":[1]} )"); }, 0,
         R"({"rtc.x":{"a":[1]}})"},
        {"unclosed object", [](RtcEngineParameterImpl& p) { return p.setObject("rtc.x", R"({"a":1)"); }, -2,
         nullptr},
        // A value text that would close the object and add a member.
        {"value with a second member", [](RtcEngineParameterImpl& p) { return p.setObject("rtc.x", R"(1,"rtc.channel_profile":2)"); },
         -2, nullptr},
        // A key holding "," stays one member name.
        {"key with a second member", [](RtcEngineParameterImpl& p) { return p.setObject(R"(rtc.x","rtc.channel_profile)", "2"); },
         0, R"({"rtc.x\",\"rtc.channel_profile":2})"},
        {"null key", [](RtcEngineParameterImpl& p) { return p.setInt(nullptr, 1); }, -2, nullptr},
        {"empty key", [](RtcEngineParameterImpl& p) { return p.setBool("", true); }, -2, nullptr},
        {"null string", [](RtcEngineParameterImpl& p) { return p.setString("rtc.x", nullptr); }, -2, nullptr},
        {"null object", [](RtcEngineParameterImpl& p) { return p.setObject("rtc.x", nullptr); }, -2, nullptr},
        {"array", [](RtcEngineParameterImpl& p) { return p.setArray("rtc.x", JsonWrapper("[30,false]")); }, 0,
         R"({"rtc.x":[30,false]})"},
        {"array of an object", [](RtcEngineParameterImpl& p) { return p.setArray("rtc.x", JsonWrapper("{}")); }, -2,
         nullptr},
        {"empty text", [](RtcEngineParameterImpl& p) { return p.setParameters(""); }, -2, nullptr},
        {"text passed on", [](RtcEngineParameterImpl& p) { return p.setParameters(R"({"rtc.x":1,"rtc.y":2})"); }, 0,
         R"({"rtc.x":1,"rtc.y":2})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the texts of the case before, so that the size check counts this case alone.
        engine.setTexts.clear();
        EXPECT_EQ(c.set(parameter), c.result);
        if (c.sent) {
            // Has to be an ASSERT because the next line reads element 0.
            ASSERT_EQ(engine.setTexts.size(), 1u);
            EXPECT_EQ(engine.setTexts[0], c.sent);
        } else {
            EXPECT_TRUE(engine.setTexts.empty());
        }
    }
    // The smuggled member reached nothing: the profile kept its default.
    int profile = -1;
    // The variable starts at -1, so the 0 checked next must have been written by the read.
    EXPECT_EQ(parameter.getInt("rtc.channel_profile", profile), 0);
    EXPECT_EQ(profile, 0);
}

// Writes values and reads them back through the interface object, then reads some parameters that
// were never set to check their defaults.
TEST(EngineParameter, ReadsThroughTheCallContextsCells) {
    TestRtcEngine engine;
    IRtcEngineParameter* parameter = nullptr;
    // The interface object belongs to the caller from here on and is released at the end of the
    // test.
    ASSERT_EQ(engine.queryInterface(kInterfaceParameter, reinterpret_cast<void**>(&parameter)), 0);

    ASSERT_EQ(parameter->setObject("rtc.netob", R"({"a":[1,2]})"), 0);
    // Starts as null because a successful read releases the object it replaces; an uninitialised
    // pointer would be released as well.
    IString* object = nullptr;
    EXPECT_EQ(parameter->getObject("rtc.netob", object), 0);
    EXPECT_EQ(text(object), R"({"a":[1,2]})");

    // The same parameter now takes a number after holding an object, so its type is that of the
    // last value written.
    ASSERT_EQ(parameter->setUInt("rtc.netob", 4294967295u), 0);
    unsigned int big = 0;
    EXPECT_EQ(parameter->getUInt("rtc.netob", big), 0);
    EXPECT_EQ(big, 4294967295u);
    // 4294967295 does not fit an int. The read still succeeds and gives the largest int instead of
    // wrapping to -1.
    int saturated = 0;
    EXPECT_EQ(parameter->getInt("rtc.netob", saturated), 0);
    EXPECT_EQ(saturated, INT_MAX);

    // A video profile goes as an array, as the engine's setVideoProfile sends it.
    RtcEngineParameterImpl impl(&engine);
    ASSERT_EQ(impl.setArray("rtc.video.profile", JsonWrapper("[40,false]")), 0);
    IString* array = nullptr;
    EXPECT_EQ(parameter->getArray("rtc.video.profile", array), 0);
    EXPECT_EQ(text(array), "[40,false]");

    // Starts as true, and the port and period below as 0, so the defaults false, 4001 and 10000
    // can't be leftovers.
    bool enabled = true;
    int port = 0;
    double period = 0;
    IString* callId = new RtcString("old");
    EXPECT_EQ(parameter->getBool("rtc.video.enabled", enabled), 0);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(parameter->getInt("rtc.zeb_port", port), 0);
    EXPECT_EQ(port, 4001);
    EXPECT_EQ(parameter->getNumber("rtc.peer.offline_period", period), 0);
    EXPECT_EQ(period, 10000);
    EXPECT_EQ(parameter->getString("rtc.call_id", callId), 0);  // the old object is released
    // An empty call id is a successful read at this level; getCallId, tested further down, turns
    // it into -1.
    EXPECT_EQ(text(callId), "");

    // `callId` points to the object made by the read, no longer to "old", so each of the three
    // releases gives up a different string.
    object->release();
    array->release();
    callId->release();
    parameter->release();
}

// Reads that fail in two ways, all into the same few variables, which are checked once at the end.
TEST(EngineParameter, FailedReadsLeaveTheOutput) {
    TestRtcEngine engine;
    RtcEngineParameterImpl parameter(&engine);
    IString* keep = new RtcString("keep");
    bool flag = true;
    int number = 77;
    unsigned int unsignedNumber = 77;
    double real = 7.5;

    // Another JSON type: -2.
    EXPECT_EQ(parameter.getString("rtc.zeb_port", keep), -2);
    // An array does not count as an object, although both are JSON containers.
    EXPECT_EQ(parameter.getObject("rtc.video.profile", keep), -2);
    EXPECT_EQ(parameter.getArray("rtc.audio.codec", keep), -2);
    EXPECT_EQ(parameter.getBool("rtc.zeb_port", flag), -2);
    EXPECT_EQ(parameter.getInt("rtc.video.enabled", number), -2);
    EXPECT_EQ(parameter.getNumber("rtc.audio.codec", real), -2);
    // Nobody answers: -1; a write-only trigger is left out of the answer too.
    EXPECT_EQ(parameter.getInt("rtc.nobody", number), -1);
    EXPECT_EQ(parameter.getUInt("rtc.renew_channel_key", unsignedNumber), -1);
    // A null name is not refused with -2 as in the setters. It leads to an empty request list,
    // which nobody answers, so the result is -1.
    EXPECT_EQ(parameter.getInt(nullptr, number), -1);
    EXPECT_EQ(engine.readRequests.back(), "[]");

    // Had one of the failed string reads replaced the object, this text would differ.
    EXPECT_EQ(text(keep), "keep");
    EXPECT_TRUE(flag);
    EXPECT_EQ(number, 77);
    EXPECT_EQ(unsignedNumber, 77u);
    EXPECT_EQ(real, 7.5);
    keep->release();
}

// The argument is joined to the name with a colon; an empty argument leaves the colon out too.
TEST(EngineParameter, QueryParameterSendsTheArgument) {
    TestRtcEngine engine;
    RtcEngineParameterImpl parameter(&engine);
    JsonWrapper value;
    EXPECT_EQ(parameter.queryParameter("rtc.zeb_port", "arg", value), 0);
    EXPECT_EQ(engine.readRequests.back(), R"(["rtc.zeb_port:arg"])");
    // The answer is found although the request read "rtc.zeb_port:arg", so the argument does not
    // hide the parameter's value.
    EXPECT_EQ(value.toString(false), "4001");
    EXPECT_EQ(parameter.queryParameter("rtc.zeb_port", "", value), 0);
    EXPECT_EQ(engine.readRequests.back(), R"(["rtc.zeb_port"])");
}

// Backslashes become slashes one for one. In the raw string `\\` is two characters, so it turns
// into `//` and is not merged into one.
TEST(EngineParameter, ConvertPath) {
    TestRtcEngine engine;
    RtcEngineParameterImpl parameter(&engine);
    IString* path = new RtcString("old");
    EXPECT_EQ(parameter.convertPath(R"(C:\media/sounds\\ring.wav)", path), 0);
    EXPECT_EQ(text(path), "C:/media/sounds//ring.wav");
    // Empty and null paths are refused, and the result of the earlier conversion stays in `path`.
    EXPECT_EQ(parameter.convertPath("", path), -2);
    EXPECT_EQ(parameter.convertPath(nullptr, path), -2);
    EXPECT_EQ(text(path), "C:/media/sounds//ring.wav");
    path->release();
}

// A call id is handed over only if it isn't empty; otherwise the caller keeps the object it passed
// in.
TEST(EngineParameter, CallIdIsHandedOverOnlyWhenThereIsOne) {
    struct Case {
        const char* name;
        bool initialized;
        bool withCallContext;
        const char* callId;  // the call context's; null: no call context
        bool nullOutput;
        int result;
        const char* output;  // what the caller holds afterwards
    } cases[] = {
        {"in a call", true, true, "ABC", false, 0, "ABC"},
        // The empty text made by the read is let go; the caller's object stays.
        {"idle", true, true, "", false, -1, "old"},
        {"nobody answers", true, false, nullptr, false, -1, "old"},
        {"null output", true, true, "ABC", true, -2, nullptr},
        {"not initialised", false, true, "ABC", false, -7, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRtcEngine engine(c.initialized, c.withCallContext);
        // Without a call context `engine.call` is null, and so is the case's callId, which must
        // not be assigned to a string.
        if (engine.call) engine.call->callId = c.callId;
        IString* held = new RtcString("old");
        EXPECT_EQ(engine.getCallId(c.nullOutput ? nullptr : &held), c.result);
        if (c.output) {
            EXPECT_EQ(text(held), c.output);
        }
        // Releases whatever is held now: the new object after a success, "old" after a failure.
        held->release();
    }
    // An output holding nothing stays empty when there is no call.
    TestRtcEngine engine;
    IString* none = nullptr;
    EXPECT_EQ(engine.getCallId(&none), -1);
    EXPECT_EQ(none, nullptr);
}

// The state of the engine decides before names or values matter: each call gives -7, the outputs
// keep their values, and neither a write nor a read request is recorded.
TEST(EngineParameter, NotInitialisedEngineGivesMinus7AndSendsNothing) {
    TestRtcEngine engine(/*initialized=*/false);
    RtcEngineParameterImpl parameter(&engine);
    int number = 5;
    IString* keep = nullptr;
    EXPECT_EQ(parameter.setBool("rtc.video.enabled", true), -7);
    EXPECT_EQ(parameter.setObject("rtc.netob", "{}"), -7);
    EXPECT_EQ(parameter.getInt("rtc.zeb_port", number), -7);
    EXPECT_EQ(parameter.getString("rtc.call_id", keep), -7);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(keep, nullptr);
    EXPECT_TRUE(engine.setTexts.empty());
    EXPECT_TRUE(engine.readRequests.empty());
    void* out = nullptr;
    // No interface object is made either, so there is nothing to release.
    EXPECT_EQ(engine.queryInterface(kInterfaceParameter, &out), -7);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
