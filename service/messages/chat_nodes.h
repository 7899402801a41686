#pragma once
// Chat lines and the comings and goings of a lesson's participants, read
// from socket.io event arrays.
#include <cstdint>
#include <string>
#include <vector>

#include "lmws_export.h"
#include "websocket_string.h"

// "chat message": one chat line.
class LMWS_API MessageNode {
public:
    MessageNode();
    MessageNode(const std::string& eventText);
    MessageNode(const std::string& nickname, const std::string& mobile, const std::string& role,
                const std::string& text, int64_t timestamp);

    const char* getNickName() const { return nickname.toString(); }
    const char* getMobile() const { return mobile.toString(); }
    const char* getRole() const { return role.toString(); }
    const char* getMsg() const { return text.toString(); }
    int64_t getTimeStamp() const { return timestamp; }
    // Local time "YYYY-MM-DD hh:mm:ss:mmm"; empty for a time stamp not above 0
    // or one the local-time conversion cannot represent.
    std::string getTimeStampStr() const;

private:
    WebSocketString nickname;
    WebSocketString mobile;
    WebSocketString role;
    WebSocketString text;
    int64_t timestamp;
};

// "chat message catch up events": the lines sent before this client joined.
class LMWS_API ChatMsgList {
public:
    ChatMsgList(const std::string& eventText);
    ~ChatMsgList();

    unsigned int getMsgCount() const { return static_cast<unsigned int>(messages.size()); }
    // Past the count: a shared empty node.
    const MessageNode& getMsgNode(unsigned int index) const;
    const MessageNode& operator[](unsigned int index) const { return getMsgNode(index); }

private:
    std::vector<MessageNode> messages;
};

// "user leave room".
class LMWS_API RoomOfUserInfoNode {
public:
    RoomOfUserInfoNode();
    RoomOfUserInfoNode(const std::string& eventText);
    ~RoomOfUserInfoNode();

    const char* getSid() const { return sid.toString(); }
    const char* getMobile() const { return mobile.toString(); }
    const char* getRole() const { return role.toString(); }

private:
    WebSocketString sid;
    WebSocketString mobile;
    WebSocketString role;
};

// "user connect" and "user disconnect".
class LMWS_API ConnectOfUserInfoNode {
public:
    ConnectOfUserInfoNode();
    ConnectOfUserInfoNode(const std::string& eventText);
    ~ConnectOfUserInfoNode();

    const char* getName() const { return name.toString(); }
    const char* getMobile() const { return mobile.toString(); }
    const char* getRole() const { return role.toString(); }
    const char* getSid() const { return socketId.toString(); }

private:
    WebSocketString name;
    WebSocketString mobile;
    WebSocketString role;
    WebSocketString socketId;
};
