/*
 * Runs the main window from start-up to teardown and turns the web page's messages into native
 * actions. Initialisation finds the web view, takes or creates the connection manager, starts the
 * RTC wrapper, then builds the device and progress dialogs. From then on, page messages arrive in
 * OnWebViewNotify, which handles a few names itself and passes the rest to EnterLesson. Replies
 * from other threads come back as window messages whose wParam may carry a heap record, so
 * ownership travels with the message. The classroom window is created at the first lesson and
 * reused, and two file-level atomic handles tell the RTC callback where events may go.
 */
#include "main_dlg.h"

#include "cef_web_view.h"
#include "enum_device_dlg.h"
#include "lm_orvex_sdk.h"
#include "login_config.h"
#include "progress_bar_dlg.h"
#include "text_helpers.h"
#include "websocket_log.h"
#include "white_board_dlg.h"

namespace SOUI {

namespace {

const char kModule[] = "CMainDlg";

// Windows other threads post to: the RTC callback reads them.
std::atomic<HWND> gMainWnd{nullptr};
std::atomic<HWND> gClassroomWnd{nullptr};

std::string PageText(const SStringW& text) { return AnsiToUtf8(WideToAnsi(text).c_str()); }

}  // namespace

CMainDlg::CMainDlg() : SHostWnd(u"LAYOUT:XML_MAINWND") {}

CMainDlg::~CMainDlg() {
    // compare_exchange_strong needs a modifiable expected value and overwrites it on failure,
    // hence the local copy. The global is cleared only while it still holds this window's handle,
    // so the handle of another main window stored since is left alone.
    HWND mine = m_hWnd;
    gMainWnd.compare_exchange_strong(mine, nullptr);
    if (m_pClassroom) {
        HWND classroom = m_pClassroom->m_hWnd;
        gClassroomWnd.compare_exchange_strong(classroom, nullptr);
    }
    JoinResolveThread();
    JoinPingThread();
    // The early pings work through a raw pointer to the manager, so they have to end before the
    // manager is reset below.
    if (m_pendingUpdate) m_pendingUpdate->Join();
    // The manager's workers and socket threads end before the windows they
    // call back into.
    if (m_pConnectManager) m_pConnectManager->setWebSockectListener(nullptr);
    m_pConnectManager.reset();
    if (m_pClassroom && m_pClassroom->IsWindow()) m_pClassroom->DestroyWindow();
    m_pClassroom.reset();
    if (m_pProgressDlg && m_pProgressDlg->IsWindow()) m_pProgressDlg->DestroyWindow();
    m_pProgressDlg.reset();
    if (m_pDeviceDlg && m_pDeviceDlg->IsWindow()) m_pDeviceDlg->DestroyWindow();
    m_pDeviceDlg.reset();
}

void CMainDlg::JoinResolveThread() {
    if (m_resolveThread.joinable()) m_resolveThread.join();
}

void CMainDlg::JoinPingThread() {
    if (m_pingThread.joinable()) m_pingThread.join();
}

// Routes by code range: 2100 goes to the classroom, 2325 to the device dialog, while 2324 falls
// between the ranges and is freed here. Nothing is routed unless a main window is registered, even
// if the target window exists. The wParam is 0, which lets the device dialog tell a wrapper record
// with code 2325 from a microphone level, posted under the same number with wParam 1. A successful
// post hands the record to the receiving window.
void CMainDlg::OnRtcEvent(int code, void* data) {
    HWND target = nullptr;
    if (gMainWnd.load()) {
        if (code >= 2025 && code <= 2323)
            target = gClassroomWnd.load();
        else if (code >= 2325 && code <= 2423)
            target = CEnumDeviceDlg::ProcessWindow();
    }
    // A dropped event still owns its record.
    if (!target || !::SOUI::PostMessage(target, static_cast<UINT>(code), 0, reinterpret_cast<LPARAM>(data)))
        OrvexFreeRecord(code, data);
}

// The message is handled later on the UI thread, so it carries its own copy of the node. Once
// posted, the copy belongs to OnUpdateInfo; a failed post leaves it here to delete.
void CMainDlg::OnUpdateInfoReply(const UpdateInfoNode& node, HWND window) {
    auto* copy = new UpdateInfoNode(node);
    if (!::SOUI::PostMessage(window, kMsgUpdateInfo, reinterpret_cast<WPARAM>(copy), 0)) delete copy;
}

void CMainDlg::AdoptConnectManager(std::unique_ptr<ConnectManager> manager, std::shared_ptr<PendingUpdateReply> reply) {
    m_pConnectManager = std::move(manager);
    m_pendingUpdate = std::move(reply);
}

// Only the reply's code is used, for the log; the posted message carries no data.
void CMainDlg::OnLessonListReply(const LessonListNode& node, HWND window) {
    LogInfo(kModule, "lesson list code %d", node.getCode());
    ::SOUI::PostMessage(window, kMsgLessonListReply, 0, 0);
}

BOOL CMainDlg::OnInitDialog(HWND, LPARAM) {
    m_pWebView = FindChildByName2<SCefWebView>(u"CefBrowser");
    m_pStick = FindChildByName(u"btn_stick");

    const std::string hostUrl = LoginConfig::getHostUrl();
    m_nDirect = LoginConfig::getDirect();
    SetLogLevle(LoginConfig::getLevel());

    // Subscribed before an early update reply is handled below, because that reply can start
    // loading the page during this same call.
    if (m_pWebView)
        m_pWebView->subscribeEvent(EVT_WEBVIEW_NOTIFY, Subscriber(&CMainDlg::OnWebViewNotify, this));

    if (!m_pConnectManager) {
        m_pConnectManager = std::make_unique<ConnectManager>(hostUrl.c_str());
        // The callback captures the window handle, not the object: a reply that outlives the
        // window then just fails to post and its copy is deleted.
        const HWND self = m_hWnd;
        m_pConnectManager->getUpdateInfo([self](const UpdateInfoNode& node) { OnUpdateInfoReply(node, self); });
    } else if (m_pendingUpdate) {
        // A reply whose server is chosen already loads the page now: the
        // browser is there, and the rest of the start-up overlaps the load.
        if (std::unique_ptr<UpdateInfoNode> chosen = m_pendingUpdate->Deliver(m_hWnd)) OnUpdateInfo(chosen.release());
    }

    // Events raised between this call and the store below find no registered main window, so
    // OnRtcEvent frees their records.
    Orvex_Init(&CMainDlg::OnRtcEvent);
    gMainWnd.store(m_hWnd);

    if (!m_pDeviceDlg) {
        m_pDeviceDlg = std::make_unique<CEnumDeviceDlg>();
        if (m_pDeviceDlg->Create(GetActiveWindow(), 0, 0, 0, 0)) {
            m_pDeviceDlg->SendMessage(WM_INITDIALOG);
            m_pDeviceDlg->CenterWindow();
            m_pDeviceDlg->ShowWindow(SW_HIDE);
        }
    }

    // The page is not there yet; "login" says it again.
    RunScript(u"window.isCplusNativeClient=true");

    if (!m_pProgressDlg || !m_pProgressDlg->IsWindow()) {
        m_pProgressDlg = std::make_unique<CProgressBarDlg>();
        m_pProgressDlg->Create(nullptr, 0, 0, 0, 0);
    }
    m_pProgressDlg->SendMessage(WM_INITDIALOG);
    m_pProgressDlg->CenterWindow();

    const HWND self = m_hWnd;
    // The callback shares ownership of the posted-report list, so a worker still holding a copy of
    // the callback has a valid list even after the window object is gone.
    m_uploadCallback = [self, posted = m_postedUploads](int type, ConnectManager::_UploadFileStatus status,
                                                        unsigned int progress, const char* message, const char* path) {
        OnUploadFileStatus(type, status, progress, message, path, self, *posted);
    };
    // From here on OnSize may swap the caption buttons.
    m_nInitialised = 1;
    return FALSE;
}

void CMainDlg::RunScript(const char16_t* script) {
    if (m_pWebView) m_pWebView->ExecuteJavaScript(script);
}

LRESULT CMainDlg::OnMove(UINT, WPARAM, LPARAM) {
    if (m_pWebView) m_pWebView->JiggleBrowserWindow();
    return 0;
}

// Exactly one of the two buttons shows after a maximise or restore; minimising changes neither.
// The "fullscreen" page message relies on this, reading the restore button's visibility as the
// maximised state.
LRESULT CMainDlg::OnSize(UINT, WPARAM wp, LPARAM) {
    if (m_nInitialised) {
        SWindow* max = FindChildByName(u"btn_max");
        SWindow* restore = FindChildByName(u"btn_restore");
        if (wp == SIZE_MAXIMIZED) {
            if (restore) restore->SetVisible(true, false);
            if (max) max->SetVisible(false, false);
        } else if (wp == SIZE_RESTORED) {
            if (restore) restore->SetVisible(false, false);
            if (max) max->SetVisible(true, false);
        }
    }
    // Marks the message as not handled, so the map goes on to SHostWnd, which needs the new size
    // too.
    SetMsgHandled(FALSE);
    return 0;
}

LRESULT CMainDlg::OnLoadLessonList(UINT, WPARAM, LPARAM) {
    if (m_pConnectManager) {
        const HWND self = m_hWnd;
        m_pConnectManager->loadLessonList([self](const LessonListNode& node) { OnLessonListReply(node, self); });
    }
    return 1;
}

LRESULT CMainDlg::OnShowMainWnd(UINT, WPARAM, LPARAM) {
    AnimateHostWindow(200, AW_ACTIVATE | AW_CENTER);
    return 1;
}

LRESULT CMainDlg::OnLessonClosed(UINT, WPARAM wp, LPARAM) {
    if (wp == 1) {
        if (m_pWebView) m_pWebView->Reload();
    } else {
        RunScript(u"window.LM.Lesson.Room.CplusLeaveRoom()");
    }
    return 1;
}

void CMainDlg::SetTopmost(bool topmost) {
    SetWindowPos(topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

// Here the request comes by message and not by a click, so the button's check is set along with
// the window's order. A wParam other than 0 or 1 changes nothing.
LRESULT CMainDlg::OnStick(UINT, WPARAM wp, LPARAM) {
    if (wp == 0) {
        if (m_pStick) m_pStick->SetCheck(true);
        SetTopmost(true);
    } else if (wp == 1) {
        if (m_pStick) m_pStick->SetCheck(false);
        SetTopmost(false);
    }
    return 1;
}

// The button's check state decides; without a button the window becomes non-topmost.
void CMainDlg::OnBtnStick() { SetTopmost(m_pStick && m_pStick->IsChecked()); }

void CMainDlg::OnBtnRefresh() {
    if (m_pWebView) m_pWebView->Reload();
}

LRESULT CMainDlg::OnUploadStatus(UINT, WPARAM wp, LPARAM) {
    if (!wp) return 0;
    // Take gives back the owned record for this wParam, and release passes that ownership on to
    // OnUploadStatusMsg, which frees the record or forwards it to the progress dialog.
    return OnUploadStatusMsg(m_postedUploads->Take(wp).release());
}

LRESULT CMainDlg::OnUpdateInfoMsg(UINT, WPARAM wp, LPARAM) {
    OnUpdateInfo(reinterpret_cast<UpdateInfoNode*>(wp));
    return 0;
}

// Arguments the page left out read as empty strings. A name that matches no branch is taken as a
// request to enter a lesson, so a new page message needs its own branch before the last else.
bool CMainDlg::OnWebViewNotify(EventArgs* e) {
    auto* evt = static_cast<EventWebViewNotify*>(e);
    const std::string name = PageText(evt->MessageName);
    auto arg = [evt](size_t i) { return i < evt->Arguments.GetCount() ? PageText(evt->Arguments[i]) : std::string(); };
    const size_t count = evt->Arguments.GetCount();

    if (name == "deviceTest") {
        // The device test is refused while the classroom is visible, and a test already on screen
        // is not reloaded.
        const bool inLesson = m_pClassroom && m_pClassroom->IsWindowVisible();
        if (inLesson || !m_pDeviceDlg || m_pDeviceDlg->IsWindowVisible()) return true;
        m_pDeviceDlg->LoadDevices();
        m_pDeviceDlg->ShowWindow(SW_SHOW);
    } else if (name == "logout") {
        if (m_pClassroom && m_pClassroom->IsWindow() && m_pClassroom->IsWindowVisible())
            m_pClassroom->PostMessage(kMsgLogout, 0, 0);
    } else if (name == "fullscreen") {
        SWindow* max = FindChildByName(u"btn_max");
        SWindow* restore = FindChildByName(u"btn_restore");
        if (!max || !restore) return false;
        SendMessage(WM_SYSCOMMAND, restore->IsVisible() ? SC_RESTORE : SC_MAXIMIZE);
    } else if (name == "uploadFile") {
        // With four arguments the load info is set before the upload starts; with two or three the
        // upload runs without setting it. The file name is the second argument in both cases.
        if (count >= 4 && m_pConnectManager) m_pConnectManager->setLoadInfo(arg(2).c_str(), arg(3).c_str());
        if (count >= 2) UploadRecordFile(arg(1));
    } else if (name == "login") {
        RunScript(u"window.isCplusNativeClient=true");
        RunScript(u"LM.Lesson.Selection.chenckUnEndedLesson()");
        SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE);
    } else {
        EnterLesson(name, arg(0), arg(1));
    }
    return true;
}

// The three record names select record mode; other names mean a live lesson, with the lesson text
// first and the user text second. The connect texts are set on each entry, and on the first one
// also before the classroom's initialisation, so that the window already has a lesson when
// WM_INITDIALOG reaches it.
void CMainDlg::EnterLesson(const std::string& name, const std::string& lessonInfo, const std::string& userInfo) {
    if (!m_pConnectManager) return;
    const bool record = name == "recordPreView" || name == "recordAgain" || name == "recordBegin";
    // In record mode the record-lesson text is the second argument.
    const std::string& recordInfo = userInfo;

    if (!m_pClassroom) {
        m_pClassroom = std::make_unique<CWhiteBoardDlg>();
        if (!m_pClassroom->Create(nullptr, 0, 0, 0, 0)) {
            LogError(kModule, "the classroom window could not be created");
            m_pClassroom.reset();
            return;
        }
        m_pClassroom->m_pConnectManager = m_pConnectManager.get();
        m_pClassroom->m_hMainWnd = m_hWnd;
        if (record) {
            m_pConnectManager->setRecordConnectInfo(recordInfo.c_str());
            m_pClassroom->m_recordLesson = m_pConnectManager->getCurrentRecordLesson();
        } else {
            m_pConnectManager->setConnectInfo(userInfo.c_str(), lessonInfo.c_str());
            m_pClassroom->m_lesson = m_pConnectManager->getCurrentLesson();
        }
        m_pClassroom->SendMessage(WM_INITDIALOG);
        m_pClassroom->CenterWindow();
        m_pClassroom->ShowWindow(SW_HIDE);
        m_pClassroom->m_pMainWebView = m_pWebView;
        // Stored last, so RTC events reach the classroom only after its initialisation; earlier
        // ones are freed by OnRtcEvent.
        gClassroomWnd.store(m_pClassroom->m_hWnd);
    }

    // A visible classroom means a lesson is under way, and a second request must not replace its
    // data.
    if (!m_pClassroom->IsWindow() || m_pClassroom->IsWindowVisible()) return;

    // Texts the manager refuses leave the previous lesson's data in place:
    // entering would connect to the wrong channel.
    if (record) {
        m_pConnectManager->SetIsRecordLesson(true);
        const int set = m_pConnectManager->setRecordConnectInfo(recordInfo.c_str());
        if (set != 0) {
            LogError(kModule, "record lesson refused (%d): nothing entered", set);
            return;
        }
        m_pConnectManager->setWebSockectListener(m_pClassroom.get());
        m_pClassroom->m_recordLesson = m_pConnectManager->getCurrentRecordLesson();
        m_pClassroom->InitRecordLesson();
        m_pClassroom->m_bRecordMode = true;
    } else {
        m_pConnectManager->SetIsRecordLesson(false);
        const int set = m_pConnectManager->setConnectInfo(userInfo.c_str(), lessonInfo.c_str());
        if (set != 0) {
            LogError(kModule, "lesson refused (%d): nothing entered", set);
            return;
        }
        m_pConnectManager->setWebSockectListener(m_pClassroom.get());
        m_pClassroom->m_bRecordMode = false;
        m_pClassroom->m_lesson = m_pConnectManager->getCurrentLesson();
        m_pClassroom->InitLesson();
        // Connecting comes after the listener, the lesson and InitLesson, so that socket callbacks
        // find the classroom prepared. The record branch starts no connection here.
        m_pConnectManager->startConnect(false);
    }
    if (name == "recordPreView" && m_pClassroom->IsWindow()) m_pClassroom->PreviewRecord();
    if (name == "recordAgain" && m_pClassroom->IsWindow()) m_pClassroom->ReRecord(1);

    m_pClassroom->AnimateHostWindow(500, AW_ACTIVATE | AW_CENTER);
    // A device test still open is finished once the classroom is shown, matching the refusal of
    // "deviceTest" during a lesson.
    if (m_pDeviceDlg && m_pDeviceDlg->IsWindowVisible()) m_pDeviceDlg->FinishSetting();
}

}  // namespace SOUI
