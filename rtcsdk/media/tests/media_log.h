#pragma once
// The SDK log at every level, captured for the test's lifetime.
#include <string>

#include "log.h"
#include "log_capture.h"

class VerboseLog : public LogCapture {
public:
    VerboseLog() : previous_(orvex::commons::log_filter()) { orvex::commons::set_log_filter(0xFFFF); }
    ~VerboseLog() { orvex::commons::set_log_filter(previous_); }

    // Lines at `level` that start with `prefix`.
    int count(int level, const std::string& prefix) const {
        int n = 0;
        for (const auto& line : lines) {
            if (line.first == level && line.second.compare(0, prefix.size(), prefix) == 0) ++n;
        }
        return n;
    }

private:
    int previous_;
};
