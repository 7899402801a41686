/*
 * Runs the classroom window from its creation to the end of a lesson: finds the controls, turns
 * clicks, hovers, timers and messages into actions, and winds the lesson down. OnInitDialog has to
 * come first, since it registers the instance, opens the mailboxes and finds the controls the
 * other methods use. Clicks travel through _HandleEvent to OnCommand, hovers through subscriptions
 * to OnToolHover, and results from other threads as posted messages that carry heap records.
 * m_LoadType and m_nLessonKind decide what a role may do. The close button, a logout and a failed
 * start all end in OnClose, which hides the window instead of destroying it and so must reset the
 * lesson's state.
 */
#include "white_board_dlg.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cef_web_view.h"
#include "chat_view.h"
#include "course_evaluation.h"
#include "file.h"
#include "lesson_event.h"
#include "lm_controls.h"
#include "lm_orvex_sdk.h"
#include "media_players.h"
#include "notice_windows.h"
#include "on_help.h"
#include "progress_bar_dlg.h"
#include "soui/window_extras.h"
#include "tandema.h"
#include "text_helpers.h"
#include "tool_palette.h"
#include "upload_status_msg.h"
#include "websocket_log.h"
#include "whiteboard_data_manager.h"

namespace SOUI {

namespace {

constexpr const char* kLog = "WhiteBoardDlg";
// Atomic because the peer library's threads read it while the UI thread sets it in OnInitDialog
// and clears it in the destructor.
std::atomic<CWhiteBoardDlg*> gClassroom{nullptr};

// The tool buttons in the order they are given the classroom's handle.
constexpr const char16_t* kToolButtons[10] = {u"BtnCuxi",  u"BtnColor",       u"BtnCircle",   u"BtnSquare",
                                              u"BtnText",  u"BtnEraser",      u"BtnLine",     u"BtnRegionErase",
                                              u"BtnEyeColor", u"BtnUpload"};
// The buttons whose hover places the palette.
constexpr const char16_t* kHoverButtons[] = {u"BtnCuxi",   u"BtnColor",       u"BtnPen",      u"BtnLine",
                                             u"BtnCircle", u"BtnSquare",      u"BtnText",     u"BtnEraser",
                                             u"BtnRegionErase", u"BtnEyeColor", u"BtnUpload"};

// The peer-connection library's events, on its threads.
void OnPeerEvent(int event, void* record) {
    // The pointer is loaded once, so the test and the call see the same value. Before OnInitDialog
    // and after the destructor has cleared it, the event goes nowhere.
    if (CWhiteBoardDlg* classroom = gClassroom.load()) classroom->OnPeerLibraryEvent(event, record);
}

// The recorder modules' functions used here.
using StopRecordFn = void (*)();
using OpenSoundVolumeFn = bool (*)(int);

// A page of the program folder as a "file://" address with '/' separators.
SStringW ProgramPage(const char* page) {
    std::string path = std::string(File::getCurPath()) + page;
    for (char& c : path)
        if (c == '\\') c = '/';
    std::u16string wide;
    AnsiToWideStr(path, wide);
    return SStringW(u"file://") + SStringW(wide);
}

// Takes off trailing spaces only, so that a tab title padded with blanks still compares equal to
// the fixed names in ResetDocumentTabs.
std::string RightTrimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

CWhiteBoardDlg::CWhiteBoardDlg()
    : SHostWnd(u"LAYOUT:XML_WHITEBOARD"), m_ptrPowerPointMgr(std::make_shared<CPowerPointMgr>()) {
    // The slots get the ids 1, 2 and 3; 0 stays the value of a slot without an id.
    for (int i = 0; i < 3; ++i) m_wertcpeer[i]._psid = i + 1;
}

CWhiteBoardDlg::~CWhiteBoardDlg() {
    CWhiteBoardDlg* self = this;
    // Clears the global only if it still points at this object, so a classroom registered later is
    // left in place.
    gClassroom.compare_exchange_strong(self, nullptr);
    // These records were posted with kMsgRemoteVideo but never handled, so nobody else will free
    // them.
    for (void* record : sdkMuteRecords_) OrvexFreeRecord(ORVEX_EVENT_USER_MUTE_VIDEO, record);
    // The dialogs go with their windows while the UI layer is still there.
    for (SHostWnd* dlg : std::initializer_list<SHostWnd*>{m_pTipsDlg.get(), m_pLessonNameTips.get(),
                                                         m_pProgressDlg.get(), m_pCommonDlg.get(),
                                                         m_pAudioDlg.get(), m_pVideoDlg.get()})
        if (dlg && dlg->IsWindow()) dlg->DestroyWindow();
    // A recording still running would outlive its module's code.
    if (auto stop = reinterpret_cast<void (*)(bool)>(RecorderFunction(m_hVidrex, "StopMediaRecord"))) stop(true);
    if (auto stop = reinterpret_cast<StopRecordFn>(RecorderFunction(m_hSonrex, "StopRecord"))) stop();
    // The modules are closed only after their stop functions have run, because those calls go
    // through pointers obtained from these handles.
    if (m_hSonrex) dlclose(m_hSonrex);
    if (m_hVidrex) dlclose(m_hVidrex);
}

CWhiteBoardDlg* CWhiteBoardDlg::Instance() { return gClassroom.load(); }

LRESULT CWhiteBoardDlg::OnDestroyMsg(UINT, WPARAM, LPARAM) {
    // What is still waiting goes with the window; later posts are refused.
    CloseAnswers().Close(m_hWnd);
    KickedLogins().Close(m_hWnd);
    // Marked as not handled so that the chained SHostWnd map still does its own work for
    // WM_DESTROY.
    SetMsgHandled(FALSE);
    return 0;
}

BOOL CWhiteBoardDlg::OnInitDialog(HWND, LPARAM) {
    ++initDialogs_;
    // Has to precede InitModule: OnPeerEvent finds the classroom through this pointer, and an
    // event arriving earlier would be dropped.
    gClassroom.store(this);
    CloseAnswers().Open(m_hWnd);
    KickedLogins().Open(m_hWnd);
    InitControls();
    EnterLog scope(WEBSOCKET_LEVEL_INFO, kLog, "SOUI::CWhiteBoardDlg::OnInitDialog");
    InitModule(&OnPeerEvent, 0, 0);

    const HWND self = m_hWnd;
    // Captures the window handle instead of this, so a late upload report never touches the
    // object. Each report becomes a heap record that belongs to the kMsgUploadStatus handler once
    // posted; if the post fails, it is deleted here. Null message and path become empty strings.
    m_fnUploadStatus = [self](int fileType, ConnectManager::_UploadFileStatus status, unsigned int progress,
                              const char* message, const char* path) {
        auto* record = new UploadStatusMsg;
        record->status = status;
        record->progress = static_cast<int>(progress);
        AnsiToWideStr(Utf8ToAnsi(message ? message : ""), record->message);
        record->fileType = fileType;
        record->path = path ? path : "";
        if (!::SOUI::PostMessage(self, kMsgUploadStatus, reinterpret_cast<WPARAM>(record), 0)) delete record;
    };
    m_fnOnlineHelp = OnlineHelpCallback(self);
    BindLessonCallbacks();
    // From here on OnSize may act; earlier size messages arrive before the controls have been
    // looked up.
    m_bInitialised = true;

    // Both audio/video paths draw into the same two panels: key 1 is the small one, key 2 the big
    // one, and the peer table below copies the handles. InitControls must already have found the
    // panels, otherwise the handles are null.
    m_sdkVideoWnds[1] = SdkVideoWnd{0, m_smallVedioPanle ? m_smallVedioPanle->GetRealHwnd() : nullptr, false};
    m_sdkVideoWnds[2] = SdkVideoWnd{0, m_bigVedioPanle ? m_bigVedioPanle->GetRealHwnd() : nullptr, false};
    m_peerVideoWnds[1] = PeerVideoWnd{};
    m_peerVideoWnds[1].hwnd = m_sdkVideoWnds[1].hwnd;
    m_peerVideoWnds[2] = PeerVideoWnd{};
    m_peerVideoWnds[2].hwnd = m_sdkVideoWnds[2].hwnd;

    LoadRecorders();
    return 0;
}

void CWhiteBoardDlg::LoadRecorders() {
    // The voice recorder's system test is always passed here; both modules
    // come from the program folder and may be missing.
    // The recorders' own state (and a thread that may still be ending) needs
    // their code mapped for the life of the process: a handle's close keeps it.
    const std::string folder = File::getCurPath();
    // RTLD_NOW makes a module with unresolved symbols fail here, as a null handle, and not later
    // in the middle of a recording. RTLD_LOCAL keeps its symbols out of the global scope, so they
    // are reached through RecorderFunction.
    m_hSonrex = dlopen((folder + "libSonrex.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    m_hVidrex = dlopen((folder + "libVidrex.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    LogInfo(kLog, "recorders: voice %s, media %s\n", m_hSonrex ? "loaded" : "missing",
            m_hVidrex ? "loaded" : "missing");
}

// The null test matters beyond a missing module: glibc takes a null handle as RTLD_DEFAULT and
// would search the whole process for the name. Callers cast the result to a function type, which
// must match the module's export exactly.
void* CWhiteBoardDlg::RecorderFunction(void* module, const char* name) const {
    return module ? dlsym(module, name) : nullptr;
}

// A dialog kept for the process: made again when its window is gone.
template <class T>
static T* Recreate(std::unique_ptr<T>& dlg, DWORD style, bool centre) {
    // A dialog whose window is alive is returned untouched, so calling this again is harmless. One
    // whose window has been destroyed is thrown away and built anew.
    if (dlg && dlg->IsWindow()) return dlg.get();
    if (dlg) dlg.reset();
    dlg = std::make_unique<T>();
    if (!dlg->Create(nullptr, style, 0, 0, 0, 0, 0)) {
        // Dropping the object keeps the rule that a non-null pointer from here had its window
        // created; the next call tries again.
        dlg.reset();
        return nullptr;
    }
    // Sent, not posted, so the dialog's initialisation has finished before it is centred and
    // before the caller uses its members.
    dlg->SendMessage(WM_INITDIALOG);
    if (centre) dlg->CenterWindow();
    return dlg.get();
}

void CWhiteBoardDlg::InitControls() {
    if (CTipsDlg* tips = Recreate(m_pTipsDlg, WS_POPUP, false)) tips->m_hHostWnd = m_hWnd;
    if (CLessonNameTips* name = Recreate(m_pLessonNameTips, WS_POPUP, false)) name->m_hNotify = m_hWnd;
    Recreate(m_pProgressDlg, 0, true);
    Recreate(m_pCommonDlg, 0, true);
    // Unlike the dialogs above, these two are made once as children of the classroom and the
    // object stays even if Create fails. That is why later code tests IsWindow as well as the
    // pointer.
    if (!m_pAudioDlg) {
        m_pAudioDlg = std::make_unique<CAudioDlg>();
        if (m_pAudioDlg->Create(m_hWnd, 0, 0, 0, 0)) {
            m_pAudioDlg->SendMessage(WM_INITDIALOG);
            // Copies the pointer as it stands now, so the main window has to set m_pConnectManager
            // before this window is initialised.
            m_pAudioDlg->m_pConnect = m_pConnectManager;
        }
    }
    if (!m_pVideoDlg) {
        m_pVideoDlg = std::make_unique<CVideo>();
        if (m_pVideoDlg->Create(m_hWnd, 0, 0, 0, 0)) {
            m_pVideoDlg->SendMessage(WM_INITDIALOG);
            m_pVideoDlg->m_pConnect = m_pConnectManager;
        }
    }
    if (SWindow* debug = FindChildByName(u"BtnDebugJavaScript")) {
        debug->subscribeEvent(EVT_CMD, [this](EventArgs*) {
            if (SWindow* panel = FindChildByName(u"WindowDeubg")) panel->SetVisible(!panel->IsVisible(), true);
            return true;
        });
    }

    // A name absent from the layout leaves its pointer null, so these members are tested before
    // use. The strings must match the layout letter for letter, odd spellings included.
    m_pLearnText = FindChildByName(u"LearnText");
    m_pTeachMode = FindChildByName(u"TeachMode");
    m_pTeachTime = FindChildByName(u"TeachTime");
    m_pWarning = FindChildByName(u"warning");
    m_pStaticAlarm = FindChildByName(u"static_alarm");
    m_pPersonName = FindChildByName(u"PersonName");
    m_pPanelText = FindChildByName(u"panelText");
    m_pTotalNums = FindChildByName(u"totalMums");
    m_pToolWindow = FindChildByName(u"tool_window");
    m_pTableWindow = FindChildByName(u"table_window");
    m_pAddLesson = FindChildByName(u"add_lesson");
    m_pLoadWindow = FindChildByName(u"load_window");
    m_pLessonStudent = FindChildByName(u"lesson_student");
    m_pWaitRecord = FindChildByName(u"waitRecord");
    m_pUserInfoWindow = FindChildByName(u"userInfoWindow");
    m_pWhiteBoardWindow = FindChildByName(u"whiteBoardWindow");
    m_pTeacherPpt = FindChildByName(u"teacher_ppt");
    m_pStudentPpt = FindChildByName(u"student_ppt");
    m_pPreTeacherPpt = FindChildByName(u"preTeacher_ppt");
    m_pSwitchEdit = FindChildByName(u"switchEidit");
    m_pTabMain = FindChildByName2<SLmTableCtrl>(u"tab_main");
    m_pCaption = FindChildByName2<CLMCaption>(u"caption_whiteboard");
    m_pBtnStartLesson = FindChildByName(u"BtnStartLesson");
    m_pBtnOverLearn = FindChildByName(u"BtnOverLearn");
    m_pBtnLessonIntroduce = FindChildByName(u"BtnLessonIntruduce");
    m_pBtnPreviewRecord = FindChildByName(u"BtnPreviewRecord");
    m_pBtnReRecord = FindChildByName(u"BtnReRecord");
    m_pBtnUploadClass = FindChildByName(u"BtnUploadClass");
    m_pBtnStick = FindChildByName2<SCheckBox>(u"btn_stick1");
    m_pBtnVideo = FindChildByName2<SCheckBox>(u"BtnVedio");
    m_pBtnAudio = FindChildByName2<SCheckBox>(u"BtnAudio");

    m_pDrawPanel = FindChildByName2<CLMDrawPanel>(u"drawpanel");
    if (m_pDrawPanel) SetSlideMgr(m_ptrPowerPointMgr);
    Board().pConnectManager = m_pConnectManager;
    if (m_pTipsDlg) m_pTipsDlg->m_pDrawPanel = m_pDrawPanel;

    m_bigVedioPanle = FindChildByName2<SRealWnd>(u"vedio_window1");
    m_smallVedioPanle = FindChildByName2<SRealWnd>(u"vedio_window2");
    LogInfo(kLog, "CWhiteBoardDlg m_bigVedioPanle--hwnd:%d",
            static_cast<int>(reinterpret_cast<intptr_t>(m_bigVedioPanle ? m_bigVedioPanle->GetRealHwnd() : nullptr)));
    LogInfo(kLog, "CWhiteBoardDlg m_smallVedioPanle--hwnd:%d",
            static_cast<int>(
                reinterpret_cast<intptr_t>(m_smallVedioPanle ? m_smallVedioPanle->GetRealHwnd() : nullptr)));

    // The 10 is the length of both kToolButtons and m_pToolButtons; the two arrays and this bound
    // have to change together.
    for (int i = 0; i < 10; ++i) {
        m_pToolButtons[i] = FindChildByName2<CLmButton>(kToolButtons[i]);
        if (m_pToolButtons[i]) m_pToolButtons[i]->m_hHostWnd = m_hWnd;
    }
    m_pBtnPen = FindChildByName(u"BtnPen");
    m_pBtnLeftSwitch = FindChildByName(u"BtnLeftSwitch");
    m_pBtnRightSwitch = FindChildByName(u"BtnRightSwitch");
    m_pBtnLeft = FindChildByName(u"BtnLeft");
    m_pBtnRight = FindChildByName(u"BtnRight");
    m_pBtnClosePPT = FindChildByName(u"btnClosePPT");

    for (const char16_t* name : kHoverButtons)
        if (SWindow* button = FindChildByName(name))
            button->subscribeEvent(EVT_MOUSE_HOVER, [this](EventArgs* e) { return OnToolHover(e); });

    m_pChatView = FindChildByName2<SCefWebView>(u"recvMessgae");
    m_pPreviewView = FindChildByName2<SCefWebView>(u"veidoPriview");
    if (m_pChatView) {
        // The callback is set before LoadURL so that the end of a quick load cannot be missed.
        // Chat scripts wait in m_chatPending until that moment.
        m_pChatView->GetHandler()->SetLoadEndCallback([this](const std::string& url) { OnChatPageLoaded(url); });
        m_pChatView->LoadURL(ProgramPage("html\\LmChat.html"));
    }
    if (m_pPreviewView) m_pPreviewView->LoadURL(ProgramPage("html\\PreviewVedio.html"));

    m_pChatInput = FindChildByName(u"re-input");
    std::string avatar = std::string(File::getCurPath()) + "html\\default.jpg";
    for (char& c : avatar)
        if (c == '\\') c = '/';
    std::u16string wide;
    AnsiToWideStr(avatar, wide);
    m_strDefaultAvatar = u"file:///" + (wide.size() && wide[0] == u'/' ? wide.substr(1) : wide);
    // The container formats register themselves in the media library in use.
}

void CWhiteBoardDlg::ShowSubject(const char* subject) {
    // The subject is read as UTF-8, and a null one blanks the title.
    if (SWindow* title = FindChildByName(u"txt_subject")) title->SetWindowText(SStringW::FromUtf8(subject ? subject : ""));
}



// ---- Operations ----

void CWhiteBoardDlg::ShowTipBox(const std::u16string& text) {
    COverLessonDlg dlg;
    dlg.m_type = 15;
    dlg.m_tipText = text;
    dlg.DoModal(m_hWnd);
}

void CWhiteBoardDlg::ResetDocumentTabs(bool clearReceived) {
    if (m_pTabMain) {
        // Selecting the first tab beforehand means that the selected tab is never one of those
        // removed below.
        m_pTabMain->SetCurSel(0);
        const int count = m_pTabMain->GetItemCount();
        if (count >= 3) {
            // Goes from the last tab down, because removing a tab shifts those after it: with five
            // tabs it looks at 4, 3 and 2. Tabs 0 and 1 are kept whatever their titles, and later
            // ones only if they carry one of the two fixed names.
            for (int i = count - 1; i >= 2; --i) {
                STabPage* page = m_pTabMain->GetItem(i);
                const std::string title = page ? RightTrimmed(WideToAnsi(page->GetTitle())) : std::string();
                if (title != "幻灯片" && title != "草稿板") m_pTabMain->RemoveItem(i);
            }
        }
        if (STabPage* first = m_pTabMain->GetItem(0)) first->SetTitle(u"幻灯片");
    }
    // The manager may be made on the message thread by the first whiteboard event.
    if (auto manager = std::atomic_load(&m_ptrDataManager); manager && clearReceived) manager->Clear();
    if (m_pDrawPanel) {
        ShowDrawWindow(SW_HIDE);
        ResetDrawBoard();
    }
}

// Undoes SetClockOvertime: the still picture returns, the animated one goes and its timer stops.
// OnClose calls it too, so an overtime alarm does not run on into the next lesson.
void CWhiteBoardDlg::SetClockNormal() {
    if (SWindow* alarm = FindChildByName(u"static_alarm")) alarm->SetVisible(true, true);
    if (SWindow* timeout = FindChildByName(u"timeout")) timeout->SetVisible(false, true);
    if (m_pTeachTime) m_pTeachTime->SetAttribute(u"colorText", u"#666666");
    m_bClockOvertime = false;
    KillTimer(kAlarmTimer);
}

void CWhiteBoardDlg::SetClockOvertime() {
    if (SWindow* alarm = FindChildByName(u"static_alarm")) alarm->SetVisible(false, true);
    if (SWindow* timeout = FindChildByName(u"timeout")) timeout->SetVisible(true, true);
    if (m_pTeachTime) m_pTeachTime->SetAttribute(u"colorText", u"#ff0000");
    m_bClockOvertime = true;
    // Shows the first frame at once, since the timer fires only after its first 250 ms. Four
    // frames make one turn a second.
    ShowAlarmFrame(0);
    SetTimer(kAlarmTimer, kAlarmFrameMs);
}

void CWhiteBoardDlg::ShowAlarmFrame(int frame) {
    // Wraps the number, so the timer can simply pass the last frame plus one: after 3 comes 4 % 4
    // = 0, which is "skin_alarm1". The suffix is a single digit, so this naming works for at most
    // nine frames.
    m_nAlarmFrame = frame % kAlarmFrames;
    if (SWindow* timeout = FindChildByName(u"timeout"))
        timeout->SetAttribute(u"skin", u"skin_alarm" + std::u16string(1, static_cast<char16_t>(u'1' + m_nAlarmFrame)));
}

// These are the four buttons whose skins OnPaletteSkin changes; a button added there needs its
// starting skin here.
void CWhiteBoardDlg::ResetToolSkins() {
    static const std::pair<const char16_t*, const char16_t*> kSkins[] = {{u"BtnCuxi", u"skin_cuxi1"},
                                                                          {u"BtnCircle", u"skin_circle_1"},
                                                                          {u"BtnSquare", u"skin_square_1"},
                                                                          {u"BtnColor", u"skin_color1"}};
    for (const auto& [name, skin] : kSkins)
        if (SWindow* button = FindChildByName(name)) button->SetAttribute(u"skin", skin);
}

void CWhiteBoardDlg::AppendLessonEvent(const std::string& line) {
    lessonevent::Append(m_strActionLogPath, line, m_hWnd);
}

void CWhiteBoardDlg::UploadLessonEvents() {
    std::ifstream in(m_strActionLogPath, std::ios::binary);
    // Without a log file nothing is uploaded; a file with no complete entry still sends "[]".
    if (!in) return;
    std::ostringstream all;
    all << in.rdbuf();
    std::string entries = all.str();
    // Each entry ends in "},": everything after the last one (the separator,
    // or an entry cut short when the program stopped while writing it) is
    // dropped so the upload stays one JSON array.
    const size_t last = entries.rfind("},");
    // Keeps the closing brace and drops the comma after it. From {"a":1},{"b":2},{"c" the last
    // "}," is the one after 2, so the upload becomes [{"a":1},{"b":2}].
    entries = last == std::string::npos ? std::string() : entries.substr(0, last + 1);
    const std::string text = AnsiToUtf8(("[" + entries + "]").c_str());
    if (m_pConnectManager) m_pConnectManager->uploadUserAction(text.c_str(), m_fnActionLog);
}


// ---- Events ----

bool CWhiteBoardDlg::_HandleEvent(EventArgs* e) {
    // Only clicks are handled here; tool hovers arrive through the subscriptions made in
    // InitControls.
    if (e->GetID() != EVT_CMD) return false;
    return OnCommand(e->nameFrom);
}

void CWhiteBoardDlg::SysCommand(UINT command) { SendMessage(WM_SYSCOMMAND, command, 0); }

// Finds the action by control name, in order. OnLessonCommand and OnCoursewareCommand do their
// work inside the condition and return true when the name was theirs, which is why their branches
// are empty. False means that nobody here knows the name.
bool CWhiteBoardDlg::OnCommand(const SStringW& name) {
    if (name == u"btn_close") {
        OnClose();
    } else if (name == u"btn_min") {
        SysCommand(SC_MINIMIZE);
    } else if (name == u"btn_max") {
        // When maximising is not allowed the click is swallowed, because the method still returns
        // true.
        if (m_bMaxAllowed) SysCommand(SC_MAXIMIZE);
    } else if (name == u"btn_restore") {
        SysCommand(SC_RESTORE);
    } else if (name == u"BtnCallJavaScript") {
        FindChildByName(u"EditCode");
    } else if (OnLessonCommand(name)) {
    } else if (name == u"BtnStartLesson") {
        StartLessonRequest();
    } else if (name == u"BtnVedio") {
        // A checked button means off, for the camera here and for the microphone below.
        SwitchOwnCamera(m_pBtnVideo && m_pBtnVideo->IsChecked());
    } else if (name == u"BtnAudio") {
        SwitchOwnMicrophone(m_pBtnAudio && m_pBtnAudio->IsChecked());
    } else if (name == u"BtnPen" || name == u"BtnLine" || name == u"BtnRegionErase") {
        if (m_pDrawPanel) Board().nDrawType = name == u"BtnPen" ? 1 : name == u"BtnLine" ? 2 : 8;
    } else if (name == u"btn_stick1") {
        const bool top = m_pBtnStick && m_pBtnStick->IsChecked();
        SetWindowPos(top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    } else if (OnCoursewareCommand(name)) {
        // Courseware, page and help buttons: white_board_courseware.cpp.
    } else if (name == u"BtnStartRecord") {
        StartRecordButton();
    } else if (name == u"BtnPreviewRecord") {
        PreviewButton();
    } else if (name == u"BtnReRecord") {
        ReRecord(0);
    } else {
        return false;
    }
    return true;
}

void CWhiteBoardDlg::StartLessonRequest() {
    // A lesson can be requested only while a student is online; otherwise a dialog explains and
    // nothing is sent. The outcome comes later through m_fnStartLesson.
    if (m_nStudentOnline.load()) {
        if (m_pConnectManager) m_pConnectManager->startLesson(m_fnStartLesson);
        return;
    }
    COverLessonDlg dlg;
    dlg.m_type = 6;
    dlg.DoModal(m_hWnd);
}

// Puts the matching palette page directly above the hovered button. Every path returns false,
// whether or not a page was shown.
bool CWhiteBoardDlg::OnToolHover(EventArgs* e) {
    CTipsDlg* tips = m_pTipsDlg.get();
    if (!tips || !tips->IsWindow()) return false;
    struct Placement {
        const char16_t* name;
        bool hideFirst;
        int page, width, height;
    };
    static const Placement kPlacements[] = {
        {u"BtnCuxi", false, 0, 130, 190},       {u"BtnColor", false, 1, 220, 155},
        {u"BtnLine", true, 2, 190, 50},         {u"BtnCircle", false, 3, 130, 160},
        {u"BtnSquare", false, 4, 130, 160},     {u"BtnText", false, 5, 260, 90},
        {u"BtnEraser", false, 6, 250, 110},     {u"BtnRegionErase", true, 7, 150, 50},
        {u"BtnEyeColor", true, 11, 160, 80},
    };
    const SStringW& name = e->nameFrom;
    if (name == u"BtnPen") {
        tips->ShowWindow(SW_HIDE);
        return false;
    }
    // Page -1 stands for no match, so a button without a page leaves the palette as it is.
    Placement place{nullptr, false, -1, 0, 0};
    if (name == u"BtnUpload") {
        // The upload page depends on the role: a teacher, or a seller in a debug lesson, gets page
        // 8, a recorded interview lesson page 10, and everyone else the shorter page 9.
        if (m_LoadType == 0 || (m_LoadType == 2 && m_nLessonKind == 2))
            place = {u"BtnUpload", false, 8, 120, 146};
        else if (m_LoadType == 3)
            place = {u"BtnUpload", false, 10, 120, 110};
        else
            place = {u"BtnUpload", false, 9, 120, 55};
    } else {
        for (const Placement& p : kPlacements)
            if (name == p.name) place = p;
    }
    if (place.page < 0) return false;
    SWindow* button = FindChildByName(name);
    CRect rc;
    if (!button || !GetControlScreenRect(button, &rc)) return false;
    if (place.hideFirst) tips->ShowWindow(SW_HIDE);
    tips->ShowToolPage(place.page);
    // The palette's bottom edge meets the button's top edge: for "BtnCuxi", 190 high, over a
    // button whose top is at 600, the palette starts at 410. In the student's role it is made
    // topmost.
    tips->SetWindowPos(m_LoadType == 1 ? HWND_TOPMOST : HWND_TOP, rc.left, rc.top - place.height, place.width,
                       place.height, SWP_SHOWWINDOW | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING);
    return false;
}

// ---- Window messages ----

void CWhiteBoardDlg::OnSize(UINT type, CSize) {
    // The base class must see the size as well, so the message is passed on whatever happens
    // below.
    SetMsgHandled(FALSE);
    if (!m_bInitialised) return;
    SWindow* max = FindChildByName(u"btn_max");
    SWindow* restore = FindChildByName(u"btn_restore");
    if (!max || !restore) return;
    // Just one of the two buttons shows at a time. Other size types, such as minimising, leave the
    // pair as it was.
    if (type == SIZE_MAXIMIZED) {
        restore->SetVisible(true, true);
        max->SetVisible(false, true);
    } else if (type == SIZE_RESTORED) {
        restore->SetVisible(false, true);
        max->SetVisible(true, true);
    }
}

void CWhiteBoardDlg::OnTimer(UINT_PTR id) {
    if (id == kRecordClockTimer) return OnRecordClock();
    if (id == kAlarmTimer) return ShowAlarmFrame(m_nAlarmFrame + 1);
    // The timer ids share one window, so they must stay distinct: 1 and 3 are taken in
    // OnLessonTimer, 2 and 4 above. Unknown ids go on to the base class.
    if (OnLessonTimer(id)) return;
    SetMsgHandled(FALSE);
}

LRESULT CWhiteBoardDlg::OnMouseMoveMsg(UINT, WPARAM, LPARAM lp) {
    SetMsgHandled(FALSE);
    if (!m_pTabMain || !m_ptrPowerPointMgr) return 0;
    // These macros keep the sign, which matters because client coordinates can be negative while
    // the mouse is captured.
    const CPoint pt(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
    CLessonNameTips* tip = m_pLessonNameTips.get();
    if (!m_pTabMain->GetWindowRect().PtInRect(pt)) {
        if (tip && tip->IsWindow()) tip->ShowWindow(SW_HIDE);
        return 0;
    }
    const int count = m_pTabMain->GetItemCount();
    // Leaves out the first and the last tab: of five tabs only 1, 2 and 3 can show a name tip.
    for (int i = 1; i < count - 1; ++i) {
        CRect tab;
        if (!m_pTabMain->GetItemRect(i, tab) || !tab.PtInRect(pt)) continue;
        STabPage* page = m_pTabMain->GetItem(i);
        // The tab's page id doubles as the document id, which is how a tab leads to its document.
        std::shared_ptr<CPowerPoint> doc = page ? m_ptrPowerPointMgr->GetPowerPoint(page->GetID()) : nullptr;
        if (!doc || !tip || !tip->IsWindow()) return 0;
        const std::string& docName = doc->GetName();
        if (tip->m_pNameText) tip->m_pNameText->SetWindowText(SStringW::FromUtf8(docName.empty() ? "Null" : docName));
        // Remembered so that the tip's close button can tell which document it belongs to after
        // the mouse has left the tab.
        m_nHoverTab = i;
        CPoint corner(tab.right, tab.top);
        // The tip is a popup placed in screen coordinates, whereas tab rectangles are in client
        // ones. Its top left corner lands on the tab's top right.
        ClientToScreen(m_hWnd, &corner);
        tip->SetWindowPos(m_LoadType == 1 ? HWND_TOPMOST : HWND_TOP, corner.x, corner.y, 250, 68,
                          SWP_SHOWWINDOW | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING);
        return 0;
    }
    return 0;
}



LRESULT CWhiteBoardDlg::OnStayOnTop(UINT, WPARAM wp, LPARAM) {
    // Only 0 (on top) and 1 (off) mean anything; other values change nothing.
    if (wp > 1) return 0;
    const bool top = wp == 0;
    // The check box is set here as well, so it agrees with the window's state when the request did
    // not come from a click on it.
    if (m_pBtnStick) m_pBtnStick->SetCheck(top);
    SetWindowPos(top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return 0;
}

LRESULT CWhiteBoardDlg::OnPeerModuleReady(UINT, WPARAM, LPARAM) { return 0; }

LRESULT CWhiteBoardDlg::OnPaletteSkin(UINT, WPARAM wp, LPARAM lp) {
    // Takes over the posted array at once, so it is freed on every path, also when the setting is
    // out of range. The sender must have allocated it with new char16_t[].
    std::unique_ptr<char16_t[]> skin(reinterpret_cast<char16_t*>(lp));
    if (!skin) return 0;
    static const char16_t* const kButtons[] = {u"BtnCuxi", u"BtnColor", u"BtnCircle", u"BtnSquare"};
    // Settings count from 1 and the table from 0: setting 3 is "BtnCircle".
    if (wp >= 1 && wp <= 4)
        if (SWindow* button = FindChildByName(kButtons[wp - 1])) button->SetAttribute(u"skin", SStringW(skin.get()));
    return 0;
}


LRESULT CWhiteBoardDlg::OnStartFailed(UINT, WPARAM, LPARAM) {
    SMessageBox(m_hWnd, u"开课请求失败!", u"开始上课", MB_OK);
    // Makes OnClose skip its question, as there is no lesson left to stay in. OnLogout does the
    // same.
    m_bLeaveRoom = true;
    OnClose();
    return 0;
}

LRESULT CWhiteBoardDlg::OnLogout(UINT, WPARAM, LPARAM) {
    loggedOut_ = true;
    m_bLeaveRoom = true;
    OnClose();
    return 0;
}

// Every event brings a record that has to be freed exactly once. It is freed at the end here,
// unless it was posted on with kMsgRemoteVideo or given to OnLessonRtcEvent, which frees it
// itself; those two paths return early.
LRESULT CWhiteBoardDlg::OnRtcEvent(UINT code, WPARAM, LPARAM lp) {
    rtcEvents_.fetch_add(1);
    void* record = reinterpret_cast<void*>(lp);
    switch (code) {
    case ORVEX_EVENT_LEAVE_CHANNEL:
        PostMessage(kMsgRepaintVideo, 0, 0);
        break;
    case ORVEX_EVENT_USER_MUTE_VIDEO:
        if (record) {
            const int muted = static_cast<tUserMuteVideoInfo*>(record)->muted;
            // The set tells the kMsgRemoteVideo handler that this pointer is a wrapper record and
            // not a client id. If the post fails the entry is taken out again, so the free below
            // is the only one and the destructor does not repeat it.
            sdkMuteRecords_.insert(record);
            if (PostMessage(kMsgRemoteVideo, muted == 0 ? 1 : 0, lp)) return 0;
            sdkMuteRecords_.erase(record);
        }
        break;
    case ORVEX_EVENT_JOIN_SUCCESS:
    case ORVEX_EVENT_USER_OFFLINE:
    case ORVEX_EVENT_FIRST_REMOTE_VIDEO:
        OnLessonRtcEvent(code, record);
        return 0;
    default:
        // 2031 and 2036 show video only on the wrapper's path (type 1); the
        // rest are answered by freeing their record.
        break;
    }
    OrvexFreeRecord(static_cast<int>(code), record);
    return 0;
}

// ---- Close ----

void CWhiteBoardDlg::OnClose() {
    m_nLessonInfoRetries = 0;
    m_nStudentOnline = 0;
    m_bLessonInfoLogged = false;
    // A recorded interview lesson has its own way of closing and none of the steps below apply to
    // it.
    if (m_bRecordMode) {
        RecordModeClose();
        return;
    }
    LogInfo(kLog, "================StopRecord================");
    if (auto stop = reinterpret_cast<StopRecordFn>(RecorderFunction(m_hSonrex, "StopRecord"))) stop();
    if (auto volume = reinterpret_cast<OpenSoundVolumeFn>(RecorderFunction(m_hSonrex, "OpenSoundVolume"))) volume(50);

    // Only the side that controls the media, a teacher or a seller in a debug lesson, tells the
    // others that playback has closed; everyone closes their own players.
    const bool controls = m_LoadType == 0 || (m_LoadType == 2 && m_nLessonKind == 2);
    LogInfo(kLog, "OnClose======audio=================");
    if (m_pAudioDlg && m_pAudioDlg->IsWindow()) {
        if (controls && m_pConnectManager)
            m_pConnectManager->sendAudioStatus(m_pAudioDlg->m_fileName, ConnectManager::AUDIO_OPERATOR_CLOSE, 0);
        m_pAudioDlg->CloseAudio();
    }
    LogInfo(kLog, "OnClose=============== vedio===============");
    if (m_pVideoDlg && m_pVideoDlg->IsWindow() && m_pVideoDlg->IsWindowVisible()) {
        if (controls) m_pVideoDlg->SendVideoClose();
        m_pVideoDlg->CloseVideo();
    }

    EnterLog scope(WEBSOCKET_LEVEL_INFO, kLog, "SOUI::CWhiteBoardDlg::OnClose");
    LogInfo(kLog, "CWhiteBoardDlg OnClose m_bLeaveRoom = %d", m_bLeaveRoom.load() ? 1 : 0);
    if (!m_bLeaveRoom) {
        COverLessonDlg ask;
        ask.m_type = 3;
        // 1 is the answer that confirms leaving; any other result keeps the classroom open.
        if (ask.DoModal(m_hWnd) != 1) return;
    }
    // The window is used again, so the flag is lowered for the next lesson; left set, that lesson
    // would close without asking.
    m_bLeaveRoom = false;
    // A hidden classroom must not go on filtering the thread's messages through
    // PreTranslateMessage.
    if (SMessageLoop* loop = SMessageLoop::GetCurrent()) loop->RemoveMessageFilter(this);
    KillTimer(kLessonClockTimer);
    if (m_pConnectManager) {
        // The listener goes first: no event may reach a classroom that has closed.
        m_pConnectManager->setWebSockectListener(nullptr);
        m_pConnectManager->stopConnect();
    }
    m_bPeerJoined = false;
    // The signed-in-elsewhere check has torn the path down already.
    if (!m_bKicked) TearDownAV();
    // Reset after the test above, so that the next lesson's close tears down its audio/video path
    // again.
    m_bKicked = false;

    ShowWindow(SW_HIDE);
    AnimateHostWindow(200, AW_HIDE | AW_CENTER);
    if (m_hMainWnd) ::SOUI::PostMessage(m_hMainWnd, kMsgShowMainWnd, 0, 0);
    // Scripts still waiting belong to this lesson and would otherwise appear in the next one once
    // the page loads. If the page is not ready it has shown no lines, so the clearing script is
    // needed only when it is.
    m_chatPending.clear();
    if (m_pChatView && m_chatPageReady) m_pChatView->ExecuteJavaScript(SStringW::FromUtf8(chatview::ClearScript()));
    m_nChatIndex = -1;
    m_chatShown.clear();
    m_chatUnmatched.clear();
    for (SWindow* text : {m_pTotalNums, m_pSwitchEdit, m_pChatInput})
        if (text) text->SetWindowText(u"");
    SetClockNormal();
    m_bClockAlert = false;
    if (m_pWarning) m_pWarning->SetVisible(false, true);
    // Posted after kMsgShowMainWnd to the same window, so the main window is asked to show itself
    // before it reloads the page (1) or leaves the room (0).
    if (m_hMainWnd) ::SOUI::PostMessage(m_hMainWnd, kMsgLessonClosed, m_bReloadMainPage ? 1 : 0, 0);
    if (m_pDrawPanel && ::SOUI::IsWindow(Board().hDrawWnd)) ::SOUI::ShowWindow(Board().hDrawWnd, SW_HIDE);
}

}  // namespace SOUI
