/*
 * Checks the log through the file it writes: the shape and cut of an entry, silence when the file
 * cannot be opened, and whole entries from a separate multi-threaded process. Entries, from the
 * fixture, splits the file back into messages at the stamps. The first two tests set the path
 * themselves or through the fixture; the last runs a real program, which finds the path beside its
 * executable.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "wrapper_fixture.h"

extern char** environ;

namespace {

using lmorvex::WrapperLog;

TEST_F(WrapperTest, EntryIsStampMessageAndOneNewlineCutAt1023) {
    const std::string fits(1022, 'a');
    const std::string over(2000, 'b');
    WrapperLog("plain %d", 7);
    WrapperLog("ends in a newline\n");
    WrapperLog("%s", fits.c_str());
    // Goes last, since Entries finds stamps only at line starts and this entry ends without a
    // newline.
    WrapperLog("%s", over.c_str());  // loses its newline with the cut
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"plain 7\n", "ends in a newline\n\n", fits + "\n",
                                                      over.substr(0, 1023)}));
}

TEST_F(WrapperTest, UnwritableLogLosesEntriesQuietly) {
    lmorvex::SetWrapperLogPathForTesting(dir_.file("missing/lmovrex.log"));
    WrapperLog("lost");
    EXPECT_EQ(Orvex_Uninit(), 0);
    EXPECT_FALSE(testsupport::exists(dir_.file("missing")));
}

// The host program, copied away from the library, logs beside itself from
// four threads at once.
TEST_F(WrapperTest, LogLiesBesideTheHostProgramWithEntriesWhole) {
    // A symbolic link would not do: /proc/self/exe resolves it to the original's folder.
    const std::string host = dir_.file("log_host");
    std::filesystem::copy_file(RTCWRAPPER_LOG_HOST, host);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) environment.emplace_back(*e);
    environment.push_back(std::string("LD_LIBRARY_PATH=") + RTCWRAPPER_LIBRARY_DIR);
    std::vector<char*> envp;
    // These point into environment, which must not grow from here on.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(host.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // SetUp gave this process the same file, so an entry of its own would spoil the count.
    const std::vector<std::string> entries = Entries(dir_.file("lmovrex.log"));
    ASSERT_EQ(entries.size(), 4u * 100u);
    for (const std::string& entry : entries) ASSERT_EQ(entry, " COrvexObject::CloseOrvexObject() \n\n");
}

}  // namespace
