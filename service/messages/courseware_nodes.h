#pragma once
// Replies about sign-in tokens, uploaded files, the courseware library and
// lesson comments.
#include <cstdint>
#include <string>
#include <vector>

#include "lmws_export.h"
#include "websocket_string.h"

// Reply of "/api/oauth/login"; stays inside the library.
class AuthTokenNode {
public:
    AuthTokenNode(const std::string& reply);
    ~AuthTokenNode();
    void parseJson(const std::string& reply);

    WebSocketString code;
    WebSocketString message;
    WebSocketString username;
    WebSocketString accessToken;
    WebSocketString headImage;
    int userId = 0;
    WebSocketString role;
    WebSocketString realName;
    WebSocketString refreshToken;
};

// Reply of the lesson-image upload; stays inside the library.
class UploadResultNode {
public:
    UploadResultNode(const std::string& reply);
    ~UploadResultNode();
    void parseJson(const std::string& reply);

    WebSocketString code;
    WebSocketString message;
    WebSocketString fileName;
    WebSocketString slideHash;
};

// Reply of "/api/teachDoc/getDocs": one level of the courseware library.
class LMWS_API DocmentsNode {
public:
    static constexpr int kDirectoryDocType = 1000300;

    struct FileNode {
        int id = 0;
        WebSocketString name;
        int parentId = 0;
        int level = 0;
        int sort = 0;
        WebSocketString path;
        WebSocketString namePath;
        int64_t createdAt = 0;
        int64_t updatedAt = 0;
        int docType = 0;
        int ownerType = 0;
        int userId = 0;
        WebSocketString docExt;

        bool isDirectory() const { return docType == kDirectoryDocType; }
    };

    DocmentsNode();
    // May be called again on the same node; a reply without a usable "code"
    // keeps the earlier entries.
    void parseJson(const std::string& reply);

    int getCode() const { return code; }
    const char* getMsg() const { return msg.toString(); }
    int getNodeCount() const { return static_cast<int>(nodes.size()); }
    // Past the count: a shared empty entry.
    const FileNode& getNodeAt(unsigned int index) const;

private:
    int code;
    std::vector<FileNode> nodes;
    WebSocketString msg;
};

// Reply of "/api/presentation/selectDoc".
class LMWS_API SelectDocResultNode {
public:
    struct Doc {
        int id = 0;
        WebSocketString name;
        WebSocketString lesHash;
        int teachDocId = 0;
        std::vector<int> docContent;
    };

    SelectDocResultNode();
    void parseJson(const std::string& reply);

    int getCode() const { return code; }
    const char* getMsg() const { return msg.toString(); }
    int getNodeSize() const { return static_cast<int>(docs.size()); }
    // A negative index counts as out of range.
    int getId(int index) const;
    const char* getFileName(int index) const;
    const char* getLesHash(int index) const;
    int getTeachDocId(int index) const;
    int getSlideSize(int index) const;
    // The entry's slide numbers; an empty list when out of range.
    const std::vector<int>& getDocContent(int index) const;

private:
    const Doc* docAt(int index) const;

    int code;
    std::vector<Doc> docs;
    WebSocketString msg;
};

// Reply of the teacher's and the student's lesson comment; read member by member.
class LMWS_API LessonCommentResultNode {
public:
    LessonCommentResultNode();
    LessonCommentResultNode(const std::string& reply);
    LessonCommentResultNode(const LessonCommentResultNode& other);
    LessonCommentResultNode& operator=(const LessonCommentResultNode& other);
    ~LessonCommentResultNode();

    void initMembers();
    void parseJson(const std::string& reply);

    WebSocketString code;
    WebSocketString message;
    int id;
    int type;
    int lessonId;
    int lessonScore;
    WebSocketString lessonContent;
    int64_t lessonStartTime;
    int64_t createTime;
    int clientScore;
    WebSocketString clintContent;
    int studentId;
    int teacheerId;
    WebSocketString authorname;
    WebSocketString authormobile;
};

// Reply of sharing a teacher's courseware with the student; read member by member.
class LMWS_API ShareCourseWareResultNode {
public:
    ShareCourseWareResultNode(const std::string& reply);
    ShareCourseWareResultNode(const ShareCourseWareResultNode& other);
    ShareCourseWareResultNode& operator=(const ShareCourseWareResultNode& other);
    ~ShareCourseWareResultNode();

    void initMembers();
    void parseJson(const std::string& reply);

    WebSocketString code;
    WebSocketString message;
    WebSocketString data;  // the reply's "data" is not kept: always empty
};
