/*
 * Declares value classes that each take a JSON text, in the constructor or through parseJson, and
 * then serve the parsed fields. Where a class has getCode(), it is -1 until a text has been
 * parsed. Objects can be parsed again, which overwrites their contents in place, so pointers and
 * references obtained earlier should not be kept across a parseJson call.
 */
#pragma once
// The state of a lesson around its start and end: pre-start and close-check
// replies, finished lessons, and the "user kicked" and "image receiver" events.
#include <cstdint>
#include <string>
#include <vector>

#include "lesson_list_nodes.h"
#include "lmws_export.h"
#include "websocket_string.h"

// Filled from a reply with "code" and "data". A rejected text resets id to -1 and empties the
// texts, so no older lesson data remains.
class LMWS_API LoadLessonInfo {
public:
    struct Data {
        int id = -1;
        WebSocketString lesType;
        WebSocketString lesStartTime;
        WebSocketString teaMobile;
        WebSocketString stuMobile;
        WebSocketString lessonLate;
    };

    LoadLessonInfo();
    LoadLessonInfo(const std::string& body);

    void parseJson(const std::string& body);

    int getCode() const { return code; }
    const Data& getData() const { return data; }

private:
    int code;
    Data data;
};

class LMWS_API CloseLessonInfo {
public:
    CloseLessonInfo();
    CloseLessonInfo(const std::string& body);

    void parseJson(const std::string& body);

    int getCode() const { return code; }
    // The pointer belongs to this object and is good only until the next parseJson or the object's
    // destruction; copy the text to keep it longer.
    const char* getMsg() const { return msg.c_str(); }

private:
    int code;
    std::string msg;
};

class LMWS_API EndedListNode {
public:
    // The clientState value that isEndlessonUploadedAudio() compares with: an entry holding 3
    // gives true, any other number false.
    static constexpr int kClientStateUploadedAudio = 3;

    struct EndNode {
        int64_t startTime = 0;
        WebSocketString uid;
        int id = 0;
        int duration = 0;
        // Reuses the user type of the lesson list, so a change to that struct also changes the
        // layout of this exported record.
        LessonListNode::Lesson::User student;
        int surePay = 0;
        WebSocketString subject;
        int courseId = 0;
        int64_t endTime = 0;
        WebSocketString type;
        bool isRegularLesson = false;
        int clientState = 0;
    };

    EndedListNode();
    EndedListNode(const std::string& body);
    EndedListNode(const EndedListNode& other);
    EndedListNode& operator=(const EndedListNode& other);
    ~EndedListNode();

    void parseJson(const std::string& body);

    int getCode() const { return code; }
    unsigned int getEndLessonCount() const { return static_cast<unsigned int>(endLessons.size()); }
    // Past the count: an empty record.
    const EndNode& getEndLessonAt(unsigned int index) const;
    // Gives false for an index past the count, so a false result does not prove that the entry
    // exists.
    bool isEndlessonUploadedAudio(unsigned int index) const;

private:
    std::vector<EndNode> endLessons;
    int code;
};

// "user kicked": which participant was removed.
class LMWS_API RemoteLogin {
public:
    RemoteLogin();
    RemoteLogin(const std::string& eventText);
    RemoteLogin(const RemoteLogin& other);
    RemoteLogin& operator=(const RemoteLogin& other);
    ~RemoteLogin();

    void parseJson(const std::string& eventText);

    // 0 after a text that parsed, even if it had no usable payload, and -1 otherwise.
    int getCode() const { return code; }
    const char* getUserName() const { return name.c_str(); }
    const char* getMobile() const { return mobile.c_str(); }
    const char* getRole() const { return role.c_str(); }
    const char* getSocketId() const { return socketId.c_str(); }

private:
    std::string name;
    std::string mobile;
    std::string role;
    std::string socketId;
    int code;
};

// "image receiver": a participant uploaded an image for the board. Read
// directly by the listener; stays inside the library.
class ImageReceiverNode {
public:
    ImageReceiverNode(const std::string& eventText);
    ~ImageReceiverNode();

    void parseJson(const std::string& eventText);

    // The fields are read directly and there is no code, so empty values are the only sign of a
    // rejected event.
    WebSocketString message;
    WebSocketString lessonUID;
    WebSocketString fileName;
    WebSocketString slideHash;
    WebSocketString mobile;
};
