#pragma once
// Each test starts from an uninitialised wrapper over a fresh fake engine
// script, with the log in a folder of its own, and ends with everything the
// wrapper got from the engine released.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "fake_orvexrtc.h"
#include "lm_orvex_sdk.h"
#include "test_support.h"
#include "wrapper_log_testing.h"

class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakertc::Reset();
        lmorvex::SetWrapperLogPathForTesting(dir_.file("lmovrex.log"));
    }
    void TearDown() override {
        Orvex_ReleaseVieManger();
        Orvex_ReleaseVoeManger();
        Orvex_Uninit();
        EXPECT_EQ(fakertc::LiveObjects(), 0);
        lmorvex::SetWrapperLogPathForTesting("");
    }

    std::string LogPath() const { return dir_.file("lmovrex.log"); }

    // The messages of the log's entries, each without its time stamp.
    std::vector<std::string> LogEntries() const { return Entries(LogPath()); }

    // An entry begins with "year-month-day-hour:minute:second---" at the
    // start of a line.
    static size_t StampLength(const std::string& text, size_t at) {
        static const char kSeparators[] = "---::";
        size_t i = at;
        for (int field = 0; field < 6; ++field) {
            const size_t digits = i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            if (i == digits) return 0;
            if (field < 5 && (i >= text.size() || text[i++] != kSeparators[field])) return 0;
        }
        return text.compare(i, 3, "---") == 0 ? i + 3 - at : 0;
    }

    static std::vector<std::string> Entries(const std::string& path) {
        std::vector<std::string> entries;
        if (!testsupport::exists(path)) return entries;
        const std::string text = testsupport::readFile(path);
        std::vector<std::pair<size_t, size_t>> marks;  // where each stamp begins and ends
        for (size_t at = 0; at < text.size();) {
            if (const size_t length = StampLength(text, at)) marks.emplace_back(at, at + length);
            const size_t newline = text.find('\n', at);
            if (newline == std::string::npos) break;
            at = newline + 1;
        }
        if (marks.empty() || marks.front().first != 0) entries.push_back("<no stamp>");
        for (size_t i = 0; i < marks.size(); ++i) {
            const size_t end = i + 1 < marks.size() ? marks[i + 1].first : text.size();
            entries.push_back(text.substr(marks[i].second, end - marks[i].second));
        }
        return entries;
    }

    testsupport::TempDir dir_;
};
