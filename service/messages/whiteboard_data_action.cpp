/*
 * Turns one whiteboard action into event text and back, and reads several shorter command forms of
 * it. An event text goes first to the strict one-pass reader; what that declines is parsed by
 * JsonCpp and handed to parseFromValue, while catch-up data comes in as RapidJSON values through a
 * parallel reader. Action arrays share one layout: x, y, id, then a name or an end flag,
 * parameters, end flag and text. Readers refill an existing object, so a successful read must
 * replace or clear every field, whereas a refused array or event resets only position, id and end
 * flag.
 */
#include "whiteboard_data_action.h"

#include <rapidjson/document.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "json_reading.h"
#include "whiteboard_event_reader.h"

namespace js = lmws::json;

namespace {

using lmws::toFloat;
using lmws::truncateToInt;

// A coordinate that is not finite would make the event unreadable; 0 keeps it valid.
void writeCoordinate(std::ostream& out, float value) {
    // The stream's default precision applies, so a value goes out with at most six significant
    // digits: 1234.5678 is written as 1234.57.
    if (std::isfinite(value)) {
        out << value;
    } else {
        out << 0;
    }
}

// Position of the closing quote of the quoted string that opens at open, or npos.
size_t closingQuote(const std::string& text, size_t open) {
    // npos + 1 wraps to 0, so without the test a failed earlier search would start again at the
    // beginning of the text and find an unrelated quote.
    return open == std::string::npos ? std::string::npos : text.find('"', open + 1);
}

}  // namespace

// ------------------------------------------------------------------------ Param

WhiteBoardDataAction::Param::Param() : intValue(0), doubleValue(0.0), type(-1) {}

// Each setter stores its own value and the type, and converts nothing. Check the type before
// reading: after setDouble(2.5) on a new parameter, asInt() still gives 0.
void WhiteBoardDataAction::Param::setInt(int value) {
    intValue = value;
    type = 0;
}

void WhiteBoardDataAction::Param::setDouble(double value) {
    doubleValue = value;
    type = 1;
}

// Null is stored as an empty text, and the value ends at its first NUL.
void WhiteBoardDataAction::Param::setString(const char* value) {
    stringValue = value ? value : "";
    type = 2;
}

// ----------------------------------------------------------- WhiteBoardDataAction

WhiteBoardDataAction::WhiteBoardDataAction() : x(0), y(0), actionId(0), isEnd(false) {}

WhiteBoardDataAction::WhiteBoardDataAction(float x, float y, int actionId, const char* actionName,
                                           bool isEnd)
    : x(x), y(y), actionId(actionId), actionName(actionName ? actionName : ""), isEnd(isEnd) {}

// The members need starting values because a refused text resets position, id and end flag but
// leaves name, text and parameters as they were.
WhiteBoardDataAction::WhiteBoardDataAction(const std::string& eventText)
    : x(0), y(0), actionId(0), isEnd(false) {
    parseFromJson(eventText);
}

WhiteBoardDataAction::WhiteBoardDataAction(const WhiteBoardDataAction& other) = default;
WhiteBoardDataAction::WhiteBoardDataAction(WhiteBoardDataAction&& other) noexcept = default;
WhiteBoardDataAction& WhiteBoardDataAction::operator=(const WhiteBoardDataAction& other) = default;
WhiteBoardDataAction& WhiteBoardDataAction::operator=(WhiteBoardDataAction&& other) noexcept = default;
WhiteBoardDataAction::~WhiteBoardDataAction() = default;

void WhiteBoardDataAction::addParam(const Param& param) { params.push_back(param); }

// The reference points into the parameter list, so adding a parameter or parsing again may
// invalidate it. The fallback object is shared by all callers and lives until the program ends.
const WhiteBoardDataAction::Param& WhiteBoardDataAction::getParamsAt(unsigned int index) const {
    static const Param kNone;
    return index < params.size() ? params[index] : kNone;
}

void WhiteBoardDataAction::setTexttoolText(const char* text) { texttoolText = text ? text : ""; }

// Leaves name, text and parameters alone. The callers pass 0 when the text is not an event at all
// and -1 when the action array itself is unusable.
void WhiteBoardDataAction::resetPosition(int resetActionId) {
    x = 0;
    y = 0;
    actionId = resetActionId;
    isEnd = false;
}

// With x 1.5, y 2 and id 7, a plain point becomes ["whiteboard data",[1.5,2,7]]; named "line" with
// the integer parameter 3 it becomes ["whiteboard data",[1.5,2,7,"line",[3]]].
std::string WhiteBoardDataAction::toJsonString() const {
    std::ostringstream out;
    out << "[\"whiteboard data\",[";
    writeCoordinate(out, x);
    out << ',';
    writeCoordinate(out, y);
    out << ',' << actionId;
    // Without a name the end flag moves up to index 3, where the readers accept a boolean in place
    // of a name. Parameters and text are not written in this form.
    if (actionName.empty()) {
        out << (isEnd ? ",true]]" : "]]");
        return out.str();
    }
    out << ",\"" << js::escape(actionName) << "\",[";
    // An empty list goes out as [null], which comes back from the strict and catch-up readers as
    // one untyped parameter.
    if (params.empty()) out << "null";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out << ',';
        const Param& param = params[i];
        if (param.isInt()) {
            out << param.asInt();
        } else if (param.isDouble() && std::isfinite(param.asDouble())) {
            out << param.asDouble();
        } else if (param.isString()) {
            out << '"' << js::escape(param.asString()) << '"';
        } else {
            // An untyped (or non-finite) parameter keeps its place as null.
            out << "null";
        }
    }
    if (!isEnd) {
        out << "]]]";
    } else if (texttoolText.empty()) {
        // The text follows the end flag at index 6, so it is written only for an ending action.
        out << "],true]]";
    } else {
        out << "],true,\"" << js::escape(texttoolText) << "\"]]";
    }
    return out.str();
}

// readEventStrict applies the same rules to plain JSON without coming through here. Change both
// together, or the result will depend on which reader took the text.
void WhiteBoardDataAction::parseFromValue(const Json::Value& a) {
    if (js::size(a) < 3 || !js::isNumber(a[0]) || !js::isNumber(a[1]) || !js::isNumber(a[2])) {
        resetPosition(-1);
        return;
    }
    // The id is converted into a local first, so a refused id leaves no half-updated action.
    // Passing through float rounds ids above 2^24: 16777217 becomes 16777216.
    int id = 0;
    // The id passes through float on this path, as the peers' readers do.
    if (!truncateToInt(toFloat(a[2].asDouble()), id)) {
        resetPosition(-1);
        return;
    }
    x = toFloat(a[0].asDouble());
    y = toFloat(a[1].asDouble());
    actionId = id;
    actionName.clear();
    texttoolText.clear();
    isEnd = false;
    params.clear();

    const Json::ArrayIndex count = a.size();
    if (count > 3) {
        if (a[3].isBool()) {
            isEnd = a[3].asBool();
        } else if (a[3].isString()) {
            actionName = a[3].asString();
        }
    }
    if (count > 4 && a[4].isArray()) {
        const Json::Value& list = a[4];
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const Json::Value& item = list[i];
            Param param;
            if (js::isInteger(item)) {
                param.setInt(item.asInt());
            } else if (js::isNumber(item)) {
                param.setDouble(item.asDouble());
            } else if (item.isString()) {
                param.setString(item.asString().c_str());
            }
            // Added even when no type matched, so later parameters keep their index.
            params.push_back(param);
        }
    }
    // Read after index 3, so a flag here overrides one given there.
    if (count > 5 && a[5].isBool()) isEnd = a[5].asBool();
    if (count > 6 && a[6].isString()) texttoolText = a[6].asString();
}

// Follows the layout of parseFromValue, but the id does not pass through float here, so 16777217
// stays exact.
void WhiteBoardDataAction::parseFromCatchUpValue(const rapidjson::Value& a) {
    if (!a.IsArray() || a.Size() < 3) {
        resetPosition(-1);
        return;
    }
    // Positions take numbers with a fraction or exponent, or 32-bit integers.
    auto position = [](const rapidjson::Value& v, double& out) {
        if (v.IsDouble()) {
            out = v.GetDouble();
            return true;
        }
        // 3000000000 fits neither test and refuses the whole action, while 3000000000.0 is
        // accepted as a double.
        if (v.IsInt()) {
            out = v.GetInt();
            return true;
        }
        return false;
    };
    double px = 0;
    double py = 0;
    int id = 0;
    bool idOk = false;
    if (a[2].IsDouble()) {
        idOk = truncateToInt(a[2].GetDouble(), id);
    } else if (a[2].IsInt()) {
        id = a[2].GetInt();
        idOk = true;
    }
    if (!position(a[0], px) || !position(a[1], py) || !idOk) {
        resetPosition(-1);
        return;
    }
    x = toFloat(px);
    y = toFloat(py);
    actionId = id;
    actionName.clear();
    texttoolText.clear();
    isEnd = false;
    params.clear();

    const rapidjson::SizeType count = a.Size();
    if (count > 3) {
        if (a[3].IsBool()) {
            isEnd = a[3].GetBool();
        } else if (a[3].IsString()) {
            actionName = a[3].GetString();
        }
    }
    if (count > 4 && a[4].IsArray()) {
        for (const rapidjson::Value& item : a[4].GetArray()) {
            Param param;
            // RapidJSON goes by how the number was written: 3 becomes an integer parameter, 3.0 a
            // double one.
            if (item.IsInt()) {
                param.setInt(item.GetInt());
            } else if (item.IsDouble()) {
                param.setDouble(item.GetDouble());
            } else if (item.IsString()) {
                param.setString(item.GetString());
            }
            params.push_back(param);
        }
    }
    if (count > 5 && a[5].IsBool()) isEnd = a[5].GetBool();
    if (count > 6 && a[6].IsString()) texttoolText = a[6].GetString();
}

// A true result from the strict reader means the text was dealt with, which includes a reset to 0
// or -1. On false it has changed nothing, so JsonCpp starts from an untouched object.
void WhiteBoardDataAction::parseFromJson(const std::string& eventText) {
    if (lmws::strictEventReaderEnabled() &&
        readEventStrict(eventText.data(), eventText.data() + eventText.size()))
        return;
    lmws::countPermissiveEventRead();
    Json::Value root;
    if (!js::parseNodeText(eventText, root) || !js::isEventArray(root)) {
        resetPosition(0);
        return;
    }
    parseFromValue(root[1]);
}

// The strict reader stops at text + size, so the text needs no terminating zero. The copy is made
// only when that reader is switched off or declines.
void WhiteBoardDataAction::parseFromEventText(const char* text, size_t size) {
    if (lmws::strictEventReaderEnabled() && readEventStrict(text, text + size)) return;
    parseFromJson(std::string(text, size));
}

// Text that cannot be parsed gives id -1, the same as a malformed array, since there is no
// surrounding event here.
void WhiteBoardDataAction::parseFromJson2(const std::string& actionText) {
    Json::Value root;
    if (!js::parseNodeText(actionText, root)) {
        resetPosition(-1);
        return;
    }
    parseFromValue(root);
}

// sscanf stops at the first mismatch, and numbers it did not reach keep their previous values in
// the object. "[12.5,40" changes x and y but not the id; an empty text returns EOF, which is
// negative and fails all three tests.
void WhiteBoardDataAction::parseMiddleJson(const std::string& actionText) {
    double values[3] = {0, 0, 0};
    const int read = std::sscanf(actionText.c_str(), "[%lf,%lf,%lf]", &values[0], &values[1],
                                 &values[2]);
    if (read >= 1) x = toFloat(values[0]);
    if (read >= 2) y = toFloat(values[1]);
    if (read >= 3) truncateToInt(values[2], actionId);
    actionName.clear();
    texttoolText.clear();
    isEnd = false;
    params.clear();
}

// The offset is read only if the command name matches exactly. From
// [0,0,5,"!scroll-slide",[120.5],true] come id 5 and the parameter 120.5. Whatever was matched,
// the result is an ending scroll action with one double parameter, 0 if none was read.
void WhiteBoardDataAction::parseScrollJson(const std::string& actionText) {
    double values[4] = {0, 0, 0, 0};
    const int read = std::sscanf(actionText.c_str(), "[%lf,%lf,%lf,\"!scroll-slide\",[%lf]",
                                 &values[0], &values[1], &values[2], &values[3]);
    if (read >= 1) x = toFloat(values[0]);
    if (read >= 2) y = toFloat(values[1]);
    if (read >= 3) truncateToInt(values[2], actionId);
    actionName = "!scroll-slide";
    texttoolText.clear();
    isEnd = true;
    params.clear();
    Param offset;
    offset.setDouble(values[3]);
    params.push_back(offset);
}

void WhiteBoardDataAction::parseLoadSlideJson(const std::string& actionText) {
    // The text up to its first NUL, as a C reader would see it.
    const std::string text(actionText.c_str());
    std::string setId;
    std::string fileName;
    double number = 0;
    double ratio = 0;

    // Skip the command name, the first quoted string.
    const size_t nameEnd = closingQuote(text, text.find('"'));
    // Same wrap-around guard as in closingQuote: searching from npos + 1 would find the command
    // name's own opening quote.
    const size_t idOpen = nameEnd == std::string::npos ? nameEnd : text.find('"', nameEnd + 1);
    const size_t idClose = closingQuote(text, idOpen);
    if (idClose != std::string::npos) {
        setId = text.substr(idOpen + 1, idClose - idOpen - 1);
        // %n is filled in only when both numbers were read. After ,12,1.5 it is 7 and the search
        // for the file name starts behind them; otherwise it stays 0 and the search starts right
        // after the set id.
        int consumed = 0;
        std::sscanf(text.c_str() + idClose + 1, ",%lf,%lf%n", &number, &ratio, &consumed);
        const size_t fileOpen = text.find('"', idClose + 1 + static_cast<size_t>(consumed));
        const size_t fileClose = closingQuote(text, fileOpen);
        if (fileClose != std::string::npos) {
            fileName = text.substr(fileOpen + 1, fileClose - fileOpen - 1);
        }
    }

    // Position and id are fixed and not taken from the text. Four parameters follow in a set
    // order: set id, pages, ratio, file name. Parts that were not found are still added as "" or
    // 0, so the indexes hold.
    x = 0;
    y = 0;
    actionId = -1;
    actionName = "!load-slides";
    texttoolText.clear();
    isEnd = true;
    params.clear();
    Param param;
    param.setString(setId.c_str());
    params.push_back(param);
    // A fresh object keeps the previous parameter's value from travelling along in the next one.
    param = Param();
    int pages = 0;
    truncateToInt(number, pages);
    param.setInt(pages);
    params.push_back(param);
    param = Param();
    param.setDouble(ratio);
    params.push_back(param);
    param = Param();
    param.setString(fileName.c_str());
    params.push_back(param);
}

void WhiteBoardDataAction::parseSwitchSlideJson(const std::string& actionText) {
    Json::Value root;
    // Unlike the other JSON readers, this one leaves the action entirely unchanged when the text
    // cannot be parsed.
    if (!js::parseNodeText(actionText, root)) return;
    x = toFloat(js::asDouble(js::element(root, 0)));
    y = toFloat(js::asDouble(js::element(root, 1)));
    int id = 0;
    truncateToInt(toFloat(js::asDouble(js::element(root, 2))), id);
    actionId = id;
    actionName = "!switch-slide";
    texttoolText.clear();
    isEnd = true;
    params.clear();
    Param page;
    const Json::Value& list = js::element(root, 4);
    // The last usable item wins, so [2,4] gives page 4. A string whose leading number comes out
    // negative is passed over, while an integer item is taken whatever its sign. With no usable
    // item the single parameter stays untyped.
    for (Json::ArrayIndex i = 0; i < js::size(list); ++i) {
        const Json::Value& item = list[i];
        if (js::isInteger(item)) {
            page.setInt(item.asInt());
        } else if (item.isString()) {
            const int value = js::leadingInt(item.asString());
            if (value >= 0) page.setInt(value);
        }
    }
    params.push_back(page);
}
