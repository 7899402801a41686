// libVidrex.so as the classroom sees it: loaded by file name, two functions
// looked up by name, nothing else exported.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "media_check.h"
#include "test_support.h"

namespace {

TEST(VidrexExports, OnlyStartAndStopAreExported) {
    std::string out;
    ASSERT_TRUE(mediacheck::Run("nm -D --defined-only '" + testsupport::programFolder() + "libVidrex.so'", &out));
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string address, type, name;
    while (lines >> address >> type >> name) names.insert(name);
    EXPECT_EQ((std::set<std::string>{"StartMediaRecord", "StopMediaRecord"}), names) << out;
}

// The probe and the library it loads, side by side in `dir` as installed.
void CopyProbe(const testsupport::TempDir& dir) {
    const std::string bin = testsupport::programFolder();
    for (const char* name : {"vidrex_probe", "libVidrex.so", "libLMWebSocket.so"}) {
        std::filesystem::copy_file(bin + name, dir.file(name));
    }
}

// A fresh process: a stop before any start does nothing at all; without a
// display the start gives 1, and a stop after it says no recording runs.
TEST(VidrexExports, StopFirstThenAStartWithoutDisplay) {
    testsupport::TempDir dir;
    CopyProbe(dir);
    const std::string file = dir.file("nodisplay.mp4");
    std::string out;
    ASSERT_TRUE(mediacheck::Run("cd / && env -u DISPLAY '" + dir.file("vidrex_probe") + "' stop 0 start '" + file +
                                    "' lavfi:sine=frequency=440 stop 0 2>/dev/null",
                                &out))
        << out;
    // The failed step also prints its console line, as it always has.
    EXPECT_EQ("stop\nCouldn't open input stream.（无法打开视频输入流）\nstart 1\nstop\n", out);
    EXPECT_FALSE(testsupport::exists(file));

    const std::string log = testsupport::readFile(dir.file("log/websocket.log"));
    const size_t first = log.find("[CInterviewRecord]");
    ASSERT_NE(std::string::npos, first) << log;
    EXPECT_EQ(log.find("[CInterviewRecord]: StartRecord filename = " + file), first)
        << "the stop before any start logged nothing";
    EXPECT_NE(std::string::npos, log.find("OpenVideoCapture failed"));
    EXPECT_NE(std::string::npos, log.find("StopRecord record not start"));
}

// The capture devices and the filter libraries they bring stay unmapped in a
// process that loaded the module but has not recorded yet (a client in a
// lesson); the first start loads them, even one that then fails.
TEST(VidrexExports, CaptureDevicesAreLoadedByTheFirstStart) {
    testsupport::TempDir dir;
    CopyProbe(dir);
    std::string out;
    ASSERT_TRUE(mediacheck::Run("cd / && env -u DISPLAY '" + dir.file("vidrex_probe") +
                                    "' mapped libavdevice stop 0 mapped libavdevice start '" +
                                    dir.file("nodisplay.mp4") + "' lavfi:sine mapped libavdevice 2>/dev/null",
                                &out))
        << out;
    EXPECT_EQ(0u, out.find("mapped no\nstop\nmapped no\n")) << out;
    EXPECT_NE(std::string::npos, out.find("start 1\nmapped yes\n")) << out;
}

}  // namespace
