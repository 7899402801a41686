#pragma once
// Everything a WhiteBoardDataAction holds, written out to the bit, so the
// one-pass event reader can be compared with the permissive JsonCpp reader.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "whiteboard_data_action.h"
#include "whiteboard_event_reader_testing.h"

namespace whiteboardcompare {

inline std::string bitsOf(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    char text[24];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

inline std::string bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", bits);
    return text;
}

// toJsonString carries the full texts (embedded NULs escaped); the rest adds
// what it rounds or leaves out.
inline std::string describe(const WhiteBoardDataAction& a) {
    std::string out = bitsOf(a.getX()) + " " + bitsOf(a.getY()) + " id=" +
                      std::to_string(a.getActionId()) + (a.isEndAction() ? " end" : " more") +
                      " name=" + a.getActionName() + " text=" + a.getTexttoolText() +
                      " json=" + a.toJsonString();
    for (unsigned i = 0; i < a.getParamsCount(); ++i) {
        const WhiteBoardDataAction::Param& p = a.getParamsAt(i);
        out += " |";
        if (p.isInt()) out += "i" + std::to_string(p.asInt());
        if (p.isDouble()) out += "d" + bitsOf(p.asDouble());
        if (p.isString()) out += std::string("s") + p.asString();
        if (p.isNull()) out += "null";
    }
    return out;
}

// An action that already holds values, so the readers' resets (which keep
// name, text and parameters) show.
inline WhiteBoardDataAction preset() {
    WhiteBoardDataAction a(5, 6, 7, "keep", true);
    a.setTexttoolText("kept");
    WhiteBoardDataAction::Param p;
    p.setInt(1);
    a.addParam(p);
    return a;
}

struct Readings {
    std::string permissive;
    std::string strict;
    bool strictDecided = false;
};

// Reads text with each reader (parseFromJson, then parseFromEventText as the
// socket does) from the same preset.
inline Readings readBoth(const std::string& text) {
    Readings r;
    lmws::useStrictEventReaderForTesting(false);
    WhiteBoardDataAction permissive = preset();
    permissive.parseFromJson(text);
    r.permissive = describe(permissive);
    lmws::useStrictEventReaderForTesting(true);
    const unsigned long before = lmws::permissiveEventReadsForTesting();
    WhiteBoardDataAction strict = preset();
    strict.parseFromJson(text);
    r.strictDecided = lmws::permissiveEventReadsForTesting() == before;
    r.strict = describe(strict);
    WhiteBoardDataAction fromView = preset();
    fromView.parseFromEventText(text.data(), text.size());
    if (describe(fromView) != r.strict) r.strict += " (the no-copy path differs: " + describe(fromView) + ")";
    return r;
}

}  // namespace whiteboardcompare
