// The updater's window driven in-process (headless UI layer), with the
// platform stand-in serving the installer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "file.h"
#include "login_config.h"
#include "platform_standin.h"
#include "soui/headless.h"
#include "test_support.h"
#include "update.h"
#include "file_testing.h"
#include "login_config_testing.h"

namespace {

using namespace SOUI;

// The window lives on this thread and download reports reach it as posted messages, so a plain
// sleep would never let it act on them. Even a zero limit gives one round of pumping and one
// check.
bool PumpUntil(HeadlessDriver& driver, const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        driver.PumpUntilIdle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("APPDATA", folder_.path().c_str(), 1);
        // The path and the login settings are process-wide, so both are set afresh before OnInit
        // asks LoginConfig for the host address; otherwise a test could get the server of the one
        // before.
        FileTesting::setCurPath(folder_.path());
        LoginConfigTesting::reset();
        ASSERT_TRUE(standin_.start()) << standin_.error();
        testsupport::writeFile(folder_.file("config.json"),
                               "{\"url\":\"" + standin_.baseUrl() + "\",\"audiochannel\":[\"tavira\"]}");
        opened_ = folder_.file("opened");
        // The shell creates the output file before echo fills it, so a test must wait for the
        // content and not for the file alone.
        testsupport::writeFile(folder_.file("opener"), "#!/bin/sh\necho \"$@\" > '" + opened_ + "'\n");
        chmod(folder_.file("opener").c_str(), 0755);
        setenv("LM_OPEN_WITH", folder_.file("opener").c_str(), 1);
        ASSERT_TRUE(lmtool::LoadResources(app_, lmtool::ResourceFolder("LmUpdate"), lmupdate::kNamedIds, 3))
            << GetLastUiError();
    }
    void TearDown() override { unsetenv("LM_OPEN_WITH"); }

    // Goes through the start-up by hand. The address must be set before WM_INITDIALOG, whose
    // handler OnInit reads it and starts the download, and it is kept in a member because the
    // dialog stores only the pointer.
    void Open(const std::string& address) {
        address_ = SStringW::FromUtf8(address);
        dlg_.SetAddress(&address_);
        ASSERT_NE(dlg_.Create(nullptr), nullptr) << GetLastUiError();
        dlg_.SendMessage(WM_INITDIALOG);
        dlg_.ShowWindow(SW_SHOWNORMAL);
        hwnd_ = dlg_.m_hWnd;
        progress_ = dlg_.FindChildByName2<SProgress>(u"progress");
        ASSERT_NE(progress_, nullptr);
        driver_.PumpUntilIdle();
    }
    SStringW Caption() { return dlg_.FindChildByName(u"capion")->GetWindowText(); }
    // Despite its name this sends, so the handler has run and its result is known on return. The
    // record comes from new because OnLoadMsg deletes it.
    LRESULT Post(int status, int value, const std::string& text) {
        return dlg_.SendMessage(lmupdate::kLoadStatusMessage,
                                reinterpret_cast<WPARAM>(new lmupdate::LoadStatusMsg{status, text, value}));
    }

    testsupport::TempDir folder_;
    platformstandin::PlatformStandin standin_;
    std::string opened_;
    std::u16string address_;
    SApplication app_{BackendKind::Headless};
    HeadlessDriver driver_{app_};
    lmupdate::CMainDlg dlg_;
    HWND hwnd_ = nullptr;
    SProgress* progress_ = nullptr;
};

// An empty address starts no download: every report below is the table's.
TEST_F(UpdateTest, EachStatusMovesTheBarAsItsRowSaysAndEveryRecordIsFreed) {
    Open("");
    EXPECT_EQ(GetWindowText(hwnd_), u"Lumo辅导在线更新");
    driver_.PumpUntilIdle();
    EXPECT_EQ(dlg_.DownloadsEnded(), 0) << "an empty address reports nothing";
    EXPECT_EQ(progress_->GetValue(), 0);
    struct Row {
        int status;
        int value;
        LRESULT result;
        int bar;
    };
    // The rows run in order on one window, so each starts from the bar the row before left. Status
    // 1 moves the bar for values 0 to 100: 40 is taken, -1 and 101 leave it at 40. Status 0 sets
    // it to 0 whatever the value. Status -2, a failure, answers 0 and keeps 55; 7 and -1 match no
    // case and answer 1.
    const Row rows[] = {
        {1, 40, 1, 40},  {1, -1, 1, 40}, {1, 101, 1, 40}, {1, 0, 1, 0},  {1, 100, 1, 100},
        {0, 77, 1, 0},   {1, 55, 1, 55}, {-2, 100, 0, 55}, {7, 30, 1, 55}, {-1, 30, 1, 55},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "status " << r.status << " value " << r.value);
        EXPECT_EQ(Post(r.status, r.value, "ignored"), r.result);
        EXPECT_EQ(progress_->GetValue(), r.bar);
        EXPECT_EQ(Caption(), u"安装程序下载中请稍等....");
        EXPECT_TRUE(IsWindow(hwnd_));
    }
    EXPECT_EQ(dlg_.SendMessage(lmupdate::kLoadStatusMessage, 0), 0) << "a null record";
    driver_.PumpUntilIdle();
    EXPECT_EQ(progress_->GetValue(), 55);
    EXPECT_FALSE(testsupport::exists(opened_)) << "no download, no opener";

    // Done with a path nothing can start: text and bar change and the window closes all the same.
    EXPECT_EQ(Post(2, 100, folder_.file("no-such-installer")), 1);
    // The caption can still be read because the handler only posts WM_CLOSE; the window closes in
    // the pumping that follows.
    EXPECT_EQ(Caption(), u"下载完成");
    EXPECT_EQ(progress_->GetValue(), 100);
    ASSERT_TRUE(PumpUntil(driver_, [&] { return !IsWindow(hwnd_); }));
    // A report for a window that is gone is freed, not handed to nobody (LeakSanitizer checks).
    lmupdate::CMainDlg::OnLoad(ConnectManager::LOAD_FILE_PROGRESS, 5, "late", hwnd_);
}

TEST_F(UpdateTest, ADownloadLandsInTheInstallFolderGoesToTheOpenerAndCloses) {
    const std::string installer(300000, 'i');
    standin_.putStorageFile("cplus/LumoSetup-2.0.exe", installer);
    Open(standin_.storageUrl() + "cplus/LumoSetup-2.0.exe");
    const std::string target = folder_.path() + "/TaviraData/install/LumoSetup-2.0.exe";
    ASSERT_TRUE(PumpUntil(driver_, [&] { return !IsWindow(hwnd_); }));
    EXPECT_EQ(testsupport::readFile(target), installer);
    ASSERT_TRUE(PumpUntil(driver_, [&] { return testsupport::readFile(opened_) == target + "\n"; }))
        << "the installer was not handed to the opener";
}

TEST_F(UpdateTest, AnHttpErrorLeavesNoFileAndTheWindowOpen) {
    const std::string address = standin_.storageUrl() + "cplus/missing-setup.exe";
    Open(address);
    const std::string target = folder_.path() + "/TaviraData/install/missing-setup.exe";
    // A failure changes neither caption nor bar, so the test waits for the count of final reports
    // instead.
    ASSERT_TRUE(PumpUntil(driver_, [&] { return dlg_.DownloadsEnded() == 1; })) << "no final report";
    // Gives a wrongly posted close the chance to take effect before the window is checked.
    driver_.PumpUntilIdle();
    EXPECT_TRUE(IsWindow(hwnd_));
    EXPECT_EQ(Caption(), u"安装程序下载中请稍等....");
    EXPECT_FALSE(testsupport::exists(target));
    EXPECT_FALSE(testsupport::exists(opened_));
    EXPECT_EQ(standin_.requests("/storage/cplus/missing-setup.exe").size(), 1u);
}

}  // namespace
