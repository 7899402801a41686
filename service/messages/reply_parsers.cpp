/*
 * Free functions that pull a few values out of server replies and socket events into variables
 * owned by the caller. The usual path is to set the outputs to their failure values, parse the
 * text, then let takeText and takeInt overwrite just those outputs whose JSON value has the right
 * type. Parse errors are therefore reported through the starting values, not through exceptions or
 * a status. The whiteboard catch-up function works differently: it uses rapidjson, appends to the
 * caller's vector and returns a count.
 */
#include "reply_parsers.h"

#include <rapidjson/document.h>

#include "json_reading.h"
#include "whiteboard_data_action.h"

namespace js = lmws::json;

namespace {

// Leaves out untouched when the value is not text, so the caller has to give it a sensible value
// beforehand. That is how the defaults set at the top of the functions below survive a missing or
// mistyped member.
void takeText(const Json::Value& value, std::string& out) {
    if (js::isText(value)) out = value.asString();
}

void takeInt(const Json::Value& value, int& out) {
    if (js::isInteger(value)) out = value.asInt();
}

}  // namespace

int64_t parseEventInt64(const std::string& eventText) {
    Json::Value root;
    // The checks run from left to right, so root[1] is reached only for an event array. A payload
    // of 1500 returns 1500; a payload of -1 looks the same as a failure.
    if (!js::parse(eventText, root) || !js::isEventArray(root) || !js::isInteger64(root[1]))
        return -1;
    return js::asInt64(root[1]);
}

void parseReplyCode(const std::string& reply, int& code) {
    code = -1;
    Json::Value root;
    if (!js::parse(reply, root)) return;
    takeInt(js::member(root, "code"), code);
}

void parseConvertStatusReply(const std::string& reply, int& code, std::string& status,
                             int& docId, std::vector<int>& docContent) {
    code = -1;
    status.clear();
    Json::Value root;
    if (!js::parse(reply, root)) return;
    takeInt(js::member(root, "code"), code);
    const Json::Value& data = js::member(root, "data");
    takeText(js::member(data, "status"), status);
    takeInt(js::member(data, "docId"), docId);
    // docContent is cleared only once the text has parsed, and docId changes only if the reply
    // holds an integer. After a rejected text both keep what the caller passed in, unlike code and
    // status.
    docContent.clear();
    const Json::Value& content = js::member(data, "docContent");
    for (Json::ArrayIndex i = 0; i < js::size(content); ++i) {
        docContent.push_back(js::leadingInt(js::asText(content[i])));
    }
}

void parseIspReply(const std::string& reply, std::string& city, std::string& isp,
                   std::string& ip) {
    city.clear();
    isp.clear();
    ip.clear();
    Json::Value root;
    // The object needs at least three members at the top level: a reply with just "code" and
    // "data" has two and leaves all three texts empty.
    if (!js::parse(reply, root) || !root.isObject() || root.size() < 3) return;
    const Json::Value& data = js::member(root, "data");
    // The city is taken only if "region" is text too, though the region itself is not returned.
    // isp and ip do not depend on it.
    if (js::isText(js::member(data, "region"))) takeText(js::member(data, "city"), city);
    takeText(js::member(data, "isp"), isp);
    takeText(js::member(data, "ip"), ip);
}

void parseDebugLessonUid(const std::string& eventText, std::string& uid) {
    uid.clear();
    Json::Value root;
    if (!js::parse(eventText, root) || js::size(root) < 2) return;
    takeText(js::member(root[1], "uid"), uid);
}

void parseConnectType(const std::string& eventText, std::string& type) {
    type.clear();
    Json::Value root;
    if (!js::parse(eventText, root) || js::size(root) < 2) return;
    takeText(root[1], type);
}

void parseUserActionReply(const std::string& reply, int& code, std::string& message) {
    code = -1;
    message.clear();
    Json::Value root;
    if (!js::parse(reply, root)) return;
    const Json::Value& replyCode = js::member(root, "code");
    // This reply's code is read as text and converted, while parseReplyCode expects an integer. If
    // it is not text, code stays -1 but the message is still read.
    if (js::isText(replyCode)) code = js::leadingInt(replyCode.asString());
    takeText(js::member(root, "message"), message);
}

void parseUploadFileReply(const std::string& reply, std::string& code, std::string& fileName) {
    code = "-1";
    fileName.clear();
    Json::Value root;
    if (!js::parse(reply, root)) return;
    const Json::Value& replyCode = js::member(root, "code");
    // Without a text code the function stops here, so fileName stays empty even if the reply
    // contains one.
    if (!js::isText(replyCode)) return;
    code = replyCode.asString();
    takeText(js::member(js::member(root, "data"), "fileName"), fileName);
}

void parseOpenDebugLessonReply(const std::string& reply, std::string& code, std::string& uid) {
    code = "-1";
    uid.clear();
    Json::Value root;
    if (!js::parse(reply, root)) return;
    // Assigned without a type test, so once the text parses, the "-1" is replaced by whatever
    // asText yields for the member.
    code = js::asText(js::member(root, "code"));
    uid = js::asText(js::member(js::member(root, "data"), "uid"));
}

void parseOnlineHelpReply(const std::string& reply, int& code, std::string& data,
                          std::string& msg) {
    code = -1;
    data.clear();
    msg.clear();
    Json::Value root;
    if (!js::parse(reply, root)) return;
    takeInt(js::member(root, "code"), code);
    takeText(js::member(root, "data"), data);
    // Only the first element of "msg" is used; further messages are dropped.
    takeText(js::element(js::member(root, "msg"), 0), msg);
}

void parseConvertProgressReply(const std::string& reply, double& ratio, int& number) {
    // 0 is also a valid progress value, so the caller cannot tell a rejected reply from a
    // conversion that has just begun.
    ratio = 0;
    number = 0;
    Json::Value root;
    if (!js::parse(reply, root)) return;
    const Json::Value& value = js::member(root, "ratio");
    if (js::isNumber(value)) ratio = value.asDouble();
    takeInt(js::member(root, "number"), number);
}

void parseVoiceFileEvent(const std::string& eventText, std::string& fileName, std::string& type,
                         double& dragtime) {
    fileName.clear();
    type.clear();
    dragtime = 0;
    Json::Value root;
    if (!js::parse(eventText, root) || !js::isEventArray(root)) return;
    const Json::Value& payload = root[1];
    takeText(js::member(payload, "url"), fileName);
    // Must come after the "url" line, since both write to fileName. With both present "fileName"
    // wins; with only "url" present, the url remains as the result.
    takeText(js::member(payload, "fileName"), fileName);
    takeText(js::member(payload, "type"), type);
    const Json::Value& drag = js::member(payload, "dragtime");
    if (js::isNumber(drag)) dragtime = drag.asDouble();
}

void parseVideoFileEvent(const std::string& eventText, std::string& fileName, std::string& type,
                         double& dragtime, int& width, int& height) {
    // Handles the members shared with voice events and resets its three outputs. The text is then
    // parsed a second time here, just for width and height.
    parseVoiceFileEvent(eventText, fileName, type, dragtime);
    width = 0;
    height = 0;
    Json::Value root;
    if (!js::parse(eventText, root) || !js::isEventArray(root)) return;
    takeInt(js::member(root[1], "width"), width);
    takeInt(js::member(root[1], "height"), height);
}

void parseUploadVoiceReply(const std::string& reply, std::string& code, std::string& message,
                           std::string& fileName) {
    code = "-1";
    message.clear();
    fileName.clear();
    Json::Value root;
    if (!js::parse(reply, root)) return;
    takeText(js::member(root, "code"), code);
    takeText(js::member(root, "message"), message);
    takeText(js::member(js::member(root, "data"), "fileName"), fileName);
}

void parseUploadVideoReply(const std::string& reply, std::string& code, std::string& data,
                           std::string& message) {
    // The starting code is "0", not the "-1" of the voice upload, so a rejected text yields "0" as
    // well.
    code = "0";
    data.clear();
    message.clear();
    Json::Value root;
    if (!js::parse(reply, root)) return;
    takeText(js::member(root, "code"), code);
    takeText(js::member(root, "data"), data);
    takeText(js::member(root, "message"), message);
}

int parseWhiteBoardCatchUpData(const std::string& eventText,
                               std::vector<WhiteBoardDataAction>& actions) {
    rapidjson::Document document;
    // Iterative parsing: deep nesting in outside text cannot exhaust the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(eventText.data(), eventText.size());
    if (document.HasParseError()) return 0;
    // The size test has to precede document[1], because rapidjson does not allow an index past the
    // end of an array.
    if (!document.IsArray() || document.Size() != 2 || !document[1].IsArray()) return 0;
    const auto list = document[1].GetArray();
    actions.reserve(actions.size() + list.Size());
    for (const rapidjson::Value& element : list) {
        // Each entry is created in the vector first and then filled in place, which avoids a copy.
        // Every list element adds one entry, in list order.
        actions.emplace_back();
        actions.back().parseFromCatchUpValue(element);
    }
    // This is the size of the whole vector, including entries that were there before: 3 existing
    // and 2 new ones return 5. The early returns give 0 and leave the vector as it was.
    return static_cast<int>(actions.size());
}
