/*
 * Checks the readers of courseware replies: token, upload, document lists, lesson comment and
 * sharing. Each test feeds reply texts to a node, through its constructor or parseJson, and
 * compares the fields afterwards. The cases centre on what a node reports when the code is missing
 * or of the wrong kind, since the nodes differ in this, and on what survives when one node parses
 * several replies in turn. The order of the parseJson calls inside a test therefore matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "courseware_nodes.h"

namespace {

TEST(CoursewareNodes, TextCodesByNode) {
    struct Case {
        const char* reply;
        const char* auth;     // AuthTokenNode and UploadResultNode
        const char* comment;  // LessonCommentResultNode and ShareCourseWareResultNode
    };
    // A reply that parses but has no text code splits the nodes: the first pair reports an empty
    // code, the second pair "-1". For text that is not JSON all four report "-1". The number 1
    // counts as no code here.
    const Case cases[] = {
        {"{\"code\":\"1\"}", "1", "1"},
        {"{\"code\":1}", "", "-1"},
        {"{}", "", "-1"},
        {"{\"code\":null}", "", "-1"},
        {"not json", "-1", "-1"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.auth, AuthTokenNode(c.reply).code.toString()) << c.reply;
        EXPECT_STREQ(c.auth, UploadResultNode(c.reply).code.toString()) << c.reply;
        EXPECT_STREQ(c.comment, LessonCommentResultNode(c.reply).code.toString()) << c.reply;
        EXPECT_STREQ(c.comment, ShareCourseWareResultNode(c.reply).code.toString()) << c.reply;
    }
}

TEST(CoursewareNodes, AuthTokenAndUpload) {
    AuthTokenNode token(
        "{\"code\":0,\"message\":\"ok\",\"data\":{\"username\":\"u\",\"accessToken\":\"tok\","
        "\"userId\":9,\"refreshToken\":\"r\"}}");
    // The numeric code 0 is not taken, yet the rest of the same reply is still read.
    EXPECT_STREQ("", token.code.toString());
    EXPECT_STREQ("tok", token.accessToken.toString());
    EXPECT_EQ(9, token.userId);
    EXPECT_STREQ("", token.headImage.toString());

    UploadResultNode upload(
        "{\"code\":\"1\",\"message\":\"m\",\"data\":{\"fileName\":\"f.png\",\"slideHash\":\"h\"}}");
    EXPECT_STREQ("f.png", upload.fileName.toString());
    EXPECT_STREQ("h", upload.slideHash.toString());
}

const char* kDocs =
    "{\"code\":0,\"data\":[{\"id\":1,\"name\":\"folder\",\"parentId\":0,\"docType\":1000300,"
    "\"createdAt\":1700000000000},{\"id\":2,\"name\":\"a.pptx\",\"docType\":1000301,"
    "\"docExt\":\"pptx\"}],\"msg\":[\"first\",\"second\"]}";

TEST(DocmentsNode, ListAndKeptEntries) {
    DocmentsNode docs;
    EXPECT_EQ(0, docs.getCode());
    // Null until a reply is parsed; later a missing msg gives "" instead, so callers meet both
    // forms.
    EXPECT_EQ(nullptr, docs.getMsg());
    docs.parseJson(kDocs);
    EXPECT_EQ(0, docs.getCode());
    ASSERT_EQ(2, docs.getNodeCount());
    EXPECT_TRUE(docs.getNodeAt(0).isDirectory());
    EXPECT_FALSE(docs.getNodeAt(1).isDirectory());
    EXPECT_EQ(1700000000000LL, docs.getNodeAt(0).createdAt);
    EXPECT_STREQ("first", docs.getMsg());

    // Index 2 equals the count and is the first invalid one. It gives a blank entry whose name is
    // null, not "".
    const DocmentsNode::FileNode& past = docs.getNodeAt(2);
    EXPECT_EQ(nullptr, past.name.toString());
    EXPECT_EQ(0, past.id);

    // Without a usable code the earlier entries and msg stay.
    docs.parseJson("{\"data\":[],\"msg\":[\"x\"]}");
    // The list still holds the two earlier entries, so the count alone does not show that the
    // latest reply was usable; the code has to be looked at first.
    EXPECT_EQ(-1, docs.getCode());
    EXPECT_EQ(2, docs.getNodeCount());
    EXPECT_STREQ("first", docs.getMsg());

    // The text "0" is accepted as the number 0 by this node, whereas SelectDocResultNode below
    // turns the text "1" into -1. With a usable code, the list is replaced and the absent msg
    // becomes "".
    docs.parseJson("{\"code\":\"0\",\"data\":[{\"id\":3}]}");
    EXPECT_EQ(0, docs.getCode());
    EXPECT_EQ(1, docs.getNodeCount());
    EXPECT_STREQ("", docs.getMsg());

    // Text that does not parse empties the list, unlike the parsed reply without a code above,
    // which kept it.
    docs.parseJson("");
    EXPECT_EQ(-1, docs.getCode());
    EXPECT_EQ(0, docs.getNodeCount());
    EXPECT_STREQ("", docs.getMsg());
}

TEST(SelectDocResultNode, DocsAndBounds) {
    SelectDocResultNode select;
    select.parseJson(
        "{\"code\":1,\"data\":[{\"id\":4,\"name\":\"n\",\"lesHash\":\"h\",\"teachDocId\":8,"
        "\"docContent\":[\"12\",12,\"abc\"]}],\"msg\":[\"m\"]}");
    EXPECT_EQ(1, select.getCode());
    ASSERT_EQ(1, select.getNodeSize());
    EXPECT_EQ(4, select.getId(0));
    EXPECT_STREQ("n", select.getFileName(0));
    EXPECT_STREQ("h", select.getLesHash(0));
    EXPECT_EQ(8, select.getTeachDocId(0));
    // All three elements of docContent count, "abc" included, although it is no number.
    EXPECT_EQ(3, select.getSlideSize(0));
    EXPECT_STREQ("m", select.getMsg());
    // One index below the range and one just past the single entry. Ids become -1 and texts null,
    // while the slide size is 0, so a loop over the slides of a bad index does not run.
    for (int index : {-1, 1}) {
        EXPECT_EQ(-1, select.getId(index));
        EXPECT_EQ(nullptr, select.getFileName(index));
        EXPECT_EQ(nullptr, select.getLesHash(index));
        EXPECT_EQ(-1, select.getTeachDocId(index));
        EXPECT_EQ(0, select.getSlideSize(index));
    }
    select.parseJson("{\"code\":\"1\",\"data\":[{}]}");
    EXPECT_EQ(-1, select.getCode());
    EXPECT_EQ(1, select.getNodeSize());
    EXPECT_STREQ("", select.getMsg());
}

TEST(LessonCommentResultNode, ReplyAndCopies) {
    LessonCommentResultNode comment(
        "{\"code\":\"1\",\"message\":\"ok\",\"data\":{\"id\":1,\"lessonScore\":5,"
        "\"lessonContent\":\"good\",\"lessonStartTime\":1700000000000,\"teacheerId\":3,"
        "\"clintContent\":\"c\"}}");
    LessonCommentResultNode copy;
    // Assigns to an existing node so that operator= runs instead of the copy constructor.
    copy = comment;
    EXPECT_STREQ("1", copy.code.toString());
    EXPECT_EQ(5, copy.lessonScore);
    EXPECT_EQ(1700000000000LL, copy.lessonStartTime);
    EXPECT_STREQ("c", copy.clintContent.toString());
    EXPECT_EQ(3, copy.teacheerId);

    // A cut-off object resets the node: the score goes from 5 back to 0 and the text to "", so
    // nothing checked here is left from the copied reply.
    copy.parseJson("{");
    EXPECT_STREQ("-1", copy.code.toString());
    EXPECT_STREQ("", copy.lessonContent.toString());
    EXPECT_EQ(0, copy.lessonScore);
}

TEST(ShareCourseWareResultNode, DataIsNeverKept) {
    ShareCourseWareResultNode share("{\"code\":\"1\",\"message\":\"m\",\"data\":\"kept?\"}");
    EXPECT_STREQ("1", share.code.toString());
    EXPECT_STREQ("m", share.message.toString());
    // The reply does carry a text under "data", but the node leaves its field empty; callers can
    // use only the code and the message.
    EXPECT_STREQ("", share.data.toString());
    ShareCourseWareResultNode copy(share);
    EXPECT_STREQ("m", copy.message.toString());
}

}  // namespace
