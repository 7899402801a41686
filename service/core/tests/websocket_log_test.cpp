/*
 * Checks the websocket log by what it leaves on disk: the shape of a line, level filtering,
 * rotation, enter and leave scopes, and writes from several threads. The fixture points the
 * program folder at a temporary directory and reopens the log before a test body runs, so tests do
 * not see each other's lines. Each test logs through the public calls, reads the file back and
 * checks its lines with parseLine, by index or by substring.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "file.h"
#include "test_support.h"
#include "websocket_log.h"
#include "file_testing.h"
#include "websocket_log_testing.h"

namespace {

// Splits "[MM-DD hh:mm:ss.mmm][L][module]: message"; false when the shape is off.
bool parseLine(const std::string& line, char* letter, std::string* module, std::string* message) {
    // A '0' here accepts any digit and the other characters must match exactly. Ranges are not
    // checked, so 99-99 would pass as a date.
    const std::string digits = "00-00 00:00:00.000";
    // The size test comes first so that the fixed indexes below exist. The time stamp fills 1 to
    // 18, the level letter sits at 21 and the module starts at 24.
    if (line.size() < 26 || line[0] != '[' || line[19] != ']' || line[20] != '[' ||
        line[22] != ']' || line[23] != '[') {
        return false;
    }
    for (size_t i = 0; i < digits.size(); ++i) {
        const char c = line[1 + i];
        // The cast keeps isdigit defined for bytes above 127 on platforms where char is signed.
        if (digits[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != digits[i]) {
            return false;
        }
    }
    // The first "]: " after the module's opening bracket ends the module, so the message itself
    // may contain that sequence. The outputs are written only after this check, so a false result
    // leaves them untouched.
    const size_t close = line.find("]: ", 24);
    if (close == std::string::npos) return false;
    *letter = line[21];
    *module = line.substr(24, close - 24);
    *message = line.substr(close + 3);
    return true;
}

// Each test logs into its own program folder.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is switched before the reopen so that the new file lands in this test's
        // directory.
        FileTesting::setCurPath(dir_.path());
        WebSocketLogTesting::reopen();
    }
    std::string logFile(const char* suffix = "") const {
        return dir_.path() + "/log/websocket.log" + suffix;
    }
    std::vector<std::string> lines() const { return testsupport::readLines(logFile()); }

    testsupport::TempDir dir_;
};

TEST_F(LogTest, LineFormatAndLevelLetters) {
    // Level 3 is the one that lets all four letters through; at the initial level just E and W
    // would arrive.
    SetLogLevle(3);
    LogError("Mod", "e %d", 1);
    LogWarning("Mod", "w %s", "two");
    LogInfo("Mod", "i");
    LogDebug("Mod", "d");
    WebSocketLog::Info("Other", "static %d", 5);

    const auto all = lines();
    ASSERT_EQ(5u, all.size());
    const char* letters = "EWIDI";
    const char* modules[] = {"Mod", "Mod", "Mod", "Mod", "Other"};
    const char* messages[] = {"e 1", "w two", "i", "d", "static 5"};
    for (size_t i = 0; i < all.size(); ++i) {
        char letter = 0;
        std::string module, message;
        ASSERT_TRUE(parseLine(all[i], &letter, &module, &message)) << all[i];
        EXPECT_EQ(letters[i], letter);
        EXPECT_EQ(modules[i], module);
        EXPECT_EQ(messages[i], message);
    }
}

TEST_F(LogTest, LevelFilter) {
    struct Case {
        int set;        // -100: never set
        std::string letters;
    };
    // 7 and -1 lie outside 0 to 3 and both filter like level 2, while the level after a reopen
    // behaves like 1.
    const Case cases[] = {{-100, "EW"}, {0, "E"}, {1, "EW"}, {2, "EWI"}, {3, "EWID"},
                          {7, "EWI"},   {-1, "EWI"}};
    for (const auto& c : cases) {
        ::unlink(logFile().c_str());
        WebSocketLogTesting::reopen();  // also back to the initial level
        if (c.set != -100) SetLogLevle(c.set);
        LogError("M", "x");
        LogWarning("M", "x");
        LogInfo("M", "x");
        LogDebug("M", "x");
        std::string seen;
        // Index 21 is the fixed place of the level letter, so the collected string shows which
        // calls passed and in what order.
        for (const auto& line : lines()) seen += line[21];
        EXPECT_EQ(c.letters, seen) << "level " << c.set;
    }
}

TEST_F(LogTest, ModuleTagIsNeverAFormat) {
    // The module holds conversions without matching arguments. Used as a format it would consume
    // "text" or read arguments that do not exist, so it must come out character for character.
    LogError("100%s%n%d", "plain %s", "text");
    const auto all = lines();
    ASSERT_EQ(1u, all.size());
    EXPECT_NE(std::string::npos, all[0].find("[E][100%s%n%d]: plain text"));
}

TEST_F(LogTest, LongMessageIsWrittenWhole) {
    const std::string big(10000, 'q');
    LogError("M", "%s|end", big.c_str());
    const auto all = lines();
    ASSERT_EQ(1u, all.size());
    // The "|end" tail proves that the line was not cut after the 10000 filler characters.
    EXPECT_NE(std::string::npos, all[0].find(big + "|end"));
}

TEST_F(LogTest, RotationKeepsTwoOlderGenerations) {
    // At this limit two lines fill one generation, so the rotations come after the second, fourth
    // and sixth line.
    WebSocketLogTesting::setRotateLimit(200);
    const std::string filler(80, 'f');
    // Lines of ~115 bytes: the second one crosses 200 and triggers a rotation.
    LogError("M", "first %s", filler.c_str());
    EXPECT_FALSE(testsupport::exists(logFile(".1")));
    LogError("M", "second %s", filler.c_str());
    ASSERT_TRUE(testsupport::exists(logFile(".1")));
    EXPECT_FALSE(testsupport::exists(logFile(".2")));
    // The line that crossed the limit moved with the file; the new one is empty.
    EXPECT_NE(std::string::npos, testsupport::readFile(logFile(".1")).find("second"));
    EXPECT_EQ("", testsupport::readFile(logFile()));

    // The third line fits into the empty file and the fourth crosses the limit, so the former .1
    // becomes .2.
    LogError("M", "third %s", filler.c_str());
    LogError("M", "fourth %s", filler.c_str());
    EXPECT_NE(std::string::npos, testsupport::readFile(logFile(".2")).find("second"));
    EXPECT_NE(std::string::npos, testsupport::readFile(logFile(".1")).find("fourth"));

    LogError("M", "fifth %s", filler.c_str());
    LogError("M", "sixth %s", filler.c_str());
    // The oldest generation is dropped.
    EXPECT_EQ(std::string::npos, testsupport::readFile(logFile(".2")).find("second"));
    EXPECT_NE(std::string::npos, testsupport::readFile(logFile(".2")).find("fourth"));
    EXPECT_NE(std::string::npos, testsupport::readFile(logFile(".1")).find("sixth"));
}

TEST_F(LogTest, EnterLogWritesEnterAndLeave) {
    SetLogLevle(3);
    {
        EnterLog scope(WEBSOCKET_LEVEL_INFO, "WhiteBoardDlg", "SOUI::CWhiteBoardDlg::OnClose");
        // Locals are destroyed in reverse order, so the copy leaves before the original. Both
        // write the same text.
        EnterLog copy(scope);  // copies write nothing of their own on construction
        (void)copy;
    }
    {
        // 9 is not a level the scope writes for; the count of three lines below shows that neither
        // its Enter nor its Leave appears.
        EnterLog silent(static_cast<_Websocket_Leve>(9), "M", "nothing");
    }
    const auto all = lines();
    ASSERT_EQ(3u, all.size());
    EXPECT_NE(std::string::npos,
              all[0].find("[I][WhiteBoardDlg]: Enter SOUI::CWhiteBoardDlg::OnClose"));
    // The copy and the original both leave.
    EXPECT_NE(std::string::npos,
              all[1].find("[I][WhiteBoardDlg]: Leave SOUI::CWhiteBoardDlg::OnClose"));
    EXPECT_NE(std::string::npos,
              all[2].find("[I][WhiteBoardDlg]: Leave SOUI::CWhiteBoardDlg::OnClose"));
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
    // 800 lines of more than 40 bytes exceed this limit many times over, so files rotate while
    // threads write. Older lines are dropped, which is why the shape of the remaining lines is
    // checked and not their number.
    WebSocketLogTesting::setRotateLimit(4000);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 200; ++i) LogError("M", "thread %d line %d", t, i);
        });
    }
    for (auto& w : writers) w.join();
    for (const char* suffix : {"", ".1", ".2"}) {
        for (const auto& line : testsupport::readLines(logFile(suffix))) {
            char letter = 0;
            std::string module, message;
            ASSERT_TRUE(parseLine(line, &letter, &module, &message)) << line;
            int t = -1, i = -1;
            char tail = 0;
            // The %c would match any character left after the second number and make the result 3,
            // which exposes text of another line stuck to this one.
            EXPECT_EQ(2, std::sscanf(message.c_str(), "thread %d line %d%c", &t, &i, &tail)) << line;
        }
    }
}

}  // namespace
