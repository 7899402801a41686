/*
 * Turns JSON replies into nodes that hold their own copies of the fields. Each parseJson() parses
 * the whole text first, then reads a code and a message from the root; where "data" is read, it is
 * one object in some replies and a list in others. Text that does not parse gives code -1, kept as
 * text or as a number depending on the node, and clears what an earlier reply left. DocmentsNode
 * and SelectDocResultNode start empty and need a parseJson() call before their lists hold
 * anything.
 */
#include "courseware_nodes.h"

#include "json_reading.h"

namespace js = lmws::json;

namespace {

// "code" kept as text: a JSON string as it is, anything else as otherwise.
WebSocketString textCode(const Json::Value& code, const char* otherwise) {
    // So "200" is kept, while the number 200 gives otherwise, which callers set to "" or "-1".
    return js::isText(code) ? js::asWsText(code) : WebSocketString(otherwise);
}

}  // namespace

// ---------------------------------------------------------------- AuthTokenNode

AuthTokenNode::AuthTokenNode(const std::string& reply) { parseJson(reply); }

AuthTokenNode::~AuthTokenNode() = default;

void AuthTokenNode::parseJson(const std::string& reply) {
    Json::Value root;
    if (!js::parseNodeText(reply, root)) {
        code = "-1";
        message = username = accessToken = headImage = role = realName = refreshToken = "";
        userId = 0;
        return;
    }
    // A reply that parses but whose code is not text gives "", which keeps it apart from the "-1"
    // of a reply that did not parse.
    code = textCode(js::member(root, "code"), "");
    message = js::asWsText(js::member(root, "message"));
    const Json::Value& data = js::member(root, "data");
    username = js::asWsText(js::member(data, "username"));
    accessToken = js::asWsText(js::member(data, "accessToken"));
    headImage = js::asWsText(js::member(data, "headImage"));
    userId = js::asInt(js::member(data, "userId"));
    role = js::asWsText(js::member(data, "role"));
    realName = js::asWsText(js::member(data, "realName"));
    refreshToken = js::asWsText(js::member(data, "refreshToken"));
}

// ------------------------------------------------------------- UploadResultNode

UploadResultNode::UploadResultNode(const std::string& reply) { parseJson(reply); }

UploadResultNode::~UploadResultNode() = default;

void UploadResultNode::parseJson(const std::string& reply) {
    Json::Value root;
    if (!js::parseNodeText(reply, root)) {
        code = "-1";
        message = fileName = slideHash = "";
        return;
    }
    // As in AuthTokenNode, a code that is not text becomes "", not "-1".
    code = textCode(js::member(root, "code"), "");
    message = js::asWsText(js::member(root, "message"));
    const Json::Value& data = js::member(root, "data");
    fileName = js::asWsText(js::member(data, "fileName"));
    slideHash = js::asWsText(js::member(data, "slideHash"));
}

// ----------------------------------------------------------------- DocmentsNode

DocmentsNode::DocmentsNode() : code(0) {}

// Has three outcomes. Text that does not parse clears the list and msg; a reply without a usable
// code changes only code, so msg stays as well as the entries; a usable code, whatever its value,
// replaces both.
void DocmentsNode::parseJson(const std::string& reply) {
    Json::Value root;
    if (!js::parseNodeText(reply, root)) {
        code = -1;
        msg = "";
        nodes.clear();
        return;
    }
    const Json::Value& replyCode = js::member(root, "code");
    if (js::isText(replyCode)) {
        code = js::leadingInt(replyCode.asString());
    } else if (js::isInteger(replyCode)) {
        code = replyCode.asInt();
    } else {
        // No usable code: the earlier entries stay.
        code = -1;
        return;
    }
    // Entries are replaced, not appended, so parsing a second reply does not add to the first.
    nodes.clear();
    const Json::Value& list = js::member(root, "data");
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        // The list stays flat and in reply order; parentId and level are stored without being
        // checked against the other entries.
        const Json::Value& item = list[i];
        FileNode node;
        node.id = js::asInt(js::member(item, "id"));
        node.name = js::asWsText(js::member(item, "name"));
        node.parentId = js::asInt(js::member(item, "parentId"));
        node.level = js::asInt(js::member(item, "level"));
        node.sort = js::asInt(js::member(item, "sort"));
        node.path = js::asWsText(js::member(item, "path"));
        node.namePath = js::asWsText(js::member(item, "namePath"));
        node.createdAt = js::asInt64(js::member(item, "createdAt"));
        node.updatedAt = js::asInt64(js::member(item, "updatedAt"));
        node.docType = js::asInt(js::member(item, "docType"));
        node.ownerType = js::asInt(js::member(item, "ownerType"));
        node.userId = js::asInt(js::member(item, "userId"));
        node.docExt = js::asWsText(js::member(item, "docExt"));
        nodes.push_back(node);
    }
    // Only element 0 of "msg" is kept. The nodes with a text code read a single "message" instead.
    msg = js::asWsText(js::element(js::member(root, "msg"), 0));
}

// The reference points into nodes, so it goes stale when parseJson() clears the list. An index
// past the end gives a static empty node, which stays valid.
const DocmentsNode::FileNode& DocmentsNode::getNodeAt(unsigned int index) const {
    static const FileNode kEmpty;
    return index < nodes.size() ? nodes[index] : kEmpty;
}

// ---------------------------------------------------------- SelectDocResultNode

SelectDocResultNode::SelectDocResultNode() : code(0) {}

void SelectDocResultNode::parseJson(const std::string& reply) {
    Json::Value root;
    if (!js::parseNodeText(reply, root)) {
        code = -1;
        docs.clear();
        msg = "";
        return;
    }
    const Json::Value& replyCode = js::member(root, "code");
    // A code that is not an integer becomes -1 but does not stop the parse: docs is still replaced
    // by the entries of this reply, so code -1 does not imply an empty list.
    code = js::isInteger(replyCode) ? replyCode.asInt() : -1;
    docs.clear();
    const Json::Value& list = js::member(root, "data");
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        const Json::Value& item = list[i];
        Doc doc;
        doc.id = js::asInt(js::member(item, "id"));
        doc.name = js::asWsText(js::member(item, "name"));
        doc.lesHash = js::asWsText(js::member(item, "lesHash"));
        doc.teachDocId = js::asInt(js::member(item, "teachDocId"));
        const Json::Value& content = js::member(item, "docContent");
        for (Json::ArrayIndex j = 0; j < js::size(content); ++j) {
            // Each element is turned into text and then into an int, and none is skipped, so
            // getSlideSize() equals the length of the array in the reply.
            doc.docContent.push_back(js::leadingInt(js::asText(content[j])));
        }
        docs.push_back(doc);
    }
    msg = js::asWsText(js::element(js::member(root, "msg"), 0));
}

// The one bounds check behind the getters by index. A negative index wraps to a large unsigned
// value, so -1 becomes 4294967295 and fails the same test as an index past the end. The pointer
// goes stale at the next parseJson().
const SelectDocResultNode::Doc* SelectDocResultNode::docAt(int index) const {
    const unsigned int position = static_cast<unsigned int>(index);
    return position < docs.size() ? &docs[position] : nullptr;
}

int SelectDocResultNode::getId(int index) const {
    const Doc* doc = docAt(index);
    return doc ? doc->id : -1;
}

// Null for an index outside the list. Otherwise the text belongs to the stored doc and ends with
// the next parseJson().
const char* SelectDocResultNode::getFileName(int index) const {
    const Doc* doc = docAt(index);
    return doc ? doc->name.toString() : nullptr;
}

const char* SelectDocResultNode::getLesHash(int index) const {
    const Doc* doc = docAt(index);
    return doc ? doc->lesHash.toString() : nullptr;
}

int SelectDocResultNode::getTeachDocId(int index) const {
    const Doc* doc = docAt(index);
    return doc ? doc->teachDocId : -1;
}

// 0 stands both for an index outside the list and for a doc without content.
int SelectDocResultNode::getSlideSize(int index) const {
    const Doc* doc = docAt(index);
    return doc ? static_cast<int>(doc->docContent.size()) : 0;
}

const std::vector<int>& SelectDocResultNode::getDocContent(int index) const {
    // Static because the function returns a reference, which would dangle if it named a local
    // vector.
    static const std::vector<int> kEmpty;
    const Doc* doc = docAt(index);
    return doc ? doc->docContent : kEmpty;
}

// ------------------------------------------------------ LessonCommentResultNode

LessonCommentResultNode::LessonCommentResultNode() { initMembers(); }

LessonCommentResultNode::LessonCommentResultNode(const std::string& reply) {
    initMembers();
    parseJson(reply);
}

LessonCommentResultNode::LessonCommentResultNode(const LessonCommentResultNode& other) = default;
LessonCommentResultNode& LessonCommentResultNode::operator=(const LessonCommentResultNode& other) =
    default;
LessonCommentResultNode::~LessonCommentResultNode() = default;

// The state before a reply is read and after one that does not parse. The numeric fields become 0,
// so a zero score or id alone does not show that a reply arrived.
void LessonCommentResultNode::initMembers() {
    code = "-1";
    message = lessonContent = clintContent = authorname = authormobile = "";
    id = type = lessonId = lessonScore = clientScore = studentId = teacheerId = 0;
    lessonStartTime = createTime = 0;
}

void LessonCommentResultNode::parseJson(const std::string& reply) {
    Json::Value root;
    if (!js::parseNodeText(reply, root)) {
        initMembers();
        return;
    }
    // Falls back to "-1", the same value as a failed parse, so here, unlike in AuthTokenNode, code
    // alone does not tell the two apart.
    code = textCode(js::member(root, "code"), "-1");
    message = js::asWsText(js::member(root, "message"));
    const Json::Value& data = js::member(root, "data");
    id = js::asInt(js::member(data, "id"));
    type = js::asInt(js::member(data, "type"));
    lessonId = js::asInt(js::member(data, "lessonId"));
    lessonScore = js::asInt(js::member(data, "lessonScore"));
    lessonContent = js::asWsText(js::member(data, "lessonContent"));
    lessonStartTime = js::asInt64(js::member(data, "lessonStartTime"));
    createTime = js::asInt64(js::member(data, "createTime"));
    clientScore = js::asInt(js::member(data, "clientScore"));
    clintContent = js::asWsText(js::member(data, "clintContent"));
    studentId = js::asInt(js::member(data, "studentId"));
    teacheerId = js::asInt(js::member(data, "teacheerId"));
    authorname = js::asWsText(js::member(data, "authorname"));
    authormobile = js::asWsText(js::member(data, "authormobile"));
}

// ---------------------------------------------------- ShareCourseWareResultNode

ShareCourseWareResultNode::ShareCourseWareResultNode(const std::string& reply) {
    initMembers();
    parseJson(reply);
}

ShareCourseWareResultNode::ShareCourseWareResultNode(const ShareCourseWareResultNode& other) =
    default;
ShareCourseWareResultNode& ShareCourseWareResultNode::operator=(
    const ShareCourseWareResultNode& other) = default;
ShareCourseWareResultNode::~ShareCourseWareResultNode() = default;

// Used by the constructor and again by parseJson() when the text does not parse, so both leave the
// same values.
void ShareCourseWareResultNode::initMembers() {
    code = "-1";
    message = "";
    data = "";
}

void ShareCourseWareResultNode::parseJson(const std::string& reply) {
    Json::Value root;
    if (!js::parseNodeText(reply, root)) {
        initMembers();
        return;
    }
    code = textCode(js::member(root, "code"), "-1");
    message = js::asWsText(js::member(root, "message"));
    data = "";
}
