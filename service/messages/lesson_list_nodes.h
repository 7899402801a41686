#pragma once
// Who the signed-in user is and which lessons they have: replies of the
// basic-information and lesson-list requests, and the objects the web
// front-end hands over on lesson entry.
#include <cstdint>
#include <string>
#include <vector>

#include <json/forwards.h>

#include "lmws_export.h"
#include "websocket_string.h"

class LMWS_API LoadBaseInfo {
public:
    // Read member by member by the main program.
    struct Data {
        int id = -1;
        int userId = -1;
        WebSocketString name;
        WebSocketString role;
        bool clientEnabled = false;
        WebSocketString avatar;
        WebSocketString qq;
        WebSocketString school;
        WebSocketString weixin;
        WebSocketString teacherRole;
        int timeType = -1;
        bool fullTimeTeacher = false;
        WebSocketString mobile;
        WebSocketString password;
    };
    // Nothing fills it; kept for callers that copy it.
    struct Redirect {
        WebSocketString url;
        int value = 0;
    };

    LoadBaseInfo();
    LoadBaseInfo(const std::string& text);

    // Reply of the basic-information request ("code" and "data").
    void parseJson(const std::string& text);
    // The front-end's user object ("_userData"); 0 when the text parses, else -1.
    int parseJson2(const std::string& text);

    int getCode() const { return code; }
    const Data& getData() const { return data; }
    Redirect getRedirect() const { return redirect; }
    const char* getJsonStr() const { return jsonStr.c_str(); }

private:
    void readUser(const Json::Value& user, bool withCredentials);
    void fail();

    int code;
    Data data;
    Redirect redirect;
    std::string jsonStr;
};

class LMWS_API LessonListNode {
public:
    struct Lesson {
        struct Seller {
            int id = 0;
            WebSocketString name;
            int userId = 0;
            WebSocketString role;
            WebSocketString avatar;
            WebSocketString mobile;
        };
        struct User {
            int id = 0;
            WebSocketString school;
            WebSocketString name;
            int userId = 0;
            WebSocketString role;
            WebSocketString avatar;
            WebSocketString qq;
            WebSocketString mobile;
        };

        WebSocketString uid;
        WebSocketString subject;
        int courseId = 0;
        WebSocketString type;
        int64_t endTime = 0;
        Seller seller;
        int id = 0;
        int64_t startTime = 0;
        int duration = 0;
        User student;
        User teacher;
        int surePay = 0;
        int afterCacheTime = 0;
        int beforeCacheTime = 0;
        bool isRegularLesson = false;
        int clientState = 0;
    };

    LessonListNode();
    LessonListNode(const std::string& text);

    void parseJson(const std::string& text);

    int getCode() const { return code; }
    int64_t getDate() const { return date; }
    const std::vector<Lesson>& getLessons() const { return lessons; }
    unsigned int getLessonCount() const { return static_cast<unsigned int>(lessons.size()); }
    // The caller keeps index below getLessonCount(); past it std::out_of_range is thrown.
    const Lesson& getLessonAt(unsigned int index) const { return lessons.at(index); }

    // One lesson object of the list, or the front-end's current lesson.
    static Lesson parseLesson(const Json::Value& lesson);
    // Fills lesson from a text whose root is the lesson object: 0, or -1 with
    // lesson unchanged when the text is rejected.
    static int parseCurrentLesson(const std::string& text, Lesson& lesson);

private:
    int code;
    int64_t date;
    std::vector<Lesson> lessons;
};

class LMWS_API RecordLessonListNode {
public:
    struct RecordLesson {
        WebSocketString id;
        WebSocketString userId;
        WebSocketString name;
        WebSocketString role;
        bool clientEnabled = false;
        WebSocketString avatar;
        WebSocketString qq;
        WebSocketString school;
        WebSocketString weixin;
        int64_t appointTime = 0;
        int interviewStatus = 0;
        WebSocketString teaGoodFirst;
        WebSocketString teaGoodSecond;
        WebSocketString teaGoodThird;
        int videoFollowRecord = 0;
        int interviewTimes = 0;
        WebSocketString teaStatus;
        int state = 0;
        WebSocketString teaEvaluation;
        int trainedStatus = 0;
        bool ageStatus = false;
        int trainedAwardStatus = 0;
        bool fullTimeTeacher = false;
        WebSocketString mobile;
        WebSocketString password;
        WebSocketString uid;
        WebSocketString subject;
    };

    RecordLessonListNode();
    RecordLessonListNode(const std::string& text);

    void parseJson(const std::string& text);

    unsigned int getLessonCount() const { return static_cast<unsigned int>(records.size()); }
    // The caller keeps index below getLessonCount(); past it std::out_of_range is thrown.
    const RecordLesson& getLessonAt(unsigned int index) const { return records.at(index); }

    // The teacher's user object, with this node's uid and subject.
    RecordLesson parseRecordLesson(const Json::Value& user) const;

private:
    std::vector<RecordLesson> records;
    WebSocketString uid;
    WebSocketString subject;
};
