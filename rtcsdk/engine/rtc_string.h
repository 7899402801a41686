#pragma once
// The engine's string object: one owned byte string, freed by `release`.
#include <string>
#include <utility>

#include "rtc_engine.h"

namespace orvex::rtc {

class RtcString final : public IString {
public:
    explicit RtcString(std::string text) : text_(std::move(text)) {}

    bool empty() const override { return text_.empty(); }
    const char* c_str() override { return text_.c_str(); }
    const char* data() override { return text_.data(); }
    size_t length() override { return text_.size(); }
    void release() override { delete this; }

private:
    ~RtcString() = default;
    std::string text_;
};

// Stores `fresh` in an output that holds null or a string object, releasing
// the one it replaces.
inline void replace_string(IString*& out, IString* fresh) {
    if (out && out != fresh) out->release();
    out = fresh;
}

}  // namespace orvex::rtc
