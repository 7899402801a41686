/*
 * Checks the readers of user information, lesson lists, a current lesson and recorded lessons. The
 * cases separate three states that callers must tell apart: never parsed, parsed with members
 * missing, and rejected text. User information has two entry points, parseJson and parseJson2,
 * which share one object but treat the mobile and password differently, so the order of those
 * calls is part of what is tested. Unlike the texts and numbers, which fall back to presets, a
 * lesson index out of range throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lesson_list_nodes.h"
#include "request_address.h"

namespace {

// Builds expected addresses from the same platform address the library offers, so the tests hold
// whatever that address is.
std::string site(const char* path) { return lmws::platformSiteAddress() + path; }

TEST(LoadBaseInfo, DefaultAndRejectedStates) {
    LoadBaseInfo info;
    EXPECT_EQ(-1, info.getCode());
    EXPECT_EQ(-1, info.getData().id);
    EXPECT_EQ(-1, info.getData().timeType);
    // Null marks an object that has never parsed anything. After a rejected text the name is ""
    // instead, as checked below.
    EXPECT_EQ(nullptr, info.getData().name.toString());
    EXPECT_STREQ("", info.getJsonStr());

    LoadBaseInfo rejected("<html>");
    EXPECT_EQ(-1, rejected.getCode());
    EXPECT_EQ(-1, rejected.getData().userId);
    EXPECT_STREQ("", rejected.getData().name.toString());
    // The raw text is kept even though it was rejected.
    EXPECT_STREQ("<html>", rejected.getJsonStr());
}

TEST(LoadBaseInfo, BasicInfoReply) {
    LoadBaseInfo info(
        "{\"code\":\"0\",\"data\":{\"id\":5,\"userId\":6,\"name\":\"N\",\"role\":\"teacher\","
        "\"clientEnabled\":true,\"avatar\":\"http://cdn/a.png\",\"qq\":12345,\"school\":\"S\","
        "\"weixin\":\"W\",\"teacherRole\":\"T\",\"timeType\":2,\"fullTimeTeacher\":1,"
        "\"mobile\":\"m\",\"password\":\"p\"}}");
    EXPECT_EQ(-1, info.getCode());  // a code given as text is not taken
    const LoadBaseInfo::Data& d = info.getData();
    EXPECT_EQ(5, d.id);
    EXPECT_EQ(6, d.userId);
    EXPECT_STREQ("N", d.name.toString());
    EXPECT_TRUE(d.clientEnabled);
    EXPECT_EQ(site("http://cdn/a.png"), d.avatar.toString());
    EXPECT_STREQ("12345", d.qq.toString());
    EXPECT_EQ(2, d.timeType);
    // The reply gives the number 1, not a boolean, and it still counts as true.
    EXPECT_TRUE(d.fullTimeTeacher);
    // Credentials come only from the front-end's object.
    EXPECT_EQ(nullptr, d.mobile.toString());

    info.parseJson("{\"code\":0,\"data\":{\"avatar\":\"\"}}");
    EXPECT_EQ(0, info.getCode());
    // An empty avatar stays empty and does not turn into the bare site address.
    EXPECT_STREQ("", info.getData().avatar.toString());
}

TEST(LoadBaseInfo, FrontEndUserObjectAndCredentials) {
    LoadBaseInfo info;
    // The user object is read from under "_userData". The text has no code, so the 0 reported next
    // comes from the successful parse.
    EXPECT_EQ(0, info.parseJson2("{\"_userData\":{\"id\":1,\"name\":\"N\",\"avatar\":\"/a.png\","
                                 "\"mobile\":\"138\",\"password\":\"pw\"}}"));
    EXPECT_EQ(0, info.getCode());
    EXPECT_EQ(site("/a.png"), info.getData().avatar.toString());
    EXPECT_STREQ("138", info.getData().mobile.toString());

    // The basic-information reply leaves the credentials alone, even when rejected.
    info.parseJson("{\"code\":1,\"data\":{\"name\":\"M\"}}");
    // The name is replaced by the newer reply, while the password still comes from the parseJson2
    // call above.
    EXPECT_STREQ("M", info.getData().name.toString());
    EXPECT_STREQ("pw", info.getData().password.toString());
    info.parseJson("nope");
    EXPECT_STREQ("138", info.getData().mobile.toString());

    // A rejected text clears the credentials here, in contrast to parseJson, which has just left
    // them in place after "nope".
    EXPECT_EQ(-1, info.parseJson2("nope"));
    EXPECT_STREQ("", info.getData().mobile.toString());
    EXPECT_STREQ("", info.getData().password.toString());

    // Valid JSON without "_userData" still returns 0. The members under "data" are not used, hence
    // id 0 and an empty name, so a result of 0 does not prove that a user was found.
    EXPECT_EQ(0, info.parseJson2("{\"data\":{\"id\":1,\"name\":\"N\"}}"));
    EXPECT_EQ(0, info.getCode());
    EXPECT_EQ(0, info.getData().id);
    EXPECT_STREQ("", info.getData().name.toString());
}

// The first lesson fills the nested people and numbers, and the second has only a uid, to show
// both a full and a bare entry. The end time is a real on purpose, and the student has a school
// that the reader is expected to leave out.
const char* kLessonList =
    "{\"code\":1,\"data\":{\"date\":1700000000000,\"lessons\":["
    "{\"uid\":\"L1\",\"subject\":\"math\",\"courseId\":3,\"type\":\"formal\",\"endTime\":1700000003600.9,"
    "\"id\":11,\"startTime\":1700000000000,\"duration\":60,\"surePay\":1,\"afterCacheTime\":5,"
    "\"beforeCacheTime\":6,\"isRegularLesson\":true,\"clientState\":3,"
    "\"seller\":{\"id\":7,\"name\":\"S\",\"userId\":8,\"role\":\"seller\",\"avatar\":\"sa\",\"mobile\":\"sm\"},"
    "\"teacher\":{\"id\":1,\"school\":\"TS\",\"name\":\"T\",\"userId\":2,\"role\":\"teacher\","
    "\"avatar\":\"ta\",\"qq\":\"tq\",\"mobile\":\"tm\"},"
    "\"student\":{\"id\":3,\"school\":\"SS\",\"name\":\"St\",\"userId\":4,\"role\":\"student\","
    "\"avatar\":\"sta\",\"qq\":\"sq\",\"mobile\":\"stm\"}},"
    "{\"uid\":\"L2\"}]}}";

TEST(LessonListNode, ListReply) {
    LessonListNode list(kLessonList);
    EXPECT_EQ(1, list.getCode());
    EXPECT_EQ(1700000000000LL, list.getDate());
    ASSERT_EQ(2u, list.getLessonCount());
    const LessonListNode::Lesson& l = list.getLessonAt(0);
    EXPECT_STREQ("L1", l.uid.toString());
    EXPECT_EQ(1700000003600LL, l.endTime);  // a real is truncated
    EXPECT_EQ(11, l.id);
    EXPECT_TRUE(l.isRegularLesson);
    EXPECT_EQ(3, l.clientState);
    EXPECT_STREQ("sm", l.seller.mobile.toString());
    EXPECT_STREQ("TS", l.teacher.school.toString());
    // The reply gives the student a school, but it is not kept and stays null, not "". The
    // teacher's school is kept.
    EXPECT_EQ(nullptr, l.student.school.toString());
    EXPECT_STREQ("stm", l.student.mobile.toString());
    EXPECT_STREQ("ta", l.teacher.avatar.toString());  // no address prefix for lessons

    const LessonListNode::Lesson& bare = list.getLessonAt(1);
    EXPECT_EQ(0, bare.seller.id);
    EXPECT_STREQ("", bare.seller.name.toString());
    // The count is the first invalid index, and it throws instead of returning a blank lesson.
    EXPECT_THROW(list.getLessonAt(list.getLessonCount()), std::out_of_range);
}

TEST(LessonListNode, MissingMembersAndRejectedText) {
    struct Case {
        const char* text;
        int code;
        long long date;
        unsigned count;
    };
    // An empty object inside "lessons" counts as one lesson, but an object in place of the array
    // counts as none. An empty array at the top parses and gives 0; the empty text gives -1.
    const Case cases[] = {
        {"{\"data\":{\"lessons\":[{}]}}", 0, 0, 1},
        {"{\"code\":2}", 2, 0, 0},
        {"{\"code\":2,\"data\":{\"lessons\":{\"uid\":1}}}", 2, 0, 0},
        {"[]", 0, 0, 0},
        {"", -1, 0, 0},
    };
    // One list, first filled with two lessons, serves all the rows, so each row also shows that
    // the code, date and lessons of the text before it are gone.
    LessonListNode list(kLessonList);
    for (const Case& c : cases) {
        list.parseJson(c.text);
        EXPECT_EQ(c.code, list.getCode()) << c.text;
        EXPECT_EQ(c.date, list.getDate()) << c.text;
        EXPECT_EQ(c.count, list.getLessonCount()) << c.text;
    }
}

TEST(LessonListNode, CurrentLesson) {
    LessonListNode::Lesson lesson;
    ASSERT_EQ(0, LessonListNode::parseCurrentLesson("{\"uid\":\"cur\",\"type\":1}", lesson));
    EXPECT_STREQ("cur", lesson.uid.toString());
    EXPECT_STREQ("1", lesson.type.toString());
    // A failed parse returns -1 and leaves the caller's lesson as it was, so "cur" below is still
    // the earlier result. Callers must look at the return value, not at the lesson.
    EXPECT_EQ(-1, LessonListNode::parseCurrentLesson("{bad", lesson));
    EXPECT_STREQ("cur", lesson.uid.toString());
}

TEST(RecordLessonListNode, RecordLesson) {
    // The uid and subject come from the outer object, and the other fields from "_userData" inside
    // the teacher. The numeric id 123 is read as text.
    RecordLessonListNode node(
        "{\"uid\":\"R1\",\"subject\":\"english\",\"teacher\":{\"_userData\":{\"id\":123,"
        "\"userId\":\"u9\",\"name\":\"N\",\"appointTime\":1700000000000,\"interviewStatus\":2,"
        "\"ageStatus\":true,\"mobile\":\"m\",\"password\":\"p\"}}}");
    ASSERT_EQ(1u, node.getLessonCount());
    const RecordLessonListNode::RecordLesson& r = node.getLessonAt(0);
    EXPECT_STREQ("123", r.id.toString());
    EXPECT_STREQ("u9", r.userId.toString());
    EXPECT_EQ(1700000000000LL, r.appointTime);
    EXPECT_TRUE(r.ageStatus);
    EXPECT_STREQ("R1", r.uid.toString());
    EXPECT_STREQ("english", r.subject.toString());

    // Without a teacher there is still one lesson, and the subject "english" of the previous text
    // is cleared.
    node.parseJson("{\"uid\":\"R2\"}");
    ASSERT_EQ(1u, node.getLessonCount());
    EXPECT_STREQ("", node.getLessonAt(0).name.toString());
    EXPECT_STREQ("R2", node.getLessonAt(0).uid.toString());
    EXPECT_STREQ("", node.getLessonAt(0).subject.toString());

    // Rejected text leaves no lesson at all, so even index 0 throws.
    node.parseJson("rejected");
    EXPECT_EQ(0u, node.getLessonCount());
    EXPECT_THROW(node.getLessonAt(0), std::out_of_range);
}

}  // namespace
