// libSonrex.so as the classroom sees it: four functions looked up by name,
// here with no sound server to talk to.
#include <gtest/gtest.h>

#include <utility>

#include <set>
#include <sstream>
#include <string>

#include "media_check.h"
#include "test_support.h"

namespace {

// nm prints address, type and name for each defined dynamic symbol. Comparing whole sets makes an
// extra export fail the test as much as a missing one.
TEST(SonrexExports, OnlyTheFourFunctions) {
    std::string out;
    ASSERT_TRUE(mediacheck::Run("nm -D --defined-only '" + testsupport::programFolder() + "libSonrex.so'", &out));
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string address, type, name;
    while (lines >> address >> type >> name) names.insert(name);
    EXPECT_EQ((std::set<std::string>{"IsSupportRecord", "OpenSoundVolume", "StartRecord", "StopRecord"}), names)
        << out;
}

// Runs sonrex_probe with APPDATA in `dir` and a PulseAudio address that no
// server listens on; its output.
std::pair<bool, std::string> ProbeWithoutServer(const testsupport::TempDir& dir, const std::string& commands) {
    std::string out;
    // env sets both variables for the child process only, so the test's own environment stays
    // unchanged and the log lands under `dir`.
    const bool ok = mediacheck::Run("env APPDATA='" + dir.path() + "' PULSE_SERVER='unix:" + dir.file("no-server") +
                                        "' '" + testsupport::programFolder() + "sonrex_probe' " + commands,
                                    &out);
    return {ok, out};
}

TEST(SonrexExports, StopBeforeAnyStartDoesNothing) {
    testsupport::TempDir dir;
    EXPECT_EQ(std::make_pair(true, std::string("stop\n")), ProbeWithoutServer(dir, "stop"));
    // The log writer creates this folder on its first message, so its absence also shows that
    // nothing was logged.
    EXPECT_FALSE(testsupport::exists(dir.path() + "/TaviraData")) << "nothing was logged or made";
}

TEST(SonrexExports, NoServerGivesFalse) {
    testsupport::TempDir dir;
    // All four commands go to one probe run, so the final stop follows a failed start.
    EXPECT_EQ(std::make_pair(true, std::string("volume 0\nsupport 0\nstart 0\nstop\n")),
              ProbeWithoutServer(dir, "volume 50 support start a.mp3 stop"));
    const std::string log = testsupport::readFile(dir.path() + "/TaviraData/Record.log");
    // The leading dashes end the time stamp and keep the two checks apart: "Open OpenSound failed"
    // contains "OpenSound failed", so without them this line alone would satisfy both.
    EXPECT_NE(std::string::npos, log.find("---Open OpenSound failed\n")) << log;
    EXPECT_NE(std::string::npos, log.find("---OpenSound failed\n"));
    EXPECT_NE(std::string::npos, log.find("exit on some errors at line-1011 the error is -2"));
    EXPECT_NE(std::string::npos, log.find("GetSampleAndSize error"));
    // A start that fails on the devices must not leave an output file behind.
    EXPECT_FALSE(testsupport::exists(dir.path() + "/TaviraData/a.mp3"));
}

}  // namespace
