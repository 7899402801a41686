/*
 * Checks the readers of update descriptions, lesson state replies, finished lessons, forced
 * logouts and received images. Nodes are built from literals, and several are then parsed again to
 * show which values are reset and which are kept, so the order of the calls within a test matters.
 * A recurring point is that code 0 can mean merely that the text parsed, while -1 marks rejected
 * text or, in some nodes, a code of the wrong kind.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>

#include "lesson_state_nodes.h"
#include "update_info_node.h"

namespace {

TEST(UpdateInfoNode, Description) {
    UpdateInfoNode info("{\"ver\":\"1.0.2\",\"needForceUpdate\":true,\"updateMsg\":[\"a\",\"b\"]}");
    // The description has no code member; 0 says that the text parsed.
    EXPECT_EQ(0, info.getCode());
    EXPECT_STREQ("1.0.2", info.getVersion());
    EXPECT_TRUE(info.isNeedForceUpdate());
    ASSERT_EQ(2u, info.getUpdateMsgSize());
    EXPECT_STREQ("b", info.getUpdateMsgAt(1));
    EXPECT_STREQ("", info.getUpdateMsgAt(2));
    EXPECT_STREQ("", info.getSlideAddr());
    EXPECT_EQ(0u, info.getPartUpdateFileSize());
    // A part index past the end gives an entry with null texts, whereas a message index past the
    // end gives "".
    EXPECT_EQ(nullptr, info.getPartUpdateFileAt(0).url.toString());

    // The version and the force flag must have the right kind: 102 gives "" and the text "true"
    // gives false. Messages are looser, as 1 becomes "1" and null becomes "". A null in partUpdate
    // still counts as an entry.
    info.parseJson(
        "{\"ver\":102,\"needForceUpdate\":\"true\",\"slide_addr\":\"https://127.0.0.1/s\","
        "\"slb_addr\":\"l\",\"direct_addr\":\"d\",\"fullUpdateUrl\":\"u\",\"updateMsg\":[1,null],"
        "\"partUpdate\":[{\"name\":\"n\",\"ver\":\"v\",\"url\":\"p\"},null]}");
    EXPECT_EQ(0, info.getCode());
    EXPECT_STREQ("", info.getVersion());
    EXPECT_FALSE(info.isNeedForceUpdate());
    EXPECT_STREQ("https://127.0.0.1/s", info.getSlideAddr());
    EXPECT_STREQ("d", info.getDirectAddr());
    EXPECT_STREQ("1", info.getUpdateMsgAt(0));
    EXPECT_STREQ("", info.getUpdateMsgAt(1));
    ASSERT_EQ(2u, info.getPartUpdateFileSize());
    EXPECT_STREQ("p", info.getPartUpdateFileAt(0).url.toString());

    UpdateInfoNode copy(info);
    EXPECT_STREQ("l", copy.getSlbAddr());

    info.parseJson("<html>502</html>");
    EXPECT_EQ(-1, info.getCode());
    EXPECT_STREQ("", info.getUpdateUrl());
    EXPECT_EQ(0u, info.getUpdateMsgSize());
    // The text null is valid JSON with no members, so it counts as parsed, unlike the HTML page
    // above.
    EXPECT_EQ(0, UpdateInfoNode("null").getCode());
}

TEST(LessonInfoReplies, LoadAndCloseLesson) {
    LoadLessonInfo load(
        "{\"code\":0,\"data\":{\"id\":12,\"lesType\":\"formal\",\"lesStartTime\":1700000000000,"
        "\"teaMobile\":\"t\",\"stuMobile\":\"s\",\"lessonLate\":0}}");
    EXPECT_EQ(0, load.getCode());
    EXPECT_EQ(12, load.getData().id);
    // Numbers in the reply are held as text in these two fields.
    EXPECT_STREQ("1700000000000", load.getData().lesStartTime.toString());
    EXPECT_STREQ("0", load.getData().lessonLate.toString());

    // A code given as text is refused, yet the reply parsed, so the id is 0. For text that does
    // not parse, further down, both the code and the id are -1, which is how the two cases differ.
    load.parseJson("{\"code\":\"0\"}");
    EXPECT_EQ(-1, load.getCode());
    EXPECT_EQ(0, load.getData().id);
    EXPECT_STREQ("", load.getData().teaMobile.toString());
    load.parseJson("{\"code\":3}");
    EXPECT_EQ(3, load.getCode());
    load.parseJson("");
    EXPECT_EQ(-1, load.getCode());
    EXPECT_EQ(-1, load.getData().id);
    EXPECT_EQ(-1, LoadLessonInfo().getData().id);

    struct Case {
        const char* body;
        int code;
        const char* msg;
    };
    // From an array only the first message is used, so "b" is dropped. A plain text is taken
    // whole, and an empty array or an object as first element gives "".
    const Case cases[] = {
        {"{\"code\":0,\"msg\":[\"a\",\"b\"]}", 0, "a"},
        {"{\"code\":\"0\"}", -1, ""},
        {"{\"code\":1,\"msg\":\"plain\"}", 1, "plain"},
        {"{\"code\":1,\"msg\":[]}", 1, ""},
        {"{\"code\":1,\"msg\":[{\"x\":1}]}", 1, ""},
        {"nope", -1, ""},
    };
    for (const Case& c : cases) {
        CloseLessonInfo close(c.body);
        EXPECT_EQ(c.code, close.getCode()) << c.body;
        EXPECT_STREQ(c.msg, close.getMsg()) << c.body;
    }
    // A "msg" of another kind keeps the earlier text.
    CloseLessonInfo close("{\"code\":0,\"msg\":\"kept\"}");
    close.parseJson("{\"code\":0,\"msg\":5}");
    EXPECT_STREQ("kept", close.getMsg());
}

TEST(EndedListNode, FinishedLessons) {
    EndedListNode list(
        "{\"code\":1,\"data\":[{\"startTime\":1700000000000,\"uid\":\"u\",\"id\":4,\"duration\":30,"
        "\"student\":{\"id\":1,\"userId\":2,\"name\":\"s\",\"school\":\"x\",\"mobile\":\"m\"},"
        "\"clientState\":3,\"isRegularLesson\":true},{\"clientState\":2}]}");
    EXPECT_EQ(1, list.getCode());
    ASSERT_EQ(2u, list.getEndLessonCount());
    const EndedListNode::EndNode& first = list.getEndLessonAt(0);
    EXPECT_EQ(1700000000000LL, first.startTime);
    EXPECT_STREQ("s", first.student.name.toString());
    // School and mobile are present in the reply but are not kept for a finished lesson's student;
    // they stay null.
    EXPECT_EQ(nullptr, first.student.school.toString());
    EXPECT_EQ(nullptr, first.student.mobile.toString());
    // A clientState of 3 counts as uploaded and 2 does not. Index 2 is past the end and gives
    // false, with no error.
    EXPECT_TRUE(list.isEndlessonUploadedAudio(0));
    EXPECT_FALSE(list.isEndlessonUploadedAudio(1));
    EXPECT_FALSE(list.isEndlessonUploadedAudio(2));
    EXPECT_EQ(0, list.getEndLessonAt(2).id);

    EndedListNode copy;
    copy = list;
    EXPECT_EQ(2u, copy.getEndLessonCount());
    // A missing code gives 0 as long as the text parses; "x" does not parse and gives -1.
    EXPECT_EQ(0, EndedListNode("{\"data\":[]}").getCode());
    EXPECT_EQ(-1, EndedListNode("x").getCode());
}

TEST(RemoteLogin, UserKicked) {
    RemoteLogin kicked("[\"user kicked\",{\"name\":\"n\",\"mobile\":\"m\",\"role\":5,\"socketId\":\"s\"}]");
    EXPECT_EQ(0, kicked.getCode());
    EXPECT_STREQ("n", kicked.getUserName());
    // The role is the number 5 and is not converted to text.
    EXPECT_STREQ("", kicked.getRole());
    EXPECT_STREQ("s", kicked.getSocketId());

    // Texts of another kind keep their values; the array's length is not checked.
    kicked.parseJson("[\"user kicked\",{\"name\":1,\"mobile\":\"m2\"},3]");
    // "n" is left from the first event while the mobile comes from the second, so reusing a node
    // can mix two events; a new node avoids that.
    EXPECT_STREQ("n", kicked.getUserName());
    EXPECT_STREQ("m2", kicked.getMobile());

    // The payload is a text and not an object, yet the code is 0, so the code does not show that a
    // user was named.
    RemoteLogin text("[\"user kicked\",\"someone\"]");
    EXPECT_EQ(0, text.getCode());
    EXPECT_STREQ("", text.getUserName());
    RemoteLogin rejected("garbage");
    EXPECT_EQ(-1, rejected.getCode());
    EXPECT_EQ(0, RemoteLogin("{}").getCode());
}

TEST(ImageReceiverNode, ObjectOrJsonText) {
    const char* fields =
        "{\"message\":\"msg\",\"lessonUID\":\"L\",\"fileName\":\"f.png\",\"slideHash\":\"h\","
        "\"mobile\":\"m\"}";
    ImageReceiverNode object(std::string("[\"image receiver\",") + fields + "]");
    EXPECT_STREQ("f.png", object.fileName.toString());
    EXPECT_STREQ("h", object.slideHash.toString());

    // Appending the object text as a string makes JsonCpp escape its quotes, so element 1 arrives
    // as text that itself holds JSON. The node has to parse a second time to reach the fields.
    Json::Value event(Json::arrayValue);
    event.append("image receiver");
    event.append(fields);
    ImageReceiverNode nested(Json::writeString(Json::StreamWriterBuilder(), event));
    EXPECT_STREQ("msg", nested.message.toString());
    EXPECT_STREQ("m", nested.mobile.toString());

    // In turn: a text that is not JSON, a number, a valid object followed by a third element, and
    // no text at all. Each must leave the fields empty, even where a file name was given.
    for (const char* empty : {"[\"image receiver\",\"plain text\"]", "[\"image receiver\",5]",
                              "[\"image receiver\",{\"fileName\":\"f\"},1]", ""}) {
        ImageReceiverNode node(empty);
        EXPECT_STREQ("", node.fileName.toString()) << empty;
        EXPECT_STREQ("", node.lessonUID.toString()) << empty;
    }
}

}  // namespace
