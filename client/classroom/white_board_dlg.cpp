#include "white_board_dlg.h"

#include "chat_view.h"
#include "course_evaluation.h"
#include "lm_orvex_sdk.h"
#include "media_players.h"
#include "notice_windows.h"
#include "progress_bar_dlg.h"
#include "tool_palette.h"
#include "whiteboard_data_manager.h"

namespace SOUI {

CWhiteBoardDlg::CWhiteBoardDlg() : SHostWnd(u"LAYOUT:XML_WHITEBOARD") {}
CWhiteBoardDlg::~CWhiteBoardDlg() = default;

BOOL CWhiteBoardDlg::OnInitDialog(HWND, LPARAM) {
    ++initDialogs_;
    return TRUE;
}

void CWhiteBoardDlg::InitControls() {}

void CWhiteBoardDlg::ShowSubject(const char* subject) {
    if (SWindow* title = FindChildByName(u"txt_subject")) title->SetWindowText(SStringW::FromUtf8(subject ? subject : ""));
}

void CWhiteBoardDlg::InitLesson() {
    ++initLessons_;
    loggedOut_ = false;
    ShowSubject(m_lesson.subject.toString());
}

void CWhiteBoardDlg::InitRecordLesson() {
    ++initRecordLessons_;
    loggedOut_ = false;
    ShowSubject(m_recordLesson.subject.toString());
}

void CWhiteBoardDlg::PreviewRecord() { ++previews_; }
void CWhiteBoardDlg::ReRecord(int again) { reRecord_ = again; }

void CWhiteBoardDlg::ShowTipBox(const std::u16string&) {}
void CWhiteBoardDlg::ResetDocumentTabs() {}
void CWhiteBoardDlg::SetClockNormal() {}
void CWhiteBoardDlg::SetClockOvertime() {}
void CWhiteBoardDlg::ResetToolSkins() {}
void CWhiteBoardDlg::AppendLessonEvent(const std::string&) {}
void CWhiteBoardDlg::UploadLessonEvents() {}
void* CWhiteBoardDlg::RecorderFunction(void*, const char*) const { return nullptr; }
BOOL CWhiteBoardDlg::PreTranslateMessage(MSG*) { return FALSE; }
std::string CWhiteBoardDlg::ProgramFolder() { return std::string(); }
void CWhiteBoardDlg::SetProgramFolderForTesting(const std::string&) {}

bool CWhiteBoardDlg::_HandleEvent(EventArgs* e) {
    if (e->GetID() == EVT_CMD && e->nameFrom == SStringW(u"btn_close")) {
        OnClose();
        return true;
    }
    return false;
}

void CWhiteBoardDlg::OnSize(UINT, CSize) { SetMsgHandled(FALSE); }
void CWhiteBoardDlg::OnTimer(UINT_PTR) {}
LRESULT CWhiteBoardDlg::OnMouseMoveMsg(UINT, WPARAM, LPARAM) {
    SetMsgHandled(FALSE);
    return 0;
}
LRESULT CWhiteBoardDlg::OnAvatar(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnSlideCommand(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnSlideCatchUp(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnUploadKind(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnUploadStatus(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnJumpPage(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnLessonStarted(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnHelpAnswer(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnAudioControl(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnToolSelect(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnRepaintVideo(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnStayOnTop(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnPeerModuleReady(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnCloseDocument(UINT, WPARAM, LPARAM) { return 1; }
LRESULT CWhiteBoardDlg::OnPaletteSkin(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnRemoteVideo(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnLessonInfo(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnCloseLessonAnswer(UINT, WPARAM, LPARAM) { return 1; }
LRESULT CWhiteBoardDlg::OnHelpRequest(UINT, WPARAM, LPARAM) { return 1; }
LRESULT CWhiteBoardDlg::OnVideoControl(UINT, WPARAM, LPARAM) { return 0; }
LRESULT CWhiteBoardDlg::OnStartFailed(UINT, WPARAM, LPARAM) { return 0; }

LRESULT CWhiteBoardDlg::OnLogout(UINT, WPARAM, LPARAM) {
    loggedOut_ = true;
    OnClose();
    return 0;
}

LRESULT CWhiteBoardDlg::OnRtcEvent(UINT code, WPARAM, LPARAM record) {
    rtcEvents_.fetch_add(1);
    Orvex_FreeEvent(static_cast<int>(code), reinterpret_cast<void*>(record));
    return 0;
}

bool CWhiteBoardDlg::OnCommand(const SStringW&) { return false; }
bool CWhiteBoardDlg::OnToolHover(EventArgs*) { return false; }
void CWhiteBoardDlg::StartLessonRequest() {}
void CWhiteBoardDlg::SysCommand(UINT) {}

void CWhiteBoardDlg::OnClose() {
    if (m_pConnectManager) {
        // The listener goes first: no event may reach a classroom that has closed.
        m_pConnectManager->setWebSockectListener(nullptr);
        m_pConnectManager->stopConnect();
    }
    ShowWindow(SW_HIDE);
    if (m_hMainWnd) {
        ::SOUI::PostMessage(m_hMainWnd, kMsgShowMainWnd, 0, 0);
        ::SOUI::PostMessage(m_hMainWnd, kMsgLessonClosed, 0, 0);
    }
}

}  // namespace SOUI
