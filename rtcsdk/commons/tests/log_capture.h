/*
 * Takes the place of the log sink for its lifetime and keeps each line as a pair of level and
 * text, which tests then search.
 */
#pragma once
// Collects the SDK log lines written while it lives.
#include <string>
#include <utility>
#include <vector>

#include "log.h"

class LogCapture {
public:
    LogCapture() {
        // The sink holds a pointer to this object, so the object must stay where it is. The
        // destructor removes the sink and does not bring back an earlier one.
        orvex::commons::set_log_sink([this](int level, const char* text) { lines.emplace_back(level, text); });
    }
    ~LogCapture() { orvex::commons::set_log_sink(nullptr); }

    bool contains(int level, const std::string& text) const {
        // Both the level and the whole text must match, including a trailing line break.
        for (const auto& line : lines) {
            if (line.first == level && line.second == text) return true;
        }
        return false;
    }

    std::vector<std::pair<int, std::string>> lines;
};
