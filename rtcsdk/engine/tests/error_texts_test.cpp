/*
 * Runs a table of error codes through getErrorDescription and checks the exact text of each,
 * including that a code without a text gives an empty string and not null.
 */
#include "error_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EngineErrorTextsTest, CodesAndTheirTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "no error"},
        {5, "request is refused"},
        {8, "request is refused"},
        {1021, "audio recording device is malfunctioning"},
        {120, "failed to decrypt media stream"},
        {103, "no available channel"},
        {106, "open channel timed out (server no response)"},
        // No row: the empty text, also for results as the operations return them.
        {19, ""},
        {-2, ""},
        {114, ""},
        {138, ""},
        {1022, ""},
    };
    for (const auto& c : cases) {
        const char* text = orvex::rtc::getErrorDescription(c.code);
        // Stops here on null, since the std::string built below needs a real pointer.
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_EQ(std::string(text), c.text) << c.code;
    }
}

}  // namespace
