/*
 * Runs the engine library's trace service against real files in a temporary directory and reads
 * them back. The fixture makes one service per test but does not start it; a test calls start()
 * with a path, a size limit and a mask of level bits, or checks that start() refuses. Lines then
 * go through write(), and the tests look at which ones reach the file, its backup or a callback.
 * TearDown releases the service while the library and the directory still exist.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine_library.h"

namespace {

using orvex::media::ITraceCallback;
using orvex::media::ITraceService;

// Keeps what the callback gets. The text is copied by its length, since the pointer is only
// borrowed for the call. There is no lock: the test writes and reads on one thread and expects the
// line to be there once write() returns.
struct Recorder : ITraceCallback {
    void onTraceMessage(intptr_t level, const char* text, intptr_t length) override {
        lines.push_back({level, std::string(text, static_cast<size_t>(length))});
    }
    std::vector<std::pair<intptr_t, std::string>> lines;
};

class EngineTrace : public ::testing::Test {
protected:
    void SetUp() override { service = engine.createTraceService(); ASSERT_NE(service, nullptr); }
    void TearDown() override { service->release(); }

    // Flushes first, so that a test of the filter does not depend on when lines reach the file.
    std::string contents(const std::string& path) {
        service->flush();
        return testsupport::readFile(path);
    }

    EngineLibrary engine;
    testsupport::TempDir dir;
    ITraceService* service = nullptr;
};

TEST_F(EngineTrace, WritesLinesThatPassTheFilter) {
    const std::string path = dir.file("orvexsdk.log");
    // A line passes when its level bit is in the mask: 0x0F holds 1, 2, 4 and 8, so 1 and 4 are
    // written, while 0x800 & 0x0F is 0 and the debug line is dropped.
    ASSERT_TRUE(service->start(path.c_str(), 0x40000, 0x0F));
    service->write(1, 0x100, -1, "info line");
    service->write(0x800, 0x100, -1, "debug line");
    service->write(4, 0x100, -1, "error line");
    std::string text = contents(path);
    EXPECT_NE(text.find("info line\n"), std::string::npos);
    EXPECT_NE(text.find("error line\n"), std::string::npos);
    EXPECT_EQ(text.find("debug line"), std::string::npos);

    // Replaces the mask and does not add to it: level 1, accepted before, is now refused.
    service->setFilter(0x800);
    service->write(0x800, 0x100, -1, "debug now");
    service->write(1, 0x100, -1, "info now");
    text = contents(path);
    EXPECT_NE(text.find("debug now"), std::string::npos);
    EXPECT_EQ(text.find("info now"), std::string::npos);
    // The info, error and "debug now" lines; the refused ones leave no blank line behind.
    EXPECT_EQ(testsupport::readLines(path).size(), 3u);
}

// Read as another process reads it while the call goes on: no flush, no stop.
TEST_F(EngineTrace, EachLineIsInTheFileAsSoonAsItIsWritten) {
    const std::string path = dir.file("orvexsdk.log");
    ASSERT_TRUE(service->start(path.c_str(), 0x40000, 0x0F));
    service->write(1, 0x100, -1, "[engine] uid 7 audio decoded 1 played 1 video decoded 1 rendered 1");
    EXPECT_NE(testsupport::readFile(path).find("video decoded 1 rendered 1\n"), std::string::npos);
    service->write(4, 0x100, -1, "second line");
    EXPECT_EQ(testsupport::readLines(path).size(), 2u);
}

TEST_F(EngineTrace, RotatesIntoOneBackupAtTheSizeLimit) {
    const std::string path = dir.file("orvexsdk.log");
    constexpr int kLimit = 4096;
    ASSERT_TRUE(service->start(path.c_str(), kLimit, 0x0F));
    const std::string body(100, 'x');
    // At least 102 bytes a line with its newline, so over 20,000 bytes in all against a limit of
    // 4096: the file rotates several times and ".1" has to be replaced.
    for (int i = 0; i < 200; ++i) service->write(1, 0x100, -1, (std::to_string(i) + body).c_str());
    service->flush();
    const std::string current = testsupport::readFile(path);
    const std::string backup = testsupport::readFile(path + ".1");
    EXPECT_LE(current.size(), static_cast<size_t>(kLimit));
    // A full file is left less than one line short of the limit, and a line with its prefix stays
    // under 200 bytes. A smaller backup would mean rotation came too early.
    EXPECT_GT(backup.size(), static_cast<size_t>(kLimit) - 200);
    EXPECT_LE(backup.size(), static_cast<size_t>(kLimit));
    // The newest line is in the current file, whole.
    EXPECT_NE(current.find(" 199" + body + "\n"), std::string::npos);
    EXPECT_FALSE(testsupport::exists(path + ".2"));
}

TEST_F(EngineTrace, StartStopAndStartFailures) {
    // The directory does not exist, and start() must fail and not create it.
    EXPECT_FALSE(service->start(dir.file("missing/orvexsdk.log").c_str(), 0, 0x0F));
    EXPECT_FALSE(service->start("", 0, 0x0F));
    // Writing to a service that failed to start must be harmless.
    service->write(1, 0x100, -1, "not running");

    const std::string path = dir.file("a.log");
    ASSERT_TRUE(service->start(path.c_str(), 0, 0x0F));
    service->write(1, 0x100, -1, "first");
    service->stop();
    service->write(1, 0x100, -1, "after stop");
    // Read without a flush: stop() itself has to leave the earlier line in the file.
    const std::string text = testsupport::readFile(path);
    EXPECT_NE(text.find("first"), std::string::npos);
    EXPECT_EQ(text.find("after stop"), std::string::npos);
}

TEST_F(EngineTrace, SetFileSwitchesAndKeepsTheOldFileOnFailure) {
    const std::string first = dir.file("first.log");
    const std::string second = dir.file("second.log");
    ASSERT_TRUE(service->start(first.c_str(), 0, 0x0F));
    // The new file cannot be opened, so the switch fails and "one" must still land in the first
    // file.
    EXPECT_EQ(service->setFile(dir.file("missing/x.log").c_str(), 0), -1);
    service->write(1, 0x100, -1, "one");
    EXPECT_EQ(service->setFile(second.c_str(), 0x40000), 0);
    service->write(1, 0x100, -1, "two");
    service->flush();
    EXPECT_NE(testsupport::readFile(first).find("one"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(first).find("two"), std::string::npos);
    EXPECT_NE(testsupport::readFile(second).find("two"), std::string::npos);
}

TEST_F(EngineTrace, CallbackSeesFilteredLinesUntilCleared) {
    Recorder recorder;
    ASSERT_TRUE(service->start(dir.file("orvexsdk.log").c_str(), 0, 0x0F));
    service->setCallback(&recorder);
    service->write(2, 0x100, -1, "warned");
    service->write(0x800, 0x100, -1, "filtered");
    // The recorder is a local that dies before TearDown releases the service, so the pointer must
    // be taken back here.
    service->setCallback(nullptr);
    service->write(1, 0x100, -1, "after clear");
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0].first, 2);
    EXPECT_EQ(recorder.lines[0].second, "warned");
}

TEST_F(EngineTrace, ConcurrentWritersKeepLinesWhole) {
    const std::string path = dir.file("orvexsdk.log");
    ASSERT_TRUE(service->start(path.c_str(), 0, 0x0F));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([this, t] {
            // 7 characters of "writer ", a digit and a space make 9, then 60 letters that differ
            // by writer.
            const std::string line = "writer " + std::to_string(t) + " " + std::string(60, 'a' + t);
            for (int i = 0; i < 200; ++i) service->write(1, 0x100, -1, line.c_str());
        });
    }
    for (auto& writer : writers) writer.join();
    service->flush();
    const auto lines = testsupport::readLines(path);
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) {
        const auto at = line.find("writer ");
        ASSERT_NE(at, std::string::npos);
        // Measured from "writer " to skip the prefix. Two lines run together or one cut short
        // would not give 69.
        EXPECT_EQ(line.size() - at, 9u + 60u);
    }
}

}  // namespace
