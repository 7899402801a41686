// The crash filter in child processes: a copy of crash_probe runs in a
// temporary program folder beside a stub reporter that records how it was
// started.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> Dumps(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("DMP_", 0) == 0) out.push_back(e.path().string());
    return out;
}

// UTC+05:45, written in POSIX form so no zone database is needed.
constexpr const char* kZone = "<+0545>-05:45";
constexpr long kZoneOffsetSeconds = 5 * 3600 + 45 * 60;

// The UTC instant a DMP_%Y%m%d%H%M%S.dmp name stands for in kZone, or -1.
long DumpNameTime(const std::string& name) {
    struct tm t {};
    if (name.size() != 22 || strptime(name.c_str() + 4, "%Y%m%d%H%M%S", &t) != name.c_str() + 18) return -1;
    return static_cast<long>(timegm(&t)) - kZoneOffsetSeconds;
}

struct ProbeRun {
    int exitCode = -1;
    int termSignal = 0;
};

// Runs the probe copy with the sanitizer's own fatal-signal handling off.
// readOnlyFolder: the program folder takes no new files (a read-only bind
// mount in a mount namespace of the child's own, which stops root as well).
ProbeRun RunProbe(const std::string& probe, const char* mode, const std::string& readOnlyFolder = "") {
    pid_t child = fork();
    if (child == 0) {
        if (!readOnlyFolder.empty()) {
            const char* f = readOnlyFolder.c_str();
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(f, f, nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, f, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                _exit(125);
        }
        // A zone off UTC by hours and minutes, so a name built in UTC or with wrong minutes shows.
        setenv("TZ", kZone, 1);
        std::string asan = "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        execl(probe.c_str(), probe.c_str(), mode, static_cast<char*>(nullptr));
        _exit(126);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ProbeRun run;
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.termSignal = WTERMSIG(status);
    return run;
}

TEST(CrashFilter, EachFaultLeavesOneDumpAndStartsTheReporterWithIt) {
    struct Case {
        const char* mode;
        const char* signalLine;
        const char* addressLine;  // "" when the fault has no address to check
    };
    const Case cases[] = {
        {"null", "signal 11 (SIGSEGV)", "address 0x0"},
        {"abort", "signal 6 (SIGABRT)", ""},
        {"throw", "signal 6 (SIGABRT)", ""},
        {"locked", "signal 11 (SIGSEGV)", "address 0x0"},  // the first filter stays after the lock
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        testsupport::TempDir dir;
        const std::string probe = dir.file("LmClient");
        fs::copy_file(testsupport::programFolder() + "crash_probe", probe);
        const std::string record = dir.file("reporter.args");
        testsupport::writeFile(dir.file("LmErrorReport"),
                               "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" \"$1\" \"$(cut -d' ' -f6 /proc/$$/stat)\" > '" + record +
                                   ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n");
        chmod(dir.file("LmErrorReport").c_str(), 0755);

        const long before = static_cast<long>(time(nullptr));
        const ProbeRun run = RunProbe(probe, c.mode);
        const long after = static_cast<long>(time(nullptr));
        EXPECT_EQ(run.termSignal, 0) << "the process died of the signal, not through the filter";
        EXPECT_EQ(run.exitCode, 255) << "7: the filter installed after the lock ran; 3: that install was not refused";

        ASSERT_TRUE(WaitFor([&] { return testsupport::exists(record); })) << "the reporter was not started";
        const std::vector<std::string> args = testsupport::readLines(record);
        ASSERT_EQ(args.size(), 4u);
        EXPECT_EQ(args[0], dir.file("LmErrorReport")) << "started by its full path";
        EXPECT_EQ(args[1], "1") << "one argument";
        const std::vector<std::string> dumps = Dumps(dir.path());
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(args[2], dumps[0]);
        const std::string name = fs::path(dumps[0]).filename().string();
        EXPECT_TRUE(name.size() == 22 && name.compare(18, 4, ".dmp") == 0 &&
                    name.find_first_not_of("0123456789", 4) == 18)
            << name << " is not DMP_%Y%m%d%H%M%S.dmp";
        const long named = DumpNameTime(name);
        EXPECT_TRUE(named >= before && named <= after)
            << name << " names " << named << ", outside the run's " << before << ".." << after;
        EXPECT_NE(std::stol(args[3]), getsid(0)) << "the reporter runs in a session of its own";

        const std::string dump = testsupport::readFile(dumps[0]);
        EXPECT_EQ(dump.rfind(std::string(c.signalLine) + "\n", 0), 0u) << dump.substr(0, 200);
        if (*c.addressLine) {
            EXPECT_NE(dump.find(std::string("\n") + c.addressLine + "\n"), std::string::npos);
        }
        EXPECT_NE(dump.find("\nbacktrace:\n"), std::string::npos);
        const size_t maps = dump.find("\nmaps:\n");
        ASSERT_NE(maps, std::string::npos);
        EXPECT_NE(dump.find(probe, maps), std::string::npos) << "the maps name the program";
        EXPECT_NE(dump.find("[stack]", maps), std::string::npos);
    }
}

TEST(CrashFilter, AnUncreatableDumpStillStartsTheReporter) {
    testsupport::TempDir dir;
    const std::string probe = dir.file("LmClient");
    fs::copy_file(testsupport::programFolder() + "crash_probe", probe);
    const std::string record = dir.path() + "-reporter.args";
    // Written aside and renamed: the record is whole once it exists.
    testsupport::writeFile(dir.file("LmErrorReport"), "#!/bin/sh\necho \"$1\" > '" + record + ".tmp'\nmv '" +
                                                          record + ".tmp' '" + record + "'\n");
    chmod(dir.file("LmErrorReport").c_str(), 0755);
    const ProbeRun run = RunProbe(probe, "abort", dir.path());
    if (run.exitCode == 125) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(run.exitCode, 255);
    ASSERT_TRUE(WaitFor([&] { return testsupport::exists(record); })) << "the reporter was not started";
    const std::string named = testsupport::readFile(record);
    EXPECT_EQ(named.rfind(dir.file("DMP_"), 0), 0u) << named;
    EXPECT_TRUE(Dumps(dir.path()).empty());
    unlink(record.c_str());
}

}  // namespace
