/*
 * Checks the whiteboard action from both sides: how it is written as an event text and how several
 * readers turn texts back into its position, id, name, parameters, end flag and text. Live events
 * and catch-up lists share the inner array but go through different entry points, and they treat
 * some numbers differently. Readers also differ in what a failed read leaves behind, so many tests
 * start from an action that already holds values. The pattern readers take the bare inner array
 * and fill in a fixed set of parameters even when the text is incomplete.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_parsers.h"
#include "whiteboard_data_action.h"

namespace {

using Param = WhiteBoardDataAction::Param;

// Each helper sets a single slot, so the kind of the resulting parameter is unambiguous in the
// tables below.
Param intParam(int v) {
    Param p;
    p.setInt(v);
    return p;
}
Param doubleParam(double v) {
    Param p;
    p.setDouble(v);
    return p;
}
Param textParam(const char* v) {
    Param p;
    p.setString(v);
    return p;
}

// The kind follows the last setter, but earlier slots keep their values. Callers must therefore
// check the kind before reading a value.
TEST(WhiteBoardDataAction, ParamSlots) {
    Param p;
    EXPECT_TRUE(p.isNull());
    EXPECT_STREQ("", p.asString());
    p.setInt(3);
    p.setString("t");
    EXPECT_TRUE(p.isString());
    EXPECT_EQ(3, p.asInt());  // other slots stay
    EXPECT_STREQ("t", p.asString());

    WhiteBoardDataAction action;
    // An index past the end gives an untyped parameter, whose text is empty and not null.
    const Param& none = action.getParamsAt(0);
    EXPECT_TRUE(none.isNull());
    EXPECT_STREQ("", none.asString());
}

TEST(WhiteBoardDataAction, WrittenText) {
    struct Case {
        const char* what;
        WhiteBoardDataAction action;
        std::vector<Param> params;
        const char* texttool;
        const char* text;
    };
    // Without a name, the parameters and text are left out. With a name but no parameters the list
    // becomes [null]. The end flag is written only when true, and the text only for an ended
    // texttool. Numbers carry six significant digits, so 123.4567 becomes 123.457, and the double
    // 1.0 is written as 1, losing its kind.
    const Case cases[] = {
        {"switch slide", {0, 0, -1, "!switch-slide", true}, {intParam(0)}, "",
         "[\"whiteboard data\",[0,0,-1,\"!switch-slide\",[0],true]]"},
        {"plain end point", {130.5f, 47, 17, "", true}, {intParam(5)}, "ignored",
         "[\"whiteboard data\",[130.5,47,17,true]]"},
        {"plain point", {1, 2, 3, "", false}, {}, "", "[\"whiteboard data\",[1,2,3]]"},
        {"six significant digits", {123.4567f, 0.00001f, 1, "", false}, {}, "",
         "[\"whiteboard data\",[123.457,1e-05,1]]"},
        {"no parameters", {1, 2, 3, "brush", false}, {}, "",
         "[\"whiteboard data\",[1,2,3,\"brush\",[null]]]"},
        {"texttool not ended", {1, 2, 3, "texttool", false}, {intParam(1)}, "hidden",
         "[\"whiteboard data\",[1,2,3,\"texttool\",[1]]]"},
        {"texttool ended", {1, 2, 3, "texttool", true}, {intParam(16), textParam("#000000")},
         "a \"b\"\\c\nd",
         "[\"whiteboard data\",[1,2,3,\"texttool\",[16,\"#000000\"],true,"
         "\"a \\\"b\\\"\\\\c\\nd\"]]"},
        {"load slides", {0, 0, -1, "!load-slides", true},
         {textParam("hash"), intParam(1), doubleParam(0.71), textParam("f.png")}, "",
         "[\"whiteboard data\",[0,0,-1,\"!load-slides\",[\"hash\",1,0.71,\"f.png\"],true]]"},
        {"untyped parameter", {1, 2, 3, "x", false}, {intParam(1), Param(), doubleParam(1.0)}, "",
         "[\"whiteboard data\",[1,2,3,\"x\",[1,null,1]]]"},
    };
    for (const Case& c : cases) {
        // The table is const, so a copy takes the parameters, which are written in the order they
        // are added.
        WhiteBoardDataAction action = c.action;
        for (const Param& p : c.params) action.addParam(p);
        action.setTexttoolText(c.texttool);
        EXPECT_EQ(c.text, action.toJsonString()) << c.what;
    }
}

// Every action the whiteboard sends reads back the same through both readers.
TEST(WhiteBoardDataAction, GoldenRoundTrip) {
    // The coordinates can be held exactly in a float and fit in six digits; others could change
    // when written and make the comparison fail.
    std::vector<WhiteBoardDataAction> sent;
    sent.emplace_back(10.5f, 20.25f, 7, "brush", false);
    sent.back().addParam(intParam(3));
    sent.back().addParam(textParam("#ff00ff"));
    sent.emplace_back(11, 21, 7, "", false);
    sent.emplace_back(12, 22, 7, "", true);
    sent.emplace_back(5, 6, 8, "texttool", true);
    sent.back().addParam(intParam(16));
    sent.back().addParam(textParam("tab\there \"q\" \\ \xe4\xb8\xad"));
    sent.back().setTexttoolText("line1\nline2 \"quoted\"");
    sent.emplace_back(0, 0, -1, "!scroll-slide", true);
    sent.back().addParam(doubleParam(0.25));

    std::string catchUp = "[\"whiteboard catch up data\",[";
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::string text = sent[i].toJsonString();
        WhiteBoardDataAction live(text);
        // Cuts out the inner array. The opening bracket, the quoted event name and the comma take
        // 19 characters, and one closing bracket is dropped at the end: a text of 29 characters
        // ending in [11,21,7]] yields the 9 characters [11,21,7].
        const std::string array = text.substr(19, text.size() - 20);
        catchUp += (i ? "," : "") + array;
        EXPECT_EQ(text, live.toJsonString()) << text;
        EXPECT_EQ(sent[i].getParamsCount(), live.getParamsCount()) << text;
        EXPECT_STREQ(sent[i].getTexttoolText(), live.getTexttoolText()) << text;
    }
    catchUp += "]]";
    std::vector<WhiteBoardDataAction> received;
    // The list starts empty, so the returned size equals the number of actions sent.
    ASSERT_EQ(static_cast<int>(sent.size()), parseWhiteBoardCatchUpData(catchUp, received));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].toJsonString(), received[i].toJsonString());
        EXPECT_EQ(sent[i].isEndAction(), received[i].isEndAction());
        EXPECT_STREQ(sent[i].getActionName(), received[i].getActionName());
    }
}

TEST(WhiteBoardDataAction, EventReader) {
    // The id 3.9 is cut to 3. In this reader the parameter 2.0 counts as an int, unlike in a
    // catch-up list, where it stays a double. Values that are neither number nor text keep their
    // places as untyped parameters, so later positions do not shift.
    WhiteBoardDataAction a("[\"whiteboard data\",[1.5,2,3.9,\"brush\",[2.0,2.5,\"c\",true,null,[1]],"
                           "true,\"txt\"]]");
    EXPECT_FLOAT_EQ(1.5f, a.getX());
    EXPECT_EQ(3, a.getActionId());
    EXPECT_STREQ("brush", a.getActionName());
    EXPECT_TRUE(a.isEndAction());
    EXPECT_STREQ("txt", a.getTexttoolText());
    ASSERT_EQ(6u, a.getParamsCount());
    EXPECT_TRUE(a.getParamsAt(0).isInt());
    EXPECT_EQ(2, a.getParamsAt(0).asInt());
    EXPECT_TRUE(a.getParamsAt(1).isDouble());
    EXPECT_TRUE(a.getParamsAt(2).isString());
    for (unsigned i = 3; i < 6; ++i) EXPECT_TRUE(a.getParamsAt(i).isNull());

    // [null] becomes one untyped parameter.
    WhiteBoardDataAction nullList("[\"whiteboard data\",[1,2,3,\"brush\",[null]]]");
    ASSERT_EQ(1u, nullList.getParamsCount());
    EXPECT_TRUE(nullList.getParamsAt(0).isNull());

    // A fourth element of another kind is ignored; the rest is still read.
    WhiteBoardDataAction odd("[\"whiteboard data\",[1,2,3,5,[1],true,\"t\"]]");
    EXPECT_STREQ("", odd.getActionName());
    EXPECT_TRUE(odd.isEndAction());
    EXPECT_EQ(1u, odd.getParamsCount());

    // actionId goes through float.
    WhiteBoardDataAction big("[\"whiteboard data\",[0,0,16777217]]");
    // A float has 24 significant bits, so 16777217, which is 2^24 + 1, rounds to 16777216. Ids
    // above that limit may come back changed.
    EXPECT_EQ(16777216, big.getActionId());
}

// A failed read resets position, id and end flag but keeps the name and parameters, so a reused
// action still carries its old ones.
TEST(WhiteBoardDataAction, ResetValuesByReader) {
    struct Case {
        const char* text;
        bool event;  // parseFromJson, else parseFromJson2
        int actionId;
    };
    // The id tells where an event read failed: 0 when the outer array is wrong, -1 when the inner
    // one is, for example too short or with an id out of range. parseFromJson2 gives -1 in either
    // case shown.
    const Case cases[] = {
        {"[\"whiteboard data\"]", true, 0},
        {"[\"whiteboard data\",[1,2,3],1]", true, 0},
        {"not json", true, 0},
        {"[\"whiteboard data\",[1,2]]", true, -1},
        {"[\"whiteboard data\",[1,\"2\",3]]", true, -1},
        {"[\"whiteboard data\",{\"x\":1}]", true, -1},
        {"[\"whiteboard data\",[1,2,1e300]]", true, -1},
        {"not json", false, -1},
        {"[1,2]", false, -1},
    };
    for (const Case& c : cases) {
        WhiteBoardDataAction a(5, 6, 7, "keep", true);
        a.addParam(intParam(1));
        if (c.event) {
            a.parseFromJson(c.text);
        } else {
            a.parseFromJson2(c.text);
        }
        EXPECT_EQ(0.0f, a.getX()) << c.text;
        EXPECT_EQ(0.0f, a.getY()) << c.text;
        EXPECT_EQ(c.actionId, a.getActionId()) << c.text;
        EXPECT_FALSE(a.isEndAction()) << c.text;
        EXPECT_STREQ("keep", a.getActionName()) << c.text;
        EXPECT_EQ(1u, a.getParamsCount()) << c.text;
    }
}

TEST(WhiteBoardDataAction, CatchUpNumbers) {
    std::vector<WhiteBoardDataAction> actions;
    // A parameter too big for int becomes untyped and the action survives. The same number as x or
    // id resets the action, leaving -1. Fractional ids are cut toward zero, so -7.9 gives -7.
    ASSERT_EQ(4, parseWhiteBoardCatchUpData(
                     "[\"c\",[[1.5,2e0,3.9,\"n\",[2,2.0,4294967296,\"s\",false]],"
                     "[4294967296,1,1],[1,1,4294967296],[1,1,-7.9]]]",
                     actions));
    EXPECT_EQ(3, actions[0].getActionId());
    ASSERT_EQ(5u, actions[0].getParamsCount());
    EXPECT_TRUE(actions[0].getParamsAt(0).isInt());
    EXPECT_TRUE(actions[0].getParamsAt(1).isDouble());
    EXPECT_TRUE(actions[0].getParamsAt(2).isNull());
    EXPECT_TRUE(actions[0].getParamsAt(3).isString());
    EXPECT_TRUE(actions[0].getParamsAt(4).isNull());
    EXPECT_EQ(-1, actions[1].getActionId());
    EXPECT_EQ(-1, actions[2].getActionId());
    EXPECT_EQ(-7, actions[3].getActionId());
}

TEST(WhiteBoardDataAction, PatternReaders) {
    // Old name, flag and parameter are set so that the test can see this reader clear them.
    WhiteBoardDataAction middle(9, 9, 9, "x", true);
    middle.addParam(intParam(1));
    middle.parseMiddleJson("[12.5,40,7]");
    EXPECT_FLOAT_EQ(12.5f, middle.getX());
    EXPECT_FLOAT_EQ(40.0f, middle.getY());
    EXPECT_EQ(7, middle.getActionId());
    EXPECT_STREQ("", middle.getActionName());
    EXPECT_FALSE(middle.isEndAction());
    EXPECT_EQ(0u, middle.getParamsCount());
    middle.parseMiddleJson("[1,2,1e300]");  // an id that does not fit is not taken
    // The 7 comes from the call before: an id that is not taken leaves the old one in place.
    EXPECT_EQ(7, middle.getActionId());

    WhiteBoardDataAction scroll;
    scroll.parseScrollJson("[0,0,-1,\"!scroll-slide\",[0.35],true]");
    EXPECT_EQ(-1, scroll.getActionId());
    EXPECT_STREQ("!scroll-slide", scroll.getActionName());
    EXPECT_TRUE(scroll.isEndAction());
    ASSERT_EQ(1u, scroll.getParamsCount());
    EXPECT_DOUBLE_EQ(0.35, scroll.getParamsAt(0).asDouble());

    WhiteBoardDataAction load;
    // The parameters have fixed positions and kinds: text, int, double, text. Code that reads them
    // relies on that order.
    load.parseLoadSlideJson("[0,0,-1,\"!load-slides\",[\"hash\",3,0.71,\"f.png\"],true]");
    EXPECT_EQ(-1, load.getActionId());
    EXPECT_STREQ("!load-slides", load.getActionName());
    ASSERT_EQ(4u, load.getParamsCount());
    EXPECT_STREQ("hash", load.getParamsAt(0).asString());
    EXPECT_EQ(3, load.getParamsAt(1).asInt());
    EXPECT_DOUBLE_EQ(0.71, load.getParamsAt(2).asDouble());
    EXPECT_STREQ("f.png", load.getParamsAt(3).asString());

    // Long or missing texts never overrun: a set id of any length is taken whole.
    const std::string longId(5000, 'h');
    load.parseLoadSlideJson("[0,0,-1,\"!load-slides\",[\"" + longId + "\",1,0.5]]");
    EXPECT_EQ(longId, load.getParamsAt(0).asString());
    // The file name is absent in this text, and the "f.png" from the call before must not remain.
    EXPECT_STREQ("", load.getParamsAt(3).asString());
    // Missing, unpaired or misplaced quotes must still leave four parameters, so access by
    // position keeps working.
    for (const char* broken : {"", "\"", "\"a\"", "\"a\" \"b", "\"a\"\"b\",x", "\"a\"\"b\",1,2\"c"}) {
        load.parseLoadSlideJson(broken);
        EXPECT_EQ(4u, load.getParamsCount()) << broken;
    }

    WhiteBoardDataAction sw(1, 1, 1, "x", false);
    struct Case {
        const char* text;
        bool isInt;
        int value;
    };
    // The parameter is neither simply the first nor the last element: [5,"2"] gives 2, while
    // [3,-4,2.5] gives -4 and passes over the fraction. If no number is found, the parameter is
    // there but is not an int.
    const Case cases[] = {
        {"[0,0,-1,\"!switch-slide\",[5,\"2\"],true]", true, 2},
        {"[0,0,-1,\"!switch-slide\",[\"-1\"],true]", false, 0},
        {"[0,0,-1,\"!switch-slide\"]", false, 0},
        {"[0,0,-1,\"!switch-slide\",[3,-4,2.5]]", true, -4},
    };
    for (const Case& c : cases) {
        sw.parseSwitchSlideJson(c.text);
        EXPECT_STREQ("!switch-slide", sw.getActionName());
        EXPECT_TRUE(sw.isEndAction());
        EXPECT_EQ(-1, sw.getActionId());
        // The action is reused for each case, so a count of 1 proves that the parameter is
        // replaced and not appended.
        ASSERT_EQ(1u, sw.getParamsCount()) << c.text;
        EXPECT_EQ(c.isInt, sw.getParamsAt(0).isInt()) << c.text;
        // Without an int only the kind matters, and the 0 in the table is a filler.
        if (c.isInt) {
            EXPECT_EQ(c.value, sw.getParamsAt(0).asInt()) << c.text;
        }
    }
    sw.parseSwitchSlideJson("not json");
    EXPECT_EQ(1u, sw.getParamsCount());
}

}  // namespace
