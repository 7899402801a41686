// The SDK log written through libOrvexRTCEngine.so, which sits beside this
// test program as it sits beside orvexrtc.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "media_engine_loader.h"
#include "test_support.h"
#include "trace_service.h"

namespace {

using namespace orvex;

// Drives the SDK log from the logging calls down to the file on disk, with the real engine library
// doing the writing. A test starts the service on a file in its own temporary folder, logs, then
// flushes and reads the file back; some also tap the lines that pass the SDK's filter. The service
// and the filter are shared by the whole process, so the fixture resets both after each test.
constexpr int kLogFileSize = 0x40000;

class SdkLog : public ::testing::Test {
protected:
    void SetUp() override { rtc::che::installTraceLog(); }
    // Runs before the fixture's members are destroyed, so the service stops while dir still
    // exists.
    void TearDown() override {
        commons::stop_log_service();
        commons::set_log_filter(commons::kDefaultLogFilter);
    }

    std::string logText() {
        // Without the flush, lines just logged might not be in the file yet.
        commons::flush_log();
        return testsupport::readFile(path);
    }
    // The space and the newline pin the text to the end of a line, so "case 1" is not found in
    // "case 10".
    bool logged(const std::string& text) { return logText().find(" " + text + "\n") != std::string::npos; }

    testsupport::TempDir dir;
    // Built from dir, so it must stay declared after it.
    const std::string path = dir.file("orvexsdk.log");
};

TEST_F(SdkLog, LinesBeforeStartAndAfterStopAreDropped) {
    commons::log(1, "too early");
    EXPECT_FALSE(commons::write_log(1, "also too early"));
    // Returns 0 even with no service running, but creates no file, as the exists check below
    // shows.
    EXPECT_EQ(commons::set_log_file(dir.file("other.log").c_str(), kLogFileSize), 0);

    ASSERT_TRUE(commons::start_log_service(path.c_str(), kLogFileSize));
    commons::log(1, "API call to %s %d", "join", 7);
    EXPECT_TRUE(commons::write_log(4, "written"));
    EXPECT_TRUE(logged("API call to join 7"));
    EXPECT_TRUE(logged("written"));
    // One search covers both early lines, since "also too early" contains the same words.
    EXPECT_EQ(logText().find("too early"), std::string::npos);
    EXPECT_FALSE(testsupport::exists(dir.file("other.log")));

    commons::stop_log_service();
    EXPECT_FALSE(commons::write_log(1, "too late"));
    EXPECT_EQ(testsupport::readFile(path).find("too late"), std::string::npos);
}

TEST_F(SdkLog, FilterMaskTable) {
    ASSERT_TRUE(commons::start_log_service(path.c_str(), kLogFileSize));
    // The engine filters the file again with the same mask, so the file alone
    // would not show a fault in the SDK's own filter: the tap shows what it passed.
    LogCapture passed;
    struct Case {
        int mask;  // -1: the default, never set
        int level;
        bool written;
    };
    // A line passes when mask and level share a bit: 0x80F & 0x800 is nonzero, 0x80F & 0x200 is 0.
    // The -1 rows must come first, because a mask once set stays in force for the rows after it.
    const Case cases[] = {
        {-1, 1, true},     {-1, 2, true},     {-1, 4, true},    {-1, 8, true},
        {-1, 0x200, false}, {-1, 0x800, false}, {0x80F, 0x800, true}, {0x80F, 1, true},
        {0x80F, 0x200, false}, {0, 1, false},  {0, 8, false},    {0, 0x800, false},
        {0x200, 0x200, true}, {0x200, 1, false}, {0x200, 0x100, false}, {0x200, 0x800, false},
        {0x801, 2, false},   {0x801, 0x800, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // 0 is a real mask that blocks every level, so "not set" needs a negative value.
        if (c.mask >= 0) commons::set_log_filter(c.mask);
        // A new number per row, so a match in the file cannot come from an earlier row.
        const std::string text = "case " + std::to_string(n++);
        commons::log(c.level, "%s", text.c_str());
        EXPECT_EQ(passed.contains(c.level, text), c.written) << "mask " << c.mask << " level " << c.level;
        EXPECT_EQ(commons::log_enabled(c.level), c.written) << "mask " << c.mask << " level " << c.level;
        EXPECT_EQ(logged(text), c.written) << "mask " << c.mask << " level " << c.level;
    }
}

TEST_F(SdkLog, FilteredLevelIsNotFormatted) {
    // Formatting this would read through a bad pointer.
    commons::log(0x800, "%s", reinterpret_cast<const char*>(16));
    // Level 1 passes the default mask, so mask 0 is needed to filter it. The test has no
    // assertions: it passes by not crashing.
    commons::set_log_filter(0);
    commons::log(1, "%s", reinterpret_cast<const char*>(16));
}

TEST_F(SdkLog, LongTextIsCutAt255Characters) {
    ASSERT_TRUE(commons::start_log_service(path.c_str(), kLogFileSize));
    LogCapture capture;
    std::string text;
    for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
    commons::log(1, "%s", text.c_str());
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].second, text.substr(0, 255));
    EXPECT_TRUE(logged(text.substr(0, 255)));
    // The 256-character prefix must be missing from the file, which shows that the cut holds there
    // and not only in the tap.
    EXPECT_EQ(logText().find(text.substr(0, 256)), std::string::npos);
}

TEST_F(SdkLog, FileRotatesAtTheSizeLimit) {
    constexpr int kSmallLimit = 8192;
    ASSERT_TRUE(commons::start_log_service(path.c_str(), kSmallLimit));
    const std::string body(200, 'r');
    // Each line has at least 205 bytes (4 for the number and space, 200 for the body, 1 for the
    // newline), so 100 lines make over 20,000 bytes. That is more than twice the limit of 8192, so
    // one rotation is not enough.
    for (int i = 0; i < 100; ++i) commons::log(1, "%03d %s", i, body.c_str());
    commons::flush_log();
    const std::string current = testsupport::readFile(path);
    const std::string backup = testsupport::readFile(path + ".1");
    EXPECT_LE(current.size(), static_cast<size_t>(kSmallLimit));
    EXPECT_LE(backup.size(), static_cast<size_t>(kSmallLimit));
    // A backup more than half full shows that the file was not rotated far too early.
    EXPECT_GT(backup.size(), static_cast<size_t>(kSmallLimit / 2));
    EXPECT_NE(current.find(" 099 " + body + "\n"), std::string::npos);
}

TEST_F(SdkLog, LogFileCanBeRetargeted) {
    ASSERT_TRUE(commons::start_log_service(path.c_str(), kLogFileSize));
    const std::string other = dir.file("other.log");
    // Switches files while the service runs: later lines go to the new file and none to the old
    // one.
    EXPECT_EQ(commons::set_log_file(other.c_str(), kLogFileSize), 0);
    commons::log(1, "in the other file");
    commons::flush_log();
    EXPECT_NE(testsupport::readFile(other).find("in the other file"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(path).find("in the other file"), std::string::npos);
}

TEST_F(SdkLog, FailedStartLeavesNoServiceBehind) {
    // The folder "missing" does not exist, so the file cannot be opened.
    EXPECT_FALSE(commons::start_log_service(dir.file("missing/orvexsdk.log").c_str(), kLogFileSize));
    EXPECT_FALSE(rtc::che::traceServiceRunning());
    EXPECT_FALSE(commons::write_log(1, "nowhere"));
    // A failed start must not block a later one in the same process.
    ASSERT_TRUE(commons::start_log_service(path.c_str(), kLogFileSize));
    commons::log(1, "after retry");
    EXPECT_TRUE(logged("after retry"));
}

struct RecordingHandler : rtc::LogEventHandler {
    void onLogEvent(intptr_t level, const char* text, intptr_t length) override {
        // The text is copied into a string, so the event does not depend on the caller's buffer
        // after the call.
        events.push_back({level, std::string(text), length});
    }
    struct Event {
        intptr_t level;
        std::string text;
        intptr_t length;
    };
    std::vector<Event> events;
};

TEST_F(SdkLog, TraceCallbackReceivesLevelTextAndLength) {
    RecordingHandler handler;
    EXPECT_EQ(rtc::che::setTraceCallback(nullptr), nullptr);
    ASSERT_TRUE(commons::start_log_service(path.c_str(), kLogFileSize));
    rtc::LogCallback* callback = rtc::che::setTraceCallback(&handler);
    ASSERT_NE(callback, nullptr);
    commons::log(2, "[che] warned %d", 5);
    rtc::che::releaseTraceCallback(callback);
    // Releasing null must be harmless, since setTraceCallback can return null.
    rtc::che::releaseTraceCallback(nullptr);
    commons::log(1, "not seen");
    ASSERT_EQ(handler.events.size(), 1u);
    EXPECT_EQ(handler.events[0].level, 2);
    EXPECT_EQ(handler.events[0].text, "[che] warned 5");
    // "[che] warned 5" has 14 characters; the terminating zero is not counted.
    EXPECT_EQ(handler.events[0].length, 14);
}

TEST_F(SdkLog, ForwardersReachOurEngineOnceLoaded) {
    ASSERT_TRUE(commons::start_log_service(path.c_str(), kLogFileSize));
    int build = 0;
    // These values come from the engine beside the program; with no engine loaded the version
    // would be empty and the build 0.
    EXPECT_STREQ(rtc::che::getChatEngineVersionEx(&build), "1.0.0");
    EXPECT_EQ(build, 1);
    int observer = 0;
    // Any non-null address will do as the observer here.
    EXPECT_EQ(rtc::che::registerAudioFrameObserver(&observer), 0);
    EXPECT_EQ(rtc::che::registerVideoFrameObserver(nullptr), 0);
    EXPECT_EQ(rtc::che::registerVideoRenderFactory(&observer), 0);
    EXPECT_EQ(rtc::che::findChatEngineProfile("Linux 6.1.0"), nullptr);
}

TEST(MediaEngineContext, NeverHandsOutAContext) {
    // The caller owns the created object, so unique_ptr deletes it.
    std::unique_ptr<rtc::IMediaEngineContext> context(rtc::createMediaEngineContext());
    ASSERT_NE(context, nullptr);
    void* word = &word;
    EXPECT_EQ(context->acquireContext(&word), -4);
    EXPECT_EQ(context->releaseContext(nullptr), -4);
}

TEST_F(SdkLog, WritersRaceWithStartAndStop) {
    constexpr int kWriters = 3;
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&done, &calls, t] {
            while (!done.load()) {
                commons::log(1, "writer %d", t);
                // Counted after log returns, so calls holds finished calls only.
                ++calls;
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(commons::start_log_service(path.c_str(), kLogFileSize));
        // Both masks include level 1, so the filter changes while writers run but never drops
        // their lines.
        commons::set_log_filter(i % 2 == 0 ? 0x0F : 0x80F);
        commons::stop_log_service();
    }
    // Once more, until a call that began after the start has ended (at most
    // one call per writer was already under way): the file has its line.
    ASSERT_TRUE(commons::start_log_service(path.c_str(), kLogFileSize));
    // Example: if before is 100, calls 101 to 103 may all have begun before the start, one per
    // writer. The loop therefore waits for 104, which must have begun after it.
    const int before = calls.load();
    while (calls.load() <= before + kWriters) std::this_thread::yield();
    // Must be set before the joins, or the writers would loop for ever.
    done = true;
    for (auto& writer : writers) writer.join();
    EXPECT_NE(logText().find("writer"), std::string::npos);
}

}  // namespace
