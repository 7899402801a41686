// LmClient's start-up and shut-down as a program: one instance, the working
// folder and the log and cache folders, a clean close, and a crash that
// reaches the platform through the error reporter.
#include "client_program.h"
#include "error_report.h"
#include "soui/headless.h"

namespace clienttest {
namespace {

TEST_F(ClientProgram, ASecondStartShowsTheNoticeAndLeavesTheFirstClientAlone) {
    StartClient("first");
    if (IsSkipped()) return;
    const std::string mainWindow = WaitWindow(kMainTitle);
    ASSERT_FALSE(mainWindow.empty()) << Log("first");
    std::vector<pid_t> pages;
    ASSERT_TRUE(WaitFor([&] { return !(pages = PageProcesses()).empty(); })) << Log("first");
    const std::vector<pid_t> clients = Clients();
    ASSERT_EQ(clients.size(), 1u);

    // The working folder is the program folder's parent; log/ and cache/ lie
    // in the program folder.
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(clients[0]) + "/cwd", ec).string(), root_);
    EXPECT_TRUE(fs::is_directory(program_ + "/log"));
    EXPECT_TRUE(fs::is_directory(program_ + "/cache"));
    EXPECT_FALSE(fs::exists(root_ + "/log"));

    StartClient("second");
    const std::string box = WaitWindow("^提示$");
    ASSERT_FALSE(box.empty()) << Log("second");
    // The box's one button, "-100,-42,@84,@30" of the system box's layout.
    const WindowGeometry g = Geometry(box);
    ASSERT_TRUE(Click(box, g.width - 58, g.height - 27));
    int code = -1;
    ASSERT_TRUE(WaitExit("second", &code)) << Log("second");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(PageProcesses(), pages) << "the second start ended the first client's page process";
    EXPECT_EQ(Clients(), clients);

    ASSERT_TRUE(ClickClose(mainWindow));
    ASSERT_TRUE(WaitExit("first", &code)) << Log("first");
    EXPECT_EQ(code, 0);
    EXPECT_NE(Log("first").find("shutting down cef..."), std::string::npos) << Log("first");
    EXPECT_TRUE(WaitFor([&] { return PageProcesses().empty(); }, 30s)) << "a page process outlived the client";
}

TEST_F(ClientProgram, ACrashLeavesADumpThatTheReporterDeliversToThePlatform) {
    // Where the reporter's "send" and "sure" are, from its layout.
    SOUI::CPoint send, sure;
    {
        SOUI::SApplication app(SOUI::BackendKind::Headless);
        ASSERT_TRUE(lmtool::LoadResources(app, lmtool::ResourceFolder("LmErrorReport"), errorreport::kNamedIds, 4));
        errorreport::CMainDlg dlg;
        ASSERT_NE(dlg.Create(nullptr), nullptr);
        SOUI::HeadlessDriver driver(app);
        driver.PumpUntilIdle();
        send = driver.ControlCenter(dlg.m_hWnd, u"send");
        sure = driver.ControlCenter(dlg.m_hWnd, u"sure");
        ASSERT_GT(send.x, 0);
    }
    StartClient("client");
    if (IsSkipped()) return;
    ASSERT_FALSE(WaitWindow(kMainTitle).empty()) << Log("client");
    const std::vector<pid_t> clients = Clients();
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_EQ(kill(clients[0], SIGSEGV), 0);

    const std::string reporter = WaitWindow("^错误报告$");
    ASSERT_FALSE(reporter.empty()) << Log("client");
    std::string dump;
    for (const auto& e : fs::directory_iterator(program_))
        if (e.path().filename().string().rfind("DMP_", 0) == 0) dump = e.path().string();
    ASSERT_FALSE(dump.empty()) << "no dump beside the program";
    EXPECT_EQ(dump.substr(dump.size() - 4), ".dmp");
    const std::vector<pid_t> reporters = ProcessesOf(program_ + "/LmErrorReport");
    ASSERT_EQ(reporters.size(), 1u);
    const std::vector<std::string> args = ArgumentsOf(reporters[0]);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], dump);
    int code = -1;
    ASSERT_TRUE(WaitExit("client", &code));
    EXPECT_TRUE(code == 255 || code == 128 + SIGKILL) << code;

    ASSERT_TRUE(Click(reporter, send.x, send.y));
    ASSERT_TRUE(Click(reporter, sure.x, sure.y));
    ASSERT_TRUE(WaitFor([&] { return Requests("/api/client_log/uploadLog") == 1; }));
    const Json::Value file = RequestsTo("/api/client_log/uploadLog")[0]["parts"][0];
    EXPECT_EQ(file["filename"].asString(), fs::path(dump).filename().string());
    EXPECT_GT(file["size"].asInt(), 0);
    // The stand-in keeps the text of small parts only.
    if (file["text"].isString()) {
        EXPECT_EQ(file["text"].asString().rfind("signal 11 (SIGSEGV)\n", 0), 0u);
    }
}

}  // namespace
}  // namespace clienttest
