#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

// A copy of the probe and the library in a folder whose name is not ASCII,
// run from another working directory: the log and config.json follow the
// executable, not the working directory.
TEST(ExportedInterface, LogAndConfigLiveBesideTheProgram) {
    testsupport::TempDir dir;
    const std::string folder = dir.path() + "/\xe8\xaf\xbe\xe5\xa0\x82 program";
    std::filesystem::create_directories(folder);
    const std::string bin = testsupport::programFolder();
    for (const char* name : {"service_core_probe", "libLMWebSocket.so"}) {
        std::filesystem::copy_file(bin + name, folder + "/" + name);
    }

    const std::string command =
        "cd / && env -u LMWS_API_URL '" + folder + "/service_core_probe' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char line[512] = {0};
    std::string output;
    while (std::fgets(line, sizeof(line), pipe)) output += line;
    ASSERT_EQ(0, ::pclose(pipe)) << output;

    EXPECT_EQ("https://127.0.0.1\n", output);  // the built-in address
    const std::string log = testsupport::readFile(folder + "/log/websocket.log");
    EXPECT_NE(std::string::npos, log.find("[E][Probe]: probe error 1"));
    EXPECT_NE(std::string::npos, log.find("[W][Probe]: probe warning"));
    EXPECT_EQ(std::string::npos, log.find("filtered out"));
    EXPECT_TRUE(testsupport::exists(folder + "/config.json"));
    EXPECT_FALSE(testsupport::exists("/log/websocket.log"));
}

}  // namespace
