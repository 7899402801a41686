/*
 * Feeds typed parameter cells with JSON texts and checks the codes they return, the values they
 * keep and the callbacks they run. Most tests call a cell's setValue and getValue directly through
 * two small helpers, so the registry only serves as the cell's constructor argument; the last test
 * goes through the registry itself. Each registry is declared before its cells and so outlives
 * them. Across the tests, 0 means accepted and -2 a value of the wrong type or shape.
 */
#include "parameter_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace orvex::rtc;
using orvex::commons::cjson::JsonWrapper;

namespace {

// Sets a cell directly, as the registry would, and reads it back as text.
int set(IRtcParameter& cell, const char* text) {
    JsonWrapper value(text);
    // Starts true, so the expectation below fails only if the cell clears it; a refused value
    // still counts as handled.
    bool handled = true;
    const int result = cell.setValue("k", value, handled);
    EXPECT_TRUE(handled) << "cells never decline";
    return result;
}

std::string get(IRtcParameter& cell) {
    JsonWrapper out;
    // Folds every nonzero code into one text, so a test that cares about the exact code has to
    // call getValue itself.
    if (cell.getValue("k", nullptr, out) != 0) return "<no answer>";
    return out.toString(false);
}

struct Case {
    const char* name;
    // The cells have different types, so each case builds its own inside the function and hands
    // back only text.
    std::function<void(ParameterRegistry&, std::vector<std::string>& steps)> run;
};

// Each case makes its cell, applies texts, and records results and reads.
void apply(IRtcParameter& cell, std::vector<std::string>& steps, std::initializer_list<const char*> texts) {
    // The single read comes after all the texts, so it shows what the last accepted one left, even
    // when refused ones follow it.
    for (const char* text : texts) steps.push_back(std::string(text) + " -> " + std::to_string(set(cell, text)));
    steps.push_back("= " + get(cell));
}

TEST(CallParameterHelpers, ConversionsPerKind) {
    const struct {
        Case c;
        std::vector<std::string> expected;
    } cases[] = {
        {{"bool",
          [](ParameterRegistry& r, auto& steps) {
              // Starts false, so the final true shows that the middle text was stored and that the
              // refused string after it changed nothing.
              ParameterHelper<bool> cell(r, "rtc.b", false);
              apply(cell, steps, {"1", "true", "\"true\""});
          }},
         {"1 -> -2", "true -> 0", "\"true\" -> -2", "= true"}},
        {{"int",
          [](ParameterRegistry& r, auto& steps) {
              ParameterHelper<int> cell(r, "rtc.i", 2);
              // A fraction is accepted and cut toward zero: 7.9 replaces -40 and reads back as 7.
              apply(cell, steps, {"true", "-40", "7.9"});
          }},
         {"true -> -2", "-40 -> 0", "7.9 -> 0", "= 7"}},
        {{"u16 keeps the low bits",
          [](ParameterRegistry& r, auto& steps) {
              ParameterHelper<unsigned short> cell(r, "rtc.u", 0);
              // Out of range is not refused: 70000 - 65536 = 4464 is what remains in 16 bits.
              apply(cell, steps, {"70000"});
              apply(cell, steps, {"-1"});
          }},
         {"70000 -> 0", "= 4464", "-1 -> 0", "= 65535"}},
        {{"string",
          [](ParameterRegistry& r, auto& steps) {
              ParameterHelper<std::string> cell(r, "rtc.s", "x");
              // The escaped quote checks both directions: it is decoded when set and escaped again
              // when read.
              apply(cell, steps, {"5", "\"a\\\"b\""});
          }},
         {"5 -> -2", "\"a\\\"b\" -> 0", "= \"a\\\"b\""}},
        {{"json copies any value",
          [](ParameterRegistry& r, auto& steps) {
              JsonParameterHelper cell(r, "rtc.j", JsonWrapper());
              apply(cell, steps, {"{\"a\":[1,null]}"});
          }},
         {"{\"a\":[1,null]} -> 0", "= {\"a\":[1,null]}"}},
        {{"pair",
          [](ParameterRegistry& r, auto& steps) {
              ParameterHelper2<int, bool> cell(r, "rtc.p", 0, false);
              // Only an array of exactly two elements with matching types passes; 1 does not stand
              // in for true, and an object is refused.
              apply(cell, steps, {"[30]", "[30,1]", "[30,true,1]", "{\"a\":1}", "[30,true]"});
          }},
         {"[30] -> -2", "[30,1] -> -2", "[30,true,1] -> -2", "{\"a\":1} -> -2", "[30,true] -> 0", "= [30,true]"}},
        {{"list appends strings across sets",
          [](ParameterRegistry& r, auto& steps) {
              ListParameterHelper<std::list<std::string>> cell(r, "rtc.l");
              // The 5 is skipped without failing the set, "c" joins the earlier strings instead of
              // replacing them, and a bare string is refused.
              apply(cell, steps, {"[\"a\",5,\"b\"]", "[\"c\"]", "\"d\""});
          }},
         {"[\"a\",5,\"b\"] -> 0", "[\"c\"] -> 0", "\"d\" -> -2", "= [\"a\",\"b\",\"c\"]"}},
        {{"list2",
          [](ParameterRegistry& r, auto& steps) {
              ListParameterHelper2<std::list<std::string>, std::string> cell(r, "rtc.l2");
              apply(cell, steps, {"[]", "[\"x\"]"});
          }},
         {"[] -> 0", "[\"x\"] -> 0", "= [\"x\"]"}},
        {{"string trigger",
          [](ParameterRegistry& r, auto& steps) {
              TriggerParameterHelper<std::string> cell(r, "rtc.t");
              // A trigger checks the type but has nothing to read back, so even after an accepted
              // text the read gives no answer.
              apply(cell, steps, {"\"go\"", "1"});
          }},
         {"\"go\" -> 0", "1 -> -2", "= <no answer>"}},
        {{"json trigger",
          [](ParameterRegistry& r, auto& steps) {
              TriggerParameterHelper<JsonWrapper> cell(r, "rtc.tj");
              // JSON null is accepted here like any other value, so a sink on such a trigger has
              // to expect it.
              apply(cell, steps, {"null", "[1]"});
          }},
         {"null -> 0", "[1] -> 0", "= <no answer>"}},
    };
    for (const auto& c : cases) {
        // A new registry for each case keeps names and values of one case from reaching the next.
        ParameterRegistry registry(nullptr);
        std::vector<std::string> steps;
        c.c.run(registry, steps);
        EXPECT_EQ(steps, c.expected) << c.c.name;
    }
}

TEST(CallParameterHelpers, TriggerReadIsRefusedWithMinus4) {
    ParameterRegistry registry(nullptr);
    TriggerParameterHelperWithSink<std::string> cell(registry, "rtc.renew_channel_key");
    JsonWrapper out;
    EXPECT_EQ(cell.getValue("rtc.renew_channel_key", nullptr, out), -4);
    // The refused read leaves the output as it was constructed, without a value.
    EXPECT_FALSE(out.isValid());
}

TEST(CallParameterHelpers, SinksRunAfterStoringEvenOnEqualValues) {
    ParameterRegistry registry(nullptr);
    ParameterHelperWithSink<bool> cell(registry, "rtc.video.enabled", true);
    std::vector<std::string> seen;
    // Reads the cell from inside its own sink: "0/0" after a change from true shows the new value
    // was already stored, where a call before storing would give "0/1".
    cell.bindSink([&](const bool& v) { seen.push_back(std::to_string(v) + "/" + std::to_string(cell.value())); });
    EXPECT_EQ(set(cell, "true"), 0);
    EXPECT_EQ(set(cell, "true"), 0);
    // Refused by type, so the sink does not run and no entry appears between "1/1" and "0/0".
    EXPECT_EQ(set(cell, "0"), -2);
    EXPECT_EQ(set(cell, "false"), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"1/1", "1/1", "0/0"}));

    TriggerParameterHelperWithSink<std::string> trigger(registry, "rtc.t");
    TriggerParameterHelperWithSink<JsonWrapper> jsonTrigger(registry, "rtc.tj");
    EXPECT_EQ(set(trigger, "\"key\""), 0);  // without a sink nothing happens
    trigger.bindSink([&](const std::string& v) { seen.push_back(v); });
    jsonTrigger.bindSink([&](const JsonWrapper& v) { seen.push_back(v.toString(false)); });
    EXPECT_EQ(set(trigger, "3"), -2);
    EXPECT_EQ(set(trigger, "\"key\""), 0);
    EXPECT_EQ(set(jsonTrigger, "{\"uid\":3}"), 0);
    EXPECT_EQ(seen.back(), "{\"uid\":3}");
    // The string trigger passes the decoded text without its quotes, while the JSON trigger passes
    // the whole value.
    EXPECT_EQ(seen[seen.size() - 2], "key");
}

TEST(CallParameterHelpers, FiltersRunFirstAndRefusalKeepsOldValue) {
    ParameterRegistry registry(nullptr);
    ParameterHelperWithFilter<std::string> mode(registry, "rtc.encryption.mode", "");
    int calls = 0;
    // The filter gets the converted value by reference, so it can rewrite what will be stored; a
    // nonzero return becomes the result of the set.
    mode.bindFilter([&](std::string& text) {
        ++calls;
        if (text == "bad") return -5;
        for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return 0;
    });
    EXPECT_EQ(set(mode, "\"AES-128-XTS\""), 0);
    EXPECT_EQ(set(mode, "\"bad\""), -5);
    EXPECT_EQ(set(mode, "7"), -2);
    EXPECT_EQ(mode.value(), "aes-128-xts");
    // Two calls for three sets: the 7 fails the type check before the filter is asked.
    EXPECT_EQ(calls, 2);

    ParameterHelperWithFilter2<int, bool> profile(registry, "rtc.video.profile", 0, false);
    std::vector<std::string> seen;
    int refusal = 0;
    profile.bindFilter([&](int& p, bool& landscape) {
        seen.push_back(std::to_string(p) + "," + std::to_string(landscape));
        // Changes the value only when accepting, so the stored 31 shows that the filter's edit is
        // kept.
        if (refusal == 0) p += 1;
        return refusal;
    });
    EXPECT_EQ(set(profile, "[30]"), -2);
    EXPECT_EQ(set(profile, "[30,1]"), -2);
    EXPECT_TRUE(seen.empty()) << "a malformed pair never reaches the filter";
    EXPECT_EQ(set(profile, "[30,true]"), 0);
    refusal = -5;
    EXPECT_EQ(set(profile, "[40,false]"), -5);
    // Still the pair from the accepted set, 30 + 1 and true; the refused 40 and false left neither
    // half behind.
    EXPECT_EQ(get(profile), "[31,true]");
    EXPECT_EQ(seen, (std::vector<std::string>{"30,1", "40,0"}));
}

TEST(CallParameterHelpers, CellsRegisterWhileTheyLive) {
    ParameterRegistry registry(nullptr);
    // No cell exists yet, so both values wait in the registry until cells with these names are
    // constructed.
    registry.setParameters(R"({"rtc.audio.dtx":5,"rtc.video.enabled":false})", true, false);
    {
        ParameterHelper<int> dtx(registry, "rtc.audio.dtx", 2);
        // A sink cell's replay happens before any sink is bound: it only stores.
        ParameterHelperWithSink<bool> enabled(registry, "rtc.video.enabled", true);
        // The waiting 5 wins over the constructor's default of 2.
        EXPECT_EQ(dtx.value(), 5);
        EXPECT_FALSE(enabled.value());
        // Values handed to a cell leave the waiting set, so they cannot be replayed into a later
        // cell.
        EXPECT_EQ(registry.pendingValues().toString(false), "{}");

        registry.setParameters(R"({"rtc.audio.dtx":9})", true, false);
        EXPECT_EQ(dtx.value(), 9);
        JsonWrapper answer;
        registry.getParameters(R"(["rtc.audio.dtx","rtc.video.enabled"])", answer);
        EXPECT_EQ(answer.toString(false), R"({"rtc.audio.dtx":9,"rtc.video.enabled":false})");
    }
    // Gone with the cells: values wait again.
    registry.setParameters(R"({"rtc.audio.dtx":1})", true, false);
    // The 1 waits instead of reaching a destroyed cell, which shows that destruction takes the
    // name out of the registry.
    EXPECT_EQ(registry.pendingValues().toString(false), R"({"rtc.audio.dtx":1})");
}

}  // namespace
