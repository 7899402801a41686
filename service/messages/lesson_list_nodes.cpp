/*
 * Turns JSON text about the signed-in user and their lessons into plain member values that callers
 * read through getters. In each class parseJson parses the text into a local tree, which lasts
 * only for that call, and copies the wanted members out by key. LoadBaseInfo sends both of its
 * input shapes through readUser, and LessonListNode uses parseLesson for list entries as well as
 * for a single current lesson. Constructors that take text just call parseJson, so a rejected text
 * shows in the stored code or, for RecordLessonListNode, in an empty record list.
 */
#include "lesson_list_nodes.h"

#include "json_reading.h"
#include "request_address.h"

namespace js = lmws::json;

// ---------------------------------------------------------------- LoadBaseInfo

LoadBaseInfo::LoadBaseInfo() : code(-1) {}

LoadBaseInfo::LoadBaseInfo(const std::string& text) : code(-1) { parseJson(text); }

// Puts the user fields back to the values a new Data has, with -1 for the three numbers. It leaves
// mobile and password alone, because only parseJson2 reads those and it clears them itself.
// jsonStr also stays, so the rejected text can still be read through getJsonStr().
void LoadBaseInfo::fail() {
    code = -1;
    data.id = -1;
    data.userId = -1;
    data.timeType = -1;
    data.name = "";
    data.role = "";
    data.avatar = "";
    data.qq = "";
    data.school = "";
    data.weixin = "";
    data.teacherRole = "";
    data.clientEnabled = false;
    data.fullTimeTeacher = false;
}

// Shared by both parse methods, which differ only in where the user object sits and whether it
// carries credentials. With withCredentials false, mobile and password are not touched and keep
// what they held before the call.
void LoadBaseInfo::readUser(const Json::Value& user, bool withCredentials) {
    data.id = js::asInt(js::member(user, "id"));
    data.userId = js::asInt(js::member(user, "userId"));
    data.name = js::asWsText(js::member(user, "name"));
    data.role = js::asWsText(js::member(user, "role"));
    data.clientEnabled = js::asBool(js::member(user, "clientEnabled"));
    data.avatar = js::asWsText(js::member(user, "avatar"));
    data.qq = js::asWsText(js::member(user, "qq"));
    data.school = js::asWsText(js::member(user, "school"));
    data.weixin = js::asWsText(js::member(user, "weixin"));
    data.teacherRole = js::asWsText(js::member(user, "teacherRole"));
    data.timeType = js::asInt(js::member(user, "timeType"));
    data.fullTimeTeacher = js::asBool(js::member(user, "fullTimeTeacher"));
    if (withCredentials) {
        data.mobile = js::asWsText(js::member(user, "mobile"));
        data.password = js::asWsText(js::member(user, "password"));
    }
    // Every non-empty avatar is a path on the platform's site (no trailing
    // slash), even one that already looks like a full address.
    if (data.avatar.getLength() > 0) {
        // The address is put in front without adding a separator, so an avatar of "/a/b.png"
        // becomes the site address followed directly by "/a/b.png". Since data.avatar was just
        // overwritten from the JSON, parsing again on the same object does not add the prefix
        // twice.
        const std::string full = lmws::platformSiteAddress() + data.avatar.toString();
        data.avatar = full.c_str();
    }
}

void LoadBaseInfo::parseJson(const std::string& text) {
    // Going through c_str() stops the stored copy at the first NUL character, while the parser
    // below gets the full text. The copy is made before parsing, so it is there for rejected texts
    // too.
    jsonStr.assign(text.c_str());
    Json::Value root;
    if (!js::parseNodeText(text, root)) {
        fail();
        return;
    }
    const Json::Value& replyCode = js::member(root, "code");
    // The type test comes first because asInt() on a value of an unsuitable type throws in
    // jsoncpp. A reply with "code": 0 gives 0, and a code that fails the test gives -1. The user
    // data is read in either case, so code can be -1 while data is filled.
    code = js::isInteger(replyCode) ? replyCode.asInt() : -1;
    readUser(js::member(root, "data"), false);
}

int LoadBaseInfo::parseJson2(const std::string& text) {
    jsonStr.assign(text.c_str());
    Json::Value root;
    if (!js::parseNodeText(text, root)) {
        fail();
        data.mobile = "";
        data.password = "";
        return -1;
    }
    // No "code" member is read from this input, so a parsed text counts as success. The stored
    // code and the return value therefore agree: 0 and 0 here, -1 and -1 after a rejected text.
    code = 0;
    readUser(js::member(root, "_userData"), true);
    return 0;
}

// -------------------------------------------------------------- LessonListNode

LessonListNode::LessonListNode() : code(-1), date(0) {}

LessonListNode::LessonListNode(const std::string& text) : code(-1), date(0) { parseJson(text); }

void LessonListNode::parseJson(const std::string& text) {
    // Everything is reset before parsing, so a rejected text leaves an empty list, code -1 and
    // date 0 rather than the lessons of an earlier reply.
    lessons.clear();
    code = -1;
    date = 0;
    Json::Value root;
    if (!js::parseNodeText(text, root)) return;
    code = js::asInt(js::member(root, "code"));
    const Json::Value& data = js::member(root, "data");
    date = js::asInt64(js::member(data, "date"));
    const Json::Value& list = js::member(data, "lessons");
    // Lessons are appended in the order of the reply, without sorting, filtering or removing
    // duplicates, so index i in getLessonAt() matches element i of the "lessons" array.
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        lessons.push_back(parseLesson(list[i]));
    }
}

// Builds a fresh Lesson and uses no node state, which is why it can be static and serve
// parseCurrentLesson too. Start and end times are read as 64-bit values, while duration and the
// two cache times are plain ints.
LessonListNode::Lesson LessonListNode::parseLesson(const Json::Value& lesson) {
    Lesson out;
    out.uid = js::asWsText(js::member(lesson, "uid"));
    out.subject = js::asWsText(js::member(lesson, "subject"));
    out.courseId = js::asInt(js::member(lesson, "courseId"));
    out.type = js::asWsText(js::member(lesson, "type"));
    out.endTime = js::asInt64(js::member(lesson, "endTime"));
    out.id = js::asInt(js::member(lesson, "id"));
    out.startTime = js::asInt64(js::member(lesson, "startTime"));
    out.duration = js::asInt(js::member(lesson, "duration"));
    out.surePay = js::asInt(js::member(lesson, "surePay"));
    out.afterCacheTime = js::asInt(js::member(lesson, "afterCacheTime"));
    out.beforeCacheTime = js::asInt(js::member(lesson, "beforeCacheTime"));
    out.isRegularLesson = js::asBool(js::member(lesson, "isRegularLesson"));
    out.clientState = js::asInt(js::member(lesson, "clientState"));

    const Json::Value& seller = js::member(lesson, "seller");
    out.seller.id = js::asInt(js::member(seller, "id"));
    out.seller.name = js::asWsText(js::member(seller, "name"));
    out.seller.userId = js::asInt(js::member(seller, "userId"));
    out.seller.role = js::asWsText(js::member(seller, "role"));
    out.seller.mobile = js::asWsText(js::member(seller, "mobile"));
    out.seller.avatar = js::asWsText(js::member(seller, "avatar"));

    const Json::Value& teacher = js::member(lesson, "teacher");
    out.teacher.id = js::asInt(js::member(teacher, "id"));
    out.teacher.school = js::asWsText(js::member(teacher, "school"));
    out.teacher.name = js::asWsText(js::member(teacher, "name"));
    out.teacher.userId = js::asInt(js::member(teacher, "userId"));
    out.teacher.role = js::asWsText(js::member(teacher, "role"));
    out.teacher.avatar = js::asWsText(js::member(teacher, "avatar"));
    out.teacher.qq = js::asWsText(js::member(teacher, "qq"));
    out.teacher.mobile = js::asWsText(js::member(teacher, "mobile"));

    // The student's school is never read.
    const Json::Value& student = js::member(lesson, "student");
    out.student.id = js::asInt(js::member(student, "id"));
    out.student.name = js::asWsText(js::member(student, "name"));
    out.student.userId = js::asInt(js::member(student, "userId"));
    out.student.role = js::asWsText(js::member(student, "role"));
    out.student.avatar = js::asWsText(js::member(student, "avatar"));
    out.student.qq = js::asWsText(js::member(student, "qq"));
    out.student.mobile = js::asWsText(js::member(student, "mobile"));
    return out;
}

int LessonListNode::parseCurrentLesson(const std::string& text, Lesson& lesson) {
    Json::Value root;
    if (!js::parseNodeText(text, root)) return -1;
    // The whole lesson is replaced, not merged: fields that the text does not carry lose their
    // earlier values as well. This happens only after the parse has succeeded.
    lesson = parseLesson(root);
    return 0;
}

// -------------------------------------------------------- RecordLessonListNode

RecordLessonListNode::RecordLessonListNode() = default;

RecordLessonListNode::RecordLessonListNode(const std::string& text) { parseJson(text); }

void RecordLessonListNode::parseJson(const std::string& text) {
    records.clear();
    Json::Value root;
    if (!js::parseNodeText(text, root)) return;
    // uid and subject must be stored before parseRecordLesson runs, because it copies them from
    // the node into the record. Read after it, they would reach the record one parse late.
    uid = js::asWsText(js::member(root, "uid"));
    subject = js::asWsText(js::member(root, "subject"));
    const Json::Value& user = js::member(js::member(root, "teacher"), "_userData");
    // One record is added for each parsed text, without checking that the teacher object was
    // present. getLessonCount() is therefore 1 after a successful parse and 0 after a rejected
    // one.
    records.push_back(parseRecordLesson(user));
}

RecordLessonListNode::RecordLesson RecordLessonListNode::parseRecordLesson(
    const Json::Value& user) const {
    RecordLesson out;
    // Both ids are kept as text here, unlike the int ids in LoadBaseInfo and LessonListNode, so
    // comparing them across classes needs a conversion.
    out.id = js::asWsText(js::member(user, "id"));
    out.userId = js::asWsText(js::member(user, "userId"));
    out.name = js::asWsText(js::member(user, "name"));
    out.role = js::asWsText(js::member(user, "role"));
    out.clientEnabled = js::asBool(js::member(user, "clientEnabled"));
    out.avatar = js::asWsText(js::member(user, "avatar"));
    out.qq = js::asWsText(js::member(user, "qq"));
    out.school = js::asWsText(js::member(user, "school"));
    out.weixin = js::asWsText(js::member(user, "weixin"));
    out.appointTime = js::asInt64(js::member(user, "appointTime"));
    out.interviewStatus = js::asInt(js::member(user, "interviewStatus"));
    out.teaGoodFirst = js::asWsText(js::member(user, "teaGoodFirst"));
    out.teaGoodSecond = js::asWsText(js::member(user, "teaGoodSecond"));
    out.teaGoodThird = js::asWsText(js::member(user, "teaGoodThird"));
    out.videoFollowRecord = js::asInt(js::member(user, "videoFollowRecord"));
    out.interviewTimes = js::asInt(js::member(user, "interviewTimes"));
    out.teaStatus = js::asWsText(js::member(user, "teaStatus"));
    out.state = js::asInt(js::member(user, "state"));
    out.teaEvaluation = js::asWsText(js::member(user, "teaEvaluation"));
    out.trainedStatus = js::asInt(js::member(user, "trainedStatus"));
    out.ageStatus = js::asBool(js::member(user, "ageStatus"));
    out.trainedAwardStatus = js::asInt(js::member(user, "trainedAwardStatus"));
    out.fullTimeTeacher = js::asBool(js::member(user, "fullTimeTeacher"));
    out.mobile = js::asWsText(js::member(user, "mobile"));
    out.password = js::asWsText(js::member(user, "password"));
    // These two come from the node and not from the user object, so a direct call to this method
    // uses whatever the last successful parseJson stored.
    out.uid = uid;
    out.subject = subject;
    return out;
}
