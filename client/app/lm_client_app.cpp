#include "lm_client_app.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "cef_client_app.h"
#include "cef_web_view.h"
#include "crash_filter.h"
#include "draw_panel.h"
#include "im_rich_edit.h"
#include "lm_client_named_ids.h"
#include "lm_controls.h"
#include "login_config.h"
#include "main_dlg.h"
#include "soui/trace.h"
#include "system/system.h"
#include "text_helpers.h"
#include "tool_palette.h"

namespace {

constexpr const char* kInstanceLockName = "LmClient";
constexpr const char16_t* kPageProcessName = u"LmWebProcess.exe";
constexpr const char16_t* kAlreadyRunningText = u"最多能启动一个客户端";
constexpr const char16_t* kAlreadyRunningCaption = u"提示";
// The most favourable nice value Linux knows.
constexpr int kHighestNice = -20;

std::atomic<SOUI::DWORD> gCefWorkThread{0};

void WakeForCefWork() {
    if (const SOUI::DWORD thread = gCefWorkThread.load()) SOUI::PostThreadMessage(thread, kMsgCefWork);
}

// The program's own resources, beside it.
std::string ResourceFolder() { return lmsystem::ProgramFolder() + "/resources/LmClient"; }

// Shown before anything of the UI is set up: an application of its own for
// the one box.
void ShowAlreadyRunning() {
    SOUI::SApplication app;
    SOUI::SMessageBox(nullptr, kAlreadyRunningText, kAlreadyRunningCaption, SOUI::MB_OK);
}

bool SetThreadsNice(int nice) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return setpriority(PRIO_PROCESS, 0, nice) == 0;
    bool all = true;
    while (dirent* e = readdir(tasks)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) all = false;
    }
    closedir(tasks);
    return all;
}

}  // namespace

void SetCefWorkThread(SOUI::DWORD threadId) { gCefWorkThread.store(threadId); }

bool KillProcessByName(const std::u16string& name) {
    std::string narrow;
    if (!WideToAnsiStr(name, narrow) || narrow.empty()) return false;
    return lmsystem::KillFirstProcessByName(narrow) > 0;
}

bool RaiseProcessPriority() {
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return false;
    // The first value the limits allow, from the most favourable on.
    for (int nice = kHighestNice; nice < current; ++nice)
        if (SetThreadsNice(nice)) return true;
    return SetThreadsNice(current);
}

SOUI::BOOL SMsgLoopCef::OnIdle(int idleCount) {
    cef_do_message_loop_work();
    return SOUI::SMessageLoop::OnIdle(idleCount);
}

SOUI::BOOL SMsgLoopCef::PreTranslateMessage(SOUI::MSG* msg) {
    // The wake-up has done its job by ending the wait: the idle pass that
    // follows the emptied queue does the work.
    if (msg->hwnd == nullptr && msg->message == kMsgCefWork) return TRUE;
    return SOUI::SMessageLoop::PreTranslateMessage(msg);
}

int CLmClinetApp::InitInstance() {
    // Only the one client may end a leftover page process: a second start
    // leaves the running client's alone.
    auto instanceLock = std::make_unique<lmsystem::SingleInstanceLock>(kInstanceLockName);
    if (!instanceLock->Acquired()) {
        instanceLock.reset();
        ShowAlreadyRunning();
        return 0;
    }
    KillProcessByName(kPageProcessName);

    crashfilter::InstallCrashFilter(crashfilter::TopLevelExceptionFilter);
    crashfilter::LockExceptionFilter();
    cef_enable_highdpi_support();

    // The working folder is the program folder's parent; the log and the
    // browser's cache lie in the program folder.
    const std::string programFolder = lmsystem::ProgramFolder();
    if (!programFolder.empty()) (void)!chdir((programFolder + "/..").c_str());
    const std::string logFolder = programFolder + "/log";
    const std::string cacheFolder = programFolder + "/cache";
    ::mkdir(logFolder.c_str(), 0755);
    ::mkdir(cacheFolder.c_str(), 0755);
    AnsiToWideStr(logFolder, LogFolderPath);
    AnsiToWideStr(cacheFolder, CacheFolderPath);

    // The browser is spawned first, before the update request and the UI
    // layer and resources are set up: its own start-up is the longest, and
    // runs beside theirs.
    SetCefWorkThread(SOUI::GetCurrentThreadId());
    SetCefWorkWakeup(&WakeForCefWork);
    InitCef();

    // The update description is asked for before the rest is set up: its
    // reply waits for the main window if it comes first, and on the server
    // road the server is chosen meanwhile, so the page loads as soon as the
    // window's browser is there.
    const std::string configured = LoginConfig::getHostUrl();
    auto manager = std::make_unique<ConnectManager>(configured.c_str());
    auto pendingUpdate =
        std::make_shared<SOUI::PendingUpdateReply>(manager.get(), LoginConfig::getDirect(), configured);
    manager->getUpdateInfo([pendingUpdate](const UpdateInfoNode& node) { pendingUpdate->Arrive(node); });

    auto app = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Auto, u"SOUIHOST");
    SOUI::CAutoRefPtr<SOUI::SResProviderFiles> resources;
    resources.attach(new SOUI::SResProviderFiles);
    if (!resources->Init(ResourceFolder()))
        SOUI::STraceA("LmClient: no resources in %s", ResourceFolder().c_str());
    app->LoadSystemNamedResource(resources.get());
    app->InitXmlNamedID(kLmClientNamedIds, kLmClientNamedIdCount, true);
    if (!app->AddResProvider(resources.get(), u"uidef:xml_init"))
        SOUI::STraceA("LmClient: %s", SOUI::GetLastUiError().c_str());

    app->RegisterWindowClass<SOUI::SCefWebView>();
    app->RegisterWindowClass<SOUI::SImRichEdit>();
    app->RegisterWindowClass<CLMDrawPanel>();
    app->RegisterWindowClass<CLmButton>();
    app->RegisterWindowClass<SOUI::SLmTableCtrl>();
    app->RegisterWindowClass<SOUI::CLMCaption>();

    auto* realWnd = new SOUI::CSouiRealWndHandler;
    app->SetRealWndHandler(realWnd);
    realWnd->Release();
    auto* loops = new SMsgLoopFactory;
    app->SetMsgLoopFactory(loops);
    loops->Release();

    int result = 0;
    {
        SOUI::CMainDlg mainWindow;
        mainWindow.AdoptConnectManager(std::move(manager), pendingUpdate);
        if (mainWindow.Create(SOUI::GetActiveWindow(), 0, 0, 0, 0) == nullptr) {
            SOUI::STraceA("LmClient: no main window: %s", SOUI::GetLastUiError().c_str());
        } else {
            mainWindow.SendMessage(SOUI::WM_INITDIALOG);
            mainWindow.CenterWindow();
            mainWindow.ShowWindow(SOUI::SW_SHOWNORMAL);
            RaiseProcessPriority();
            result = app->Run(mainWindow.m_hWnd);
        }
    }

    SOUI::STraceW(u"shutting down cef...");
    SetCefWorkWakeup(nullptr);
    cef_shutdown();
    SetCefWorkThread(0);
    KillProcessByName(kPageProcessName);
    app.reset();
    resources.reset();
    instanceLock.reset();
    return result;
}
