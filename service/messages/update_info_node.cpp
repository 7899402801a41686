/*
 * Turns an update description in JSON into plain fields that callers read through getters. A parse
 * first resets the parsed fields, then fills them from the root object, and marks success only at
 * the end, so the code tells a read description from a rejected one. The getters for list entries
 * answer an index past the end with an empty value instead of failing.
 */
#include "update_info_node.h"

#include "json_reading.h"

namespace js = lmws::json;

namespace {

// A member of another kind, such as a number, gives "" here rather than its converted text.
WebSocketString stringMember(const Json::Value& root, const char* key) {
    const Json::Value& value = js::member(root, key);
    return value.isString() ? js::asWsText(value) : WebSocketString("");
}

}  // namespace

UpdateInfoNode::UpdateInfoNode() : code(-1), needForceUpdate(false) {}

UpdateInfoNode::UpdateInfoNode(const std::string& text) : code(-1), needForceUpdate(false) {
    parseJson(text);
}

UpdateInfoNode::UpdateInfoNode(const UpdateInfoNode& other) = default;
UpdateInfoNode& UpdateInfoNode::operator=(const UpdateInfoNode& other) = default;
UpdateInfoNode::~UpdateInfoNode() = default;

void UpdateInfoNode::init() {
    code = -1;
    partUpdate.clear();
    updateMsg.clear();
    needForceUpdate = false;
    name = ver = fullUpdateUrl = slideAddr = slbAddr = directAddr = "";
}

// The raw text is kept even when it does not parse, since init() leaves jsonText alone.
void UpdateInfoNode::parseJson(const std::string& text) {
    jsonText = text;
    init();
    Json::Value root;
    if (!js::parseNodeText(text, root)) return;
    const Json::Value& force = js::member(root, "needForceUpdate");
    // Only a JSON true forces the update; 1 or "true" leaves the flag false.
    needForceUpdate = force.isBool() && force.asBool();
    fullUpdateUrl = stringMember(root, "fullUpdateUrl");
    name = stringMember(root, "name");
    ver = stringMember(root, "ver");
    slideAddr = stringMember(root, "slide_addr");
    slbAddr = stringMember(root, "slb_addr");
    directAddr = stringMember(root, "direct_addr");
    const Json::Value& lines = js::member(root, "updateMsg");
    for (Json::ArrayIndex i = 0; i < js::size(lines); ++i) {
        updateMsg.push_back(js::asWsText(lines[i]));
    }
    const Json::Value& files = js::member(root, "partUpdate");
    for (Json::ArrayIndex i = 0; i < js::size(files); ++i) {
        UpdateFile file;
        file.url = js::asWsText(js::member(files[i], "url"));
        file.name = js::asWsText(js::member(files[i], "name"));
        file.ver = js::asWsText(js::member(files[i], "ver"));
        partUpdate.push_back(file);
    }
    // Reached only after a successful parse, so the early return above keeps the -1 from init().
    // Absent fields do not change the code.
    code = 0;
}

const char* UpdateInfoNode::getUpdateMsgAt(unsigned int index) const {
    if (index >= updateMsg.size() || updateMsg[index].toString() == nullptr) return "";
    return updateMsg[index].toString();
}

// The shared static entry outlives the call, so the returned reference stays valid for a bad index
// too; a reference into the list lasts only until the next parse.
const UpdateInfoNode::UpdateFile& UpdateInfoNode::getPartUpdateFileAt(unsigned int index) const {
    static const UpdateFile kEmpty;
    return index < partUpdate.size() ? partUpdate[index] : kEmpty;
}

void UpdateInfoNode::saveToFile(const std::string&) {}

void UpdateInfoNode::readFromFile(const std::string&) {}
