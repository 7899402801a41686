#pragma once
// One action of the shared whiteboard: the wire unit of "whiteboard data".
// The first action of a shape names the tool and carries its parameters, the
// following ones carry further points, the last one is marked as the end.
#include <cstddef>
#include <string>
#include <vector>

#include <json/forwards.h>
#include <rapidjson/fwd.h>

#include "lmws_export.h"

class LMWS_API WhiteBoardDataAction {
public:
    class LMWS_API Param {
    public:
        Param();

        void setInt(int value);
        void setDouble(double value);
        // value must not be null.
        void setString(const char* value);

        bool isInt() const { return type == 0; }
        bool isDouble() const { return type == 1; }
        bool isString() const { return type == 2; }
        bool isNull() const { return type == -1; }

        int asInt() const { return intValue; }
        double asDouble() const { return doubleValue; }
        const char* asString() const { return stringValue.c_str(); }

    private:
        int intValue;
        double doubleValue;
        std::string stringValue;
        int type;
    };

    WhiteBoardDataAction();
    // actionName must not be null ("" for plain points).
    WhiteBoardDataAction(float x, float y, int actionId, const char* actionName, bool isEnd);
    // A whole "whiteboard data" event array.
    WhiteBoardDataAction(const std::string& eventText);
    // Declared because the destructor is: without them a list of actions
    // copies every one whenever it moves them.
    WhiteBoardDataAction(const WhiteBoardDataAction& other);
    WhiteBoardDataAction(WhiteBoardDataAction&& other) noexcept;
    WhiteBoardDataAction& operator=(const WhiteBoardDataAction& other);
    WhiteBoardDataAction& operator=(WhiteBoardDataAction&& other) noexcept;
    virtual ~WhiteBoardDataAction();

    void addParam(const Param& param);
    unsigned int getParamsCount() const { return static_cast<unsigned int>(params.size()); }
    // Past the count: a parameter of type -1 with an empty text.
    const Param& getParamsAt(unsigned int index) const;

    float getX() const { return x; }
    float getY() const { return y; }
    int getActionId() const { return actionId; }
    const char* getActionName() const { return actionName.c_str(); }
    bool isEndAction() const { return isEnd; }
    const char* getTexttoolText() const { return texttoolText.c_str(); }
    // Takes the text raw: the writer escapes it. Must not be null.
    void setTexttoolText(const char* text);

    // A whole event array ("whiteboard data", action array).
    void parseFromJson(const std::string& eventText);
    // Inside the library: parseFromJson on text held elsewhere, without a copy.
    void parseFromEventText(const char* text, size_t size);
    // One action array.
    void parseFromJson2(const std::string& actionText);
    // Fixed text patterns of the slide commands, read without a JSON parser.
    void parseScrollJson(const std::string& actionText);
    void parseLoadSlideJson(const std::string& actionText);
    void parseSwitchSlideJson(const std::string& actionText);
    void parseMiddleJson(const std::string& actionText);

    // Inside the library: the event text, every text JSON-escaped.
    std::string toJsonString() const;
    // Inside the library: readers of one action array.
    void parseFromValue(const Json::Value& actionArray);
    void parseFromCatchUpValue(const rapidjson::Value& actionArray);

private:
    void resetPosition(int resetActionId);
    // The one-pass reader of plain-JSON events (whiteboard_event_reader.cpp);
    // false, with nothing changed, for a text it leaves to JsonCpp.
    bool readEventStrict(const char* begin, const char* end);

    float x;
    float y;
    int actionId;
    std::string actionName;
    std::string texttoolText;
    bool isEnd;
    std::vector<Param> params;
};
