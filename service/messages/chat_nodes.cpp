/*
 * Fills small value objects from the text of socket.io events. Each event constructor parses the
 * text, insists on an event array and reads its fields from element 1, the payload that follows
 * the event name. The single-item nodes first delegate to their default constructor, so refused
 * text leaves them with "" rather than null; ChatMsgList is left without messages instead. No
 * constructor reports failure, so a refused event looks like an empty one.
 */
#include "chat_nodes.h"

#include <cstdio>
#include <ctime>


#include "json_reading.h"

namespace js = lmws::json;

// ------------------------------------------------------------------ MessageNode

MessageNode::MessageNode() : nickname(""), mobile(""), role(""), text(""), timestamp(0) {}

MessageNode::MessageNode(const std::string& eventText) : MessageNode() {
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& payload = root[1];
    nickname = js::asWsText(js::member(payload, "nickname"));
    mobile = js::asWsText(js::member(payload, "mobile"));
    role = js::asWsText(js::member(payload, "roule"));
    text = js::asWsText(js::member(payload, "text"));
    timestamp = js::asInt64(js::member(payload, "timestamp"));
}

// The parameters hide the members of the same name, so inside the parentheses each name means the
// argument. Passing c_str() cuts a text at its first zero byte.
MessageNode::MessageNode(const std::string& nickname, const std::string& mobile,
                         const std::string& role, const std::string& text, int64_t timestamp)
    : nickname(nickname.c_str()),
      mobile(mobile.c_str()),
      role(role.c_str()),
      text(text.c_str()),
      timestamp(timestamp) {}

std::string MessageNode::getTimeStampStr() const {
    // timestamp counts milliseconds: 1500 splits into 1 second and 500 ms. Refusing values below 1
    // also keeps the remainder from being negative.
    if (timestamp <= 0) return std::string();
    const int64_t seconds = timestamp / 1000;
    const int milliseconds = static_cast<int>(timestamp % 1000);
    const time_t when = static_cast<time_t>(seconds);
    // localtime_r fills a struct owned by the caller, so threads do not share a result; it returns
    // null when the year does not fit.
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) return std::string();
    // tm_year counts from 1900, so 8099 is the year 9999 and still passes.
    if (local.tm_year > 9999 - 1900) return std::string();  // beyond the four-digit year
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d:%03d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, milliseconds);
    return buffer;
}

// ------------------------------------------------------------------ ChatMsgList

ChatMsgList::ChatMsgList(const std::string& eventText) {
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& list = root[1];
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        const Json::Value& item = list[i];
        // No entry is skipped, whatever its fields hold, so message indexes match those of the
        // payload array.
        messages.emplace_back(js::asText(js::member(item, "nickname")),
                              js::asText(js::member(item, "mobile")),
                              js::asText(js::member(item, "roule")),
                              js::asText(js::member(item, "text")),
                              js::asInt64(js::member(item, "timestamp")));
    }
}

ChatMsgList::~ChatMsgList() = default;

const MessageNode& ChatMsgList::getMsgNode(unsigned int index) const {
    // Static because a reference to it is returned. A reference to a stored message instead lasts
    // only as long as this list.
    static const MessageNode kEmpty;
    return index < messages.size() ? messages[index] : kEmpty;
}

// ----------------------------------------------------------- RoomOfUserInfoNode

RoomOfUserInfoNode::RoomOfUserInfoNode() : sid(""), mobile(""), role("") {}

RoomOfUserInfoNode::RoomOfUserInfoNode(const std::string& eventText) : RoomOfUserInfoNode() {
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& payload = root[1];
    // The payload calls this field "id"; getSid() returns it.
    sid = js::asWsText(js::member(payload, "id"));
    mobile = js::asWsText(js::member(payload, "mobile"));
    role = js::asWsText(js::member(payload, "role"));
}

RoomOfUserInfoNode::~RoomOfUserInfoNode() = default;

// -------------------------------------------------------- ConnectOfUserInfoNode

ConnectOfUserInfoNode::ConnectOfUserInfoNode() : name(""), mobile(""), role(""), socketId("") {}

ConnectOfUserInfoNode::ConnectOfUserInfoNode(const std::string& eventText)
    : ConnectOfUserInfoNode() {
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& payload = root[1];
    name = js::asWsText(js::member(payload, "name"));
    socketId = js::asWsText(js::member(payload, "socketId"));
    mobile = js::asWsText(js::member(payload, "mobile"));
    role = js::asWsText(js::member(payload, "role"));
}

ConnectOfUserInfoNode::~ConnectOfUserInfoNode() = default;
