/*
 * Parses replies and events around the start and end of a lesson into small value objects. The
 * reply classes read a "code" member next to their data, while the two event classes take their
 * payload from index 1 of a JSON array. After a rejected text, code is -1 in the classes that have
 * one, and ImageReceiverNode shows it through empty fields. How much older data survives a failed
 * parse differs between the classes, so check the one at hand before reusing an object.
 */
#include "lesson_state_nodes.h"

#include "json_reading.h"

namespace js = lmws::json;

namespace {

// Gives -1 for a code that is not an integer, the same value the failure branches store, so
// callers cannot tell a rejected text from a reply without a usable code.
int guardedCode(const Json::Value& root) {
    const Json::Value& code = js::member(root, "code");
    return js::isInteger(code) ? code.asInt() : -1;
}

}  // namespace

// ---------------------------------------------------------------- LoadLessonInfo

LoadLessonInfo::LoadLessonInfo() : code(-1) {}

LoadLessonInfo::LoadLessonInfo(const std::string& body) : code(-1) { parseJson(body); }

void LoadLessonInfo::parseJson(const std::string& body) {
    Json::Value root;
    if (!js::parseNodeText(body, root)) {
        code = -1;
        data.id = -1;
        // The assignments run from right to left, so lessonLate is set first and lesType last, and
        // all five texts end up empty.
        data.lesType = data.lesStartTime = data.teaMobile = data.stuMobile = data.lessonLate = "";
        return;
    }
    code = guardedCode(root);
    const Json::Value& d = js::member(root, "data");
    data.id = js::asInt(js::member(d, "id"));
    data.lesType = js::asWsText(js::member(d, "lesType"));
    data.lesStartTime = js::asWsText(js::member(d, "lesStartTime"));
    data.teaMobile = js::asWsText(js::member(d, "teaMobile"));
    data.stuMobile = js::asWsText(js::member(d, "stuMobile"));
    data.lessonLate = js::asWsText(js::member(d, "lessonLate"));
}

// --------------------------------------------------------------- CloseLessonInfo

CloseLessonInfo::CloseLessonInfo() : code(-1) {}

CloseLessonInfo::CloseLessonInfo(const std::string& body) : code(-1) { parseJson(body); }

void CloseLessonInfo::parseJson(const std::string& body) {
    Json::Value root;
    if (!js::parseNodeText(body, root)) {
        code = -1;
        msg.clear();
        return;
    }
    code = guardedCode(root);
    const Json::Value& m = js::member(root, "msg");
    if (m.isArray()) {
        // "msg" is accepted in two shapes: for an array only the first element is used, for a
        // plain string the whole value. Both ["late","x"] and "late" give the message late. With
        // any other shape msg is not assigned.
        msg = js::asText(js::element(m, 0));
    } else if (m.isString()) {
        msg = m.asString();
    }
}

// ----------------------------------------------------------------- EndedListNode

EndedListNode::EndedListNode() : code(-1) {}

EndedListNode::EndedListNode(const std::string& body) : code(-1) { parseJson(body); }

// Defaulting these outside the class makes them ordinary functions compiled in this file. Because
// they are declared, the class gets no implicit move operations, so moving a node copies its whole
// lesson vector.
EndedListNode::EndedListNode(const EndedListNode& other) = default;
EndedListNode& EndedListNode::operator=(const EndedListNode& other) = default;
EndedListNode::~EndedListNode() = default;

void EndedListNode::parseJson(const std::string& body) {
    // Cleared ahead of the parse, so a rejected text cannot leave finished lessons from an earlier
    // reply behind.
    endLessons.clear();
    code = -1;
    Json::Value root;
    if (!js::parseNodeText(body, root)) return;
    code = js::asInt(js::member(root, "code"));
    const Json::Value& list = js::member(root, "data");
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        const Json::Value& e = list[i];
        EndNode node;
        node.startTime = js::asInt64(js::member(e, "startTime"));
        node.endTime = js::asInt64(js::member(e, "endTime"));
        node.uid = js::asWsText(js::member(e, "uid"));
        node.subject = js::asWsText(js::member(e, "subject"));
        node.type = js::asWsText(js::member(e, "type"));
        node.id = js::asInt(js::member(e, "id"));
        node.duration = js::asInt(js::member(e, "duration"));
        node.surePay = js::asInt(js::member(e, "surePay"));
        node.courseId = js::asInt(js::member(e, "courseId"));
        node.clientState = js::asInt(js::member(e, "clientState"));
        node.isRegularLesson = js::asBool(js::member(e, "isRegularLesson"));
        // Only the student is read for a finished lesson. The school and mobile members of the
        // shared User type are not filled here and keep their defaults.
        const Json::Value& s = js::member(e, "student");
        node.student.id = js::asInt(js::member(s, "id"));
        node.student.userId = js::asInt(js::member(s, "userId"));
        node.student.name = js::asWsText(js::member(s, "name"));
        node.student.role = js::asWsText(js::member(s, "role"));
        node.student.avatar = js::asWsText(js::member(s, "avatar"));
        node.student.qq = js::asWsText(js::member(s, "qq"));
        endLessons.push_back(node);
    }
}

const EndedListNode::EndNode& EndedListNode::getEndLessonAt(unsigned int index) const {
    // A single shared object, created on the first call, so the returned reference stays valid
    // even after the node is gone. A reference to a real entry lasts only until the next
    // parseJson.
    static const EndNode kEmpty;
    return index < endLessons.size() ? endLessons[index] : kEmpty;
}

bool EndedListNode::isEndlessonUploadedAudio(unsigned int index) const {
    // The bounds test must stay on the left, since it keeps the vector from being indexed past its
    // end. With two lessons, index 2 gives false.
    return index < endLessons.size() && endLessons[index].clientState == kClientStateUploadedAudio;
}

// ------------------------------------------------------------------- RemoteLogin

RemoteLogin::RemoteLogin() : code(-1) {}

RemoteLogin::RemoteLogin(const std::string& eventText) : code(-1) { parseJson(eventText); }

RemoteLogin::RemoteLogin(const RemoteLogin& other) = default;
RemoteLogin& RemoteLogin::operator=(const RemoteLogin& other) = default;
RemoteLogin::~RemoteLogin() = default;

void RemoteLogin::parseJson(const std::string& eventText) {
    Json::Value root;
    if (!js::parseNodeText(eventText, root)) {
        // Only code changes here; the four texts keep their earlier values, so callers need to
        // look at getCode() first.
        code = -1;
        return;
    }
    const Json::Value& payload = js::element(root, 1);
    if (payload.isObject()) {
        const Json::Value* fields[] = {&js::member(payload, "name"), &js::member(payload, "mobile"),
                                       &js::member(payload, "role"),
                                       &js::member(payload, "socketId")};
        // targets runs parallel to fields: index 0 is name, 1 mobile, 2 role and 3 socketId. A new
        // field needs an entry at the same position in both arrays and a higher loop limit. A
        // value that is not a string leaves its target as it was.
        std::string* targets[] = {&name, &mobile, &role, &socketId};
        for (size_t i = 0; i < 4; ++i) {
            if (fields[i]->isString()) *targets[i] = fields[i]->asString().c_str();
        }
    }
    // Success means that the text parsed. It is set even when the payload is not an object and no
    // field was copied.
    code = 0;
}

// ------------------------------------------------------------- ImageReceiverNode

ImageReceiverNode::ImageReceiverNode(const std::string& eventText) { parseJson(eventText); }

ImageReceiverNode::~ImageReceiverNode() = default;

void ImageReceiverNode::parseJson(const std::string& eventText) {
    // All fields are emptied first, so every early return below leaves a fully empty node.
    message = lessonUID = fileName = slideHash = mobile = "";
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) return;
    // Declared outside the branch because payload may point to it until the last field is read.
    Json::Value inner;
    const Json::Value* payload = &root[1];
    if (payload->isString()) {
        // The payload may itself be the JSON text of the object.
        if (!js::parseNodeText(payload->asString(), inner)) return;
        payload = &inner;
    } else if (!payload->isObject()) {
        return;
    }
    message = js::asWsText(js::member(*payload, "message"));
    lessonUID = js::asWsText(js::member(*payload, "lessonUID"));
    fileName = js::asWsText(js::member(*payload, "fileName"));
    slideHash = js::asWsText(js::member(*payload, "slideHash"));
    mobile = js::asWsText(js::member(*payload, "mobile"));
}
