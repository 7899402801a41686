#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "xvfb_server.h"

namespace {

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Tests type through xdotool: with key repeat on, a key held past the repeat
// delay by a busy machine is typed twice.
TEST(XvfbServer, StartsWithKeyRepeatOffAndStops) {
    if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "no Xvfb";
    testsupport::XvfbServer server("640x480x24");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const std::string settings = Output("xset -display " + server.display() + " q 2>&1");
    EXPECT_NE(settings.find("auto repeat:  off"), std::string::npos) << settings;
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_TRUE(server.display().empty());
}

}  // namespace
