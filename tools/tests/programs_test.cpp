// The programs themselves under a private X server: a crashing client starts
// the real error reporter, whose boxes are clicked with xdotool; the updater
// downloads an installer from the platform stand-in and starts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "error_report.h"
#include "platform_standin.h"
#include "soui/headless.h"
#include "test_support.h"
#include "xvfb_server.h"

namespace {

using namespace SOUI;
namespace fs = std::filesystem;

// An upper bound, not a delay: WaitFor returns within about 20 ms of its condition turning true,
// so the full time is spent only when a program hangs.
constexpr std::chrono::seconds kProgramLimit{120};

// The condition is asked before the clock, so it runs at least once even with a zero limit. It is
// not asked again once it has returned true, which the waitpid conditions below depend on: the
// call that reports the child also reaps it, and another one would fail.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = kProgramLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Gives back standard output alone. The exit status is dropped and a failed popen looks like a
// command that printed nothing, so callers must judge by the text.
std::string Command(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// A program folder as the installation lays it out: the program, the service
// and UI libraries and the program's resources, with config.json naming the stand-in
// and holding the demo teacher.
void LayOut(const std::string& folder, const std::string& program, const std::string& url) {
    // Names are appended to this without a separator, so it has to end with a slash. copy_file
    // refuses a target that exists, so a folder can be laid out only once.
    const std::string bin = testsupport::programFolder();
    fs::create_directories(folder + "/resources");
    fs::copy_file(bin + program, folder + "/" + program);
    for (const char* lib : {"libLMWebSocket.so", "libsuite_ui.so"}) fs::copy_file(bin + lib, folder + "/" + lib);
    fs::copy(bin + "resources/" + program, folder + "/resources/" + program, fs::copy_options::recursive);
    testsupport::writeFile(folder + "/config.json", "{\"url\":\"" + url +
                                                        "\",\"name\":\"MTM4MDAwMDAwMDE=\",\"psw\":\"dGVhY2hlci1wc3c=\","
                                                        "\"audiochannel\":[\"tavira\"]}");
}

class ToolPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
        std::string error;
        ASSERT_TRUE(xvfb_.start(&error)) << error;
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        ASSERT_TRUE(standin_.start()) << standin_.error();
        setenv("APPDATA", (dir_.path() + "/appdata").c_str(), 1);
    }
    void TearDown() override { unsetenv("DISPLAY"); }

    testsupport::TempDir dir_;
    testsupport::XvfbServer xvfb_{"1024x768x24"};
    platformstandin::PlatformStandin standin_;
};

TEST_F(ToolPrograms, ACrashStartsTheReporterWhoseSendAndSureUploadTheDump) {
    if (Command("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    // Where "send" and "sure" are, from the layout itself.
    CPoint send, sure;
    {
        // This scope destroys the headless window and application before the real programs start;
        // only the two points leave it. xdotool takes them later as offsets inside the reporter's
        // window, so they hold only while the real window has the same layout.
        SApplication app(BackendKind::Headless);
        ASSERT_TRUE(lmtool::LoadResources(app, lmtool::ResourceFolder("LmErrorReport"), errorreport::kNamedIds, 4));
        errorreport::CMainDlg dlg;
        ASSERT_NE(dlg.Create(nullptr), nullptr);
        HeadlessDriver driver(app);
        driver.PumpUntilIdle();
        send = driver.ControlCenter(dlg.m_hWnd, u"send");
        sure = driver.ControlCenter(dlg.m_hWnd, u"sure");
        ASSERT_GT(send.x, 0);
        ASSERT_GT(sure.y, send.y);
    }
    const std::string folder = dir_.path() + "/app";
    LayOut(folder, "LmErrorReport", standin_.baseUrl());
    // Must follow LayOut, which creates the folder.
    fs::copy_file(testsupport::programFolder() + "crash_probe", folder + "/LmClient");

    // The reporter ends the first process named as the client or its browser
    // sub-process: everything runs in a PID namespace so that only ours match.
    // The namespace's first process reaps all: 1 when the client did not end
    // through the filter, 2 when the reporter did not end with 0.
    const auto ns = testsupport::RunInPidNamespace([&] {
        const std::string client = folder + "/LmClient";
        pid_t crashing = fork();
        if (crashing == 0) {
            // Keeps AddressSanitizer, when built in, from catching the fatal signals itself, so
            // that they reach the client's own crash filter.
            setenv("ASAN_OPTIONS",
                   "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0", 1);
            execl(client.c_str(), client.c_str(), "null", static_cast<char*>(nullptr));
            // Reached only when execl fails; 91 is neither of the endings accepted for the client
            // below, so it counts as 1.
            _exit(91);
        }
        // A set of bits: 1 and 2 together give 3. A client that exits with 255 or dies by SIGKILL
        // adds nothing, one that dies by SIGSEGV adds 1, and a reporter that exits with 4 adds 2.
        int bad = 0;
        for (;;) {
            int st = 0;
            // Orphans in a PID namespace pass to its first process, so this also collects the
            // reporter after the client that started it has died. The loop ends when wait fails
            // for want of children.
            pid_t p = wait(&st);
            if (p < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The reporter may end the client before its own _exit.
            if (p == crashing)
                bad |= (WIFEXITED(st) && WEXITSTATUS(st) == 255) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) ? 0 : 1;
            else
                bad |= WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 2;
        }
        return bad;
    });
    ASSERT_GE(ns.pid, 0);
    if (!ns.made) GTEST_SKIP() << "no PID namespace can be made here";
    const pid_t child = ns.pid;

    // --sync blocks until the window exists; the timeout turns a window that never comes into
    // empty output.
    const std::string window =
        Command("timeout 90 xdotool search --sync --onlyvisible --name '^错误报告$' 2>/dev/null | head -n1");
    int status = 0;
    if (window.empty()) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the reporter's window did not appear";
    }
    const std::string id = window.substr(0, window.find('\n'));
    // xdotool's errors go to the same output and "done" is echoed in either case, so a result of
    // exactly "done" and a newline means that xdotool printed no complaint.
    auto click = [&](CPoint pt) {
        return Command("xdotool mousemove --sync --window " + id + " " + std::to_string(pt.x) + " " +
                       std::to_string(pt.y) + " click 1 2>&1; echo done");
    };
    EXPECT_EQ(click(send), "done\n");
    EXPECT_EQ(click(sure), "done\n");

    const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    // The child is ended and reaped before the assertion, because a failed assertion leaves the
    // test at once.
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the reporter did not exit";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the client did not end through the filter; 2: the reporter failed";

    const Json::Value uploads = standin_.requests("/api/client_log/uploadLog");
    ASSERT_EQ(uploads.size(), 1u);
    const Json::Value& file = uploads[0]["parts"][0];
    EXPECT_EQ(file["filename"].asString().rfind("DMP_", 0), 0u);
    EXPECT_EQ(file["text"].asString().rfind("signal 11 (SIGSEGV)\n", 0), 0u);
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_NE(e.path().filename().string().rfind("DMP_", 0), 0u) << "the dump was not deleted";
}

TEST_F(ToolPrograms, TheUpdaterDownloadsTheInstallerHandsItToTheOpenerAndExits) {
    const std::string folder = dir_.path() + "/app";
    LayOut(folder, "LmUpdate", standin_.baseUrl());
    const std::string installer(200000, 's');
    standin_.putStorageFile("cplus/LumoSetup-3.1.exe", installer);
    const std::string opened = dir_.file("opened");
    // The script writes under another name and then renames: the file appears under its final name
    // complete, so the test may read it as soon as it exists.
    testsupport::writeFile(dir_.file("opener"), "#!/bin/sh\necho \"$@\" > '" + opened + ".tmp'; mv '" + opened +
                                                     ".tmp' '" + opened + "'\n");
    chmod(dir_.file("opener").c_str(), 0755);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("LM_OPEN_WITH", dir_.file("opener").c_str(), 1);
        const std::string program = folder + "/LmUpdate";
        const std::string address = standin_.storageUrl() + "cplus/LumoSetup-3.1.exe";
        execl(program.c_str(), program.c_str(), address.c_str(), static_cast<char*>(nullptr));
        _exit(91);
    }
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the updater did not exit";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string target = dir_.path() + "/appdata/TaviraData/install/LumoSetup-3.1.exe";
    EXPECT_EQ(testsupport::readFile(target), installer);
    // The opener runs detached and may finish after the updater has exited, hence a second wait.
    ASSERT_TRUE(WaitFor([&] { return testsupport::exists(opened); })) << "the opener was not started";
    EXPECT_EQ(testsupport::readFile(opened), target + "\n");
}

}  // namespace
