// The error reporter's window driven in-process (headless UI layer) against
// the platform stand-in, with a temporary program folder.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "error_report_testing.h"
#include "file.h"
#include "login_config.h"
#include "platform_standin.h"
#include "soui/headless.h"
#include "test_support.h"
#include "work_queue.h"
#include "connect_manager_testing.h"
#include "file_testing.h"
#include "login_config_testing.h"

namespace {

using namespace SOUI;
namespace fs = std::filesystem;

// The limit only ends a failing test; it is generous for a loaded machine.
bool PumpUntil(HeadlessDriver& driver, const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Pumped before the check because a WM_CLOSE posted by a worker thread takes effect once
        // this thread handles it.
        driver.PumpUntilIdle();
        if (done()) return true;
        // Tested after done(), so a condition that comes true in the last round still counts.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Starting a program forks on the starting thread, and fork() runs this there
// first: it records whether the watched queue had been handed work by then.
// Only the first fork of this process after arming counts; the start forks
// again in its intermediate child, where the pid differs.
std::atomic<WorkQueue*> g_watchedQueue{nullptr};
std::atomic<pid_t> g_watchingPid{0};
// -1 means no fork was recorded, 0 that the queue was untouched at the fork, 1 that it already had
// work.
std::atomic<int> g_queueUsedAtFork{-1};

void RecordWatchedQueueAtFork() {
    WorkQueue* queue = g_watchedQueue.load();
    if (queue == nullptr || getpid() != g_watchingPid.load()) return;
    // An item may be running, waiting or finished, and the three checks cover one state each;
    // dropping one would let an early upload pass as untouched.
    const bool untouched = queue->isIdle() && queue->isWorkItemListEmpty() && queue->getHasRunItemCount() == 0;
    int unset = -1;
    // The exchange succeeds only from -1, so a later fork cannot overwrite the first record.
    g_queueUsedAtFork.compare_exchange_strong(unset, untouched ? 0 : 1);
}

void WriteScript(const std::string& path, const std::string& body) {
    testsupport::writeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

class ErrorReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("APPDATA", folder_.path().c_str(), 1);
        // OnSure builds the client's path from File::getCurPath(), so this makes it start the
        // script written below instead of a real client.
        FileTesting::setCurPath(folder_.path());
        LoginConfigTesting::reset();
        ASSERT_TRUE(standin_.start()) << standin_.error();
        // Written before WM_INITDIALOG, because OnInit asks LoginConfig for the host URL when it
        // makes the connection.
        testsupport::writeFile(folder_.file("config.json"),
                               "{\"url\":\"" + standin_.baseUrl() +
                                   "\",\"name\":\"MTM4MDAwMDAwMDE=\",\"psw\":\"dGVhY2hlci1wc3c=\","
                                   "\"audiochannel\":[\"tavira\"]}");
        // The script's output file is the proof that the client was started.
        WriteScript(folder_.file("LmClient"), "echo started > '" + folder_.file("client.started") + "'\n");
        dump_ = folder_.file("DMP_20261212101500.dmp");
        testsupport::writeFile(dump_, dumpBytes_);
        path_ = SStringW::FromUtf8(dump_);
        ASSERT_TRUE(lmtool::LoadResources(app_, lmtool::ResourceFolder("LmErrorReport"), errorreport::kNamedIds, 4))
            << GetLastUiError();
        dlg_.SetDumpPath(&path_);
        ASSERT_NE(dlg_.Create(nullptr), nullptr) << GetLastUiError();
        dlg_.SendMessage(WM_INITDIALOG);
        dlg_.ShowWindow(SW_SHOWNORMAL);
        // A copy of the handle, so that WindowGone can still ask about the window after it is
        // destroyed.
        hwnd_ = dlg_.m_hWnd;
        driver_.PumpUntilIdle();
    }

    bool WindowGone() { return !IsWindow(hwnd_); }
    Json::Value Uploads() { return standin_.requests("/api/client_log/uploadLog"); }

    testsupport::TempDir folder_;
    platformstandin::PlatformStandin standin_;
    // Line ends and control bytes show whether the upload keeps the content unchanged. The space
    // after \x02 ends the escape; without it the "b" of "bytes" would be read as a further hex
    // digit.
    const std::string dumpBytes_ = "signal 11 (SIGSEGV)\naddress 0x0\n\x01\x02 bytes";
    std::string dump_;
    std::u16string path_;
    SApplication app_{BackendKind::Headless};
    HeadlessDriver driver_{app_};
    errorreport::CMainDlg dlg_;
    HWND hwnd_ = nullptr;
};

TEST_F(ErrorReportTest, TheLayoutStartsWithBothBoxesUnticked) {
    EXPECT_EQ(GetWindowText(hwnd_), u"错误报告");
    CRect rc;
    GetClientRect(hwnd_, &rc);
    EXPECT_EQ(rc.Width(), 285);
    EXPECT_EQ(rc.Height(), 300);
    for (const char16_t* name : {u"send", u"reStart"}) {
        auto* box = dlg_.FindChildByName2<SCheckBox>(name);
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->IsChecked());
    }
    EXPECT_NE(dlg_.FindChildByName(u"sure"), nullptr);
    EXPECT_EQ(app_.GetNamedID(u"sure"), 65539);
}

TEST_F(ErrorReportTest, SendAndRestartTickedStartsTheClientUploadsTheDumpThenDeletesItAndCloses) {
    // The upload can only go to this queue; the fork that starts the client
    // shows whether it had been handed the upload by then.
    static const bool probeSet = pthread_atfork(RecordWatchedQueueAtFork, nullptr, nullptr) == 0;
    // Fork handlers cannot be unregistered, so the static registers this one once even if the test
    // is repeated in the same process. Outside the armed stretch the null queue makes it do
    // nothing.
    ASSERT_TRUE(probeSet);
    auto queue = std::make_shared<WorkQueue>();
    // A worker that is still starting up may not count as idle, and the fork handler would then
    // report the queue as used.
    ASSERT_TRUE(PumpUntil(driver_, [&] { return queue->isIdle(); }));
    ASSERT_NE(errorreport::CMainDlgTesting::Connection(dlg_), nullptr);
    ConnectManagerTesting::setPool(*errorreport::CMainDlgTesting::Connection(dlg_), {queue});
    ASSERT_TRUE(driver_.Click(hwnd_, u"send"));
    ASSERT_TRUE(driver_.Click(hwnd_, u"reStart"));
    g_queueUsedAtFork = -1;
    g_watchingPid = getpid();
    // Stored last, since a non-null queue is what arms the handler; the result and the pid must be
    // in place by then.
    g_watchedQueue = queue.get();
    ASSERT_TRUE(driver_.Click(hwnd_, u"sure"));
    // Disarmed before the local queue can go away, because the handler holds it by plain pointer.
    g_watchedQueue = nullptr;
    EXPECT_EQ(g_queueUsedAtFork.load(), 0) << "the client is started before the upload is queued";
    // The client runs as a process of its own, so its file may appear some time after the click.
    ASSERT_TRUE(PumpUntil(driver_, [&] { return testsupport::exists(folder_.file("client.started")); }));
    ASSERT_TRUE(PumpUntil(driver_, [&] { return WindowGone(); })) << "an accepted upload closes the window";
    EXPECT_FALSE(testsupport::exists(dump_));
    // The queue counts an item once it has run, after the upload's answer
    // already closed the window.
    EXPECT_TRUE(PumpUntil(driver_, [&] { return queue->getHasRunItemCount() >= 1; }))
        << "the upload ran on the watched queue";

    const Json::Value uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const Json::Value& file = uploads[0]["parts"][0];
    EXPECT_EQ(file["name"].asString(), "file");
    EXPECT_EQ(file["filename"].asString(), fs::path(dump_).filename().string());
    EXPECT_EQ(file["text"].asString(), dumpBytes_);
    // The second part carries the user name that OnSure passed to setLoadInfo.
    EXPECT_EQ(uploads[0]["parts"][1]["text"].asString(), "13800000001");
    const Json::Value logins = standin_.requests("/api/oauth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["form"]["password"].asString(), "teacher-psw");
}

TEST_F(ErrorReportTest, SendUntickedUploadsNothingRestartsAndClosesKeepingTheDump) {
    ASSERT_TRUE(driver_.Click(hwnd_, u"reStart"));
    ASSERT_TRUE(driver_.Click(hwnd_, u"sure"));
    // With "send" unticked OnSure posts WM_CLOSE itself, so no answer from the service is needed
    // for the window to close.
    ASSERT_TRUE(PumpUntil(driver_, [&] { return WindowGone(); }));
    ASSERT_TRUE(PumpUntil(driver_, [&] { return testsupport::exists(folder_.file("client.started")); }));
    EXPECT_TRUE(testsupport::exists(dump_));
    EXPECT_EQ(Uploads().size(), 0u);
    EXPECT_EQ(standin_.requests("/api/oauth/login").size(), 0u) << "nothing leaves the machine";
}

TEST_F(ErrorReportTest, ARefusedUploadKeepsWindowAndDumpAndASecondClickUploadsAgain) {
    Json::Value scripted;
    scripted["path"] = "/api/client_log/uploadLog";
    scripted["json"]["code"] = "0";
    scripted["json"]["message"] = "refused";
    ASSERT_TRUE(standin_.script(scripted));
    // The counter is static and shared by the tests of this process, so the test waits for a rise
    // of one and not for a fixed number.
    const int ended = errorreport::CMainDlg::UploadsEnded();
    ASSERT_TRUE(driver_.Click(hwnd_, u"send"));
    ASSERT_TRUE(driver_.Click(hwnd_, u"sure"));
    ASSERT_TRUE(PumpUntil(driver_, [&] { return errorreport::CMainDlg::UploadsEnded() == ended + 1; }));
    // OnUpload would post WM_CLOSE before it counts the upload, so a wrong close is already queued
    // here and this pump would carry it out before the window is checked.
    driver_.PumpUntilIdle();
    EXPECT_FALSE(WindowGone());
    EXPECT_TRUE(testsupport::exists(dump_));
    EXPECT_FALSE(testsupport::exists(folder_.file("client.started"))) << "reStart was not ticked";

    // The "send" box is still ticked from the first try, so this click uploads again; the scripted
    // refusal no longer applies.
    ASSERT_TRUE(driver_.Click(hwnd_, u"sure"));
    ASSERT_TRUE(PumpUntil(driver_, [&] { return WindowGone(); }));
    EXPECT_FALSE(testsupport::exists(dump_));
    EXPECT_EQ(Uploads().size(), 2u);
}

TEST_F(ErrorReportTest, TheCloseButtonEndsWithoutUploading) {
    ASSERT_TRUE(driver_.Click(hwnd_, u"send"));
    ASSERT_TRUE(driver_.Click(hwnd_, u"btn_close"));
    // Checked without waiting: the button's handler destroys the window directly instead of
    // posting WM_CLOSE.
    EXPECT_TRUE(WindowGone());
    EXPECT_TRUE(testsupport::exists(dump_));
    EXPECT_EQ(Uploads().size(), 0u);
}

// Sleepers named as the client and its browser sub-process, in a PID
// namespace of their own so that nothing else on the machine matches: one
// of each in another folder, then two of each in the program's own folder,
// which the namespace's own mount shows as a folder of sleepers.
TEST(ErrorReportStart, AnEmptyCommandLineEndsAtOnceOtherwiseTheFirstOfEachNameOfTheProgramFolderEnds) {
    testsupport::TempDir dir;
    for (const char* sub : {"a", "b"}) {
        fs::create_directory(dir.file(sub));
        for (const char* name : {"LmWebProcess", "LmClient"})
            fs::copy_file("/bin/sleep", dir.file(sub) + "/" + name);
    }
    std::string program = testsupport::programFolder();
    // Drops the trailing slash, so that the paths built below equal what /proc reports for the
    // running programs.
    program.pop_back();
    const auto child = testsupport::RunInPidNamespace([&] {
        // The sleepers then run under the program folder's own path, which is what sets them apart
        // from those in "a". The mount is made inside the child, so the real folder stays as it is
        // for the test process.
        if (mount(dir.file("b").c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0) return 92;
        // In spawn order: ascending pids.
        const std::string order[] = {dir.file("a/LmWebProcess"), dir.file("a/LmClient"), program + "/LmWebProcess",
                                     program + "/LmClient",       program + "/LmWebProcess", program + "/LmClient"};
        constexpr int kCount = 6;
        pid_t pids[kCount];
        for (int i = 0; i < kCount; ++i) {
            pids[i] = fork();
            if (pids[i] == 0) {
                // Sleeping 600 seconds outlasts each 60-second wait below. execl returns only on
                // failure, which then ends the child with 91.
                execl(order[i].c_str(), order[i].c_str(), "600", static_cast<char*>(nullptr));
                _exit(91);
            }
        }
        // Waits up to 6000 times 10 ms, about 60 s. Success also reaps the child, so a second call
        // for the same index would not find it again.
        auto ended = [&](int i) {
            int st = 0;
            for (int tries = 0; tries < 6000; ++tries) {
                if (waitpid(pids[i], &st, WNOHANG) == pids[i]) return true;
                usleep(10000);
            }
            return false;
        };
        // With WNOHANG, waitpid gives 0 for a child that has not ended.
        auto alive = [&](int i) { int st = 0; return waitpid(pids[i], &st, WNOHANG) == 0; };
        // Let every sleeper be its program before anything looks for it.
        for (int i = 0; i < kCount; ++i) {
            const std::string exe = "/proc/" + std::to_string(pids[i]) + "/exe";
            for (int tries = 0; tries < 6000; ++tries) {
                std::error_code ec;
                // Until its exec the child's link still names the test program, and a search by
                // name would miss it. A failed read gives an empty path, which does not match and
                // is tried again.
                if (fs::read_symlink(exe, ec) == order[i]) break;
                usleep(10000);
            }
        }
        if (errorreport::Run(u"") != 0) return 1;
        for (int i = 0; i < kCount; ++i)
            if (!alive(i)) return 2;
        errorreport::EndCrashedClient();
        // One process per name ends, the lowest pid in the program folder: 2 for LmWebProcess and
        // 3 for LmClient. The same names at 0 and 1 have lower pids but lie in another folder, and
        // 4 and 5 come later.
        if (!ended(2) || !ended(3)) return 3;
        for (int i : {0, 1, 4, 5})
            if (!alive(i)) return 4;
        for (int i : {0, 1, 4, 5}) kill(pids[i], SIGKILL);
        return 0;
    });
    ASSERT_GE(child.pid, 0);
    // Making a namespace may not be permitted on a machine, so this counts as a skip and not as a
    // failure.
    if (!child.made) GTEST_SKIP() << "no PID namespace can be made here";
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: empty command line not 0; 2: something ended early; "
                                         "3: a first sleeper of the program folder lived; 4: another one died; "
                                         "90/91/92: set-up";
}

}  // namespace
