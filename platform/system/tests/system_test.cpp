/*
 * Checks locks, process ending, detached opening, folders and version records from the outside,
 * mostly through real child processes. Work that needs a separate process runs in a fork, a shell
 * script or one of the probe programs, and reports back through an exit code, a pipe or a file.
 * Tests steer the library by setting environment variables before the call that reads them, so
 * those settings have to precede any fork that depends on them.
 */
#include "system/system.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Generous for a loaded machine; waits end as soon as the state is seen.
constexpr auto kWait = std::chrono::seconds(60);

// Tries the predicate before looking at the clock, so a condition that already holds succeeds
// without a sleep. False means the deadline passed.
bool WaitFor(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Returns standard output only. A failed popen gives the same empty string as a silent command,
// and the exit status is dropped.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

void WriteScript(const std::string& path, const std::string& body) {
    testsupport::writeFile(path, "#!/bin/sh\n" + body);
    // OpenDetached runs a path itself only if it is a regular file with execute permission;
    // without this mode the script would be handed to the opener.
    chmod(path.c_str(), 0755);
}

TEST(SystemLock, HeldByAChildRefusesASecondTakerUntilTheChildEnds) {
    testsupport::TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    EXPECT_EQ(lmsystem::LockFilePath("LmClient"), runtime.path() + "/LmClient.lock");
    // The child sends its result through "taken", then blocks on "release" to keep its lock while
    // the parent tries.
    int taken[2], release[2];
    ASSERT_EQ(pipe(taken), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(taken[0]);
        // If the child kept its own copy of this write end, its read would not see end of file
        // when the parent closes the other copy.
        close(release[1]);
        lmsystem::SingleInstanceLock lock("LmClient");
        char c = lock.Acquired() ? '1' : '0';
        (void)!write(taken[1], &c, 1);
        (void)!read(release[0], &c, 1);  // until the parent closes its end
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking.
    close(taken[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(taken[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    {
        lmsystem::SingleInstanceLock second("LmClient");
        EXPECT_FALSE(second.Acquired());
    }
    close(release[1]);
    int status = 0;
    // Waiting first makes sure the child is gone, and its hold on the lock with it, before the
    // next attempt.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    lmsystem::SingleInstanceLock after("LmClient");
    EXPECT_TRUE(after.Acquired());
    lmsystem::SingleInstanceLock again("LmClient");
    EXPECT_FALSE(again.Acquired()) << "a second taker in the same process";
    close(taken[0]);
}

// The probe run with `args` as the first process of a PID namespace of its
// own, so that no process of another test or user of this machine can be the
// lowest match: its exit code, -1 where no namespace can be made, -2 when it
// did not exit.
int ProbeInPidNamespace(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(SYSTEM_PROBE_NAMED)};
    // The pointers refer into the by-value args, which must stay unchanged until execv has used
    // them.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto child = testsupport::RunInPidNamespace([&] {
        execv(SYSTEM_PROBE_NAMED, argv.data());
        // Reached only when execv fails, since a successful call does not return.
        return 91;
    });
    if (child.pid < 0) return -2;
    if (!child.made) return -1;
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

TEST(SystemProcess, KillEndsOnlyTheLowestPidOfTheNameInTheCallersFolderNeverTheCaller) {
    testsupport::TempDir folder;
    const int code = ProbeInPidNamespace({"kill", "/bin/sleep", folder.path()});
    if (code == -1) GTEST_SKIP() << "no PID namespace can be made here";
    EXPECT_EQ(code, 0) << "90/91: namespace set-up failed; 3-5: see the probe's output";
    // The empty name returns 0 before /proc is read; the next one goes through the whole scan
    // without a match.
    EXPECT_EQ(lmsystem::KillFirstProcessByName(""), 0);
    EXPECT_EQ(lmsystem::KillFirstProcessByName("no-such-program-anywhere"), 0);
}

// The same program in the same folder run by another user is not ours to end,
// even when it is the lowest pid and the caller could end it (root).
TEST(SystemProcess, KillLeavesAnotherUsersProcessOfTheNameAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can start a process as another user";
    if (RunCommand("command -v setpriv").empty()) GTEST_SKIP() << "no setpriv";
    const int code = ProbeInPidNamespace({"kill-other-user"});
    if (code == -1) GTEST_SKIP() << "no PID namespace can be made here";
    EXPECT_EQ(code, 0) << "90/91: namespace set-up failed; 2-5: see the probe's output";
}

TEST(SystemOpen, AnExecutableOutlivesTheCallerAndAFileGoesToTheOpener) {
    testsupport::TempDir dir;
    const std::string go = dir.file("go"), done = dir.file("done"), opened = dir.file("opened");
    // Waits (bounded) for the test's signal that the caller has gone.
    WriteScript(dir.file("program"), "i=0\nwhile [ ! -e '" + go + "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                     "echo \"$1\" > '" + done + "'\n");
    WriteScript(dir.file("opener"), "echo \"$@\" > '" + opened + "'\n");
    testsupport::writeFile(dir.file("notes.txt"), "plain");
    setenv("LM_OPEN_WITH", dir.file("opener").c_str(), 1);

    // A separate caller can exit while its program still runs. The program writes "done" only
    // after "go" appears, and "go" is written after the caller is reaped, so the output proves it
    // outlived the caller.
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) _exit(lmsystem::OpenDetached(dir.file("program"), {"arg1"}) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    testsupport::writeFile(go, "");
    ASSERT_TRUE(WaitFor([&] { return testsupport::readFile(done) == "arg1\n"; })) << "the program did not finish";

    ASSERT_TRUE(lmsystem::OpenDetached(dir.file("notes.txt")));
    // With WNOHANG, 0 would mean a child still running and a positive value one just reaped; -1
    // means this process has no children.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was left to reap";
    ASSERT_TRUE(WaitFor([&] { return testsupport::readFile(opened) == dir.file("notes.txt") + "\n"; }));

    setenv("LM_OPEN_WITH", dir.file("no-such-opener").c_str(), 1);
    // The exec fails in the grandchild, which sends errno through the pipe; the non-empty read
    // makes SpawnDetached return false.
    EXPECT_FALSE(lmsystem::OpenDetached(dir.file("notes.txt"))) << "a failed start is reported";
    unsetenv("LM_OPEN_WITH");
}

TEST(SystemFolders, ProgramAndDocumentsFolders) {
    EXPECT_EQ(lmsystem::ProgramFolder() + "/", testsupport::programFolder());
    testsupport::TempDir home;
    const char* given = getenv("HOME");
    const std::string oldHome = given ? given : "";
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_DOCUMENTS_DIR");
    EXPECT_EQ(lmsystem::DocumentsFolder(), home.path() + "/Documents");
    struct stat st {};
    EXPECT_EQ(stat((home.path() + "/Documents").c_str(), &st), 0) << "created when missing";
    setenv("XDG_DOCUMENTS_DIR", (home.path() + "/文档/deep/").c_str(), 1);
    EXPECT_EQ(lmsystem::DocumentsFolder(), home.path() + "/文档/deep");
    // Folders cannot be created under /proc, even by root, so this covers the failure result.
    setenv("XDG_DOCUMENTS_DIR", "/proc/no-such/place", 1);
    EXPECT_EQ(lmsystem::DocumentsFolder(), "");
    unsetenv("XDG_DOCUMENTS_DIR");
    if (oldHome.empty()) unsetenv("HOME"); else setenv("HOME", oldHome.c_str(), 1);
}

TEST(SystemVersion, ProgramsWithAndWithoutTheirRecord) {
    const std::string bin = testsupport::programFolder();
    EXPECT_EQ(RunCommand(bin + "system_probe_versioned version"), "[1.0.1.1]\n");
    // The brackets tell an empty version from a probe that did not run, which would print nothing.
    EXPECT_EQ(RunCommand(bin + "system_probe_plain version"), "[]\n");
    EXPECT_EQ(lmsystem::ProductVersion(), "") << "the test program has no record";
}

}  // namespace
