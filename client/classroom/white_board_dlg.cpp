#include "white_board_dlg.h"

#include "lm_orvex_sdk.h"

namespace SOUI {

CWhiteBoardDlg::CWhiteBoardDlg() : SHostWnd(u"LAYOUT:XML_WHITEBOARD") {}

BOOL CWhiteBoardDlg::OnInitDialog(HWND, LPARAM) { return TRUE; }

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

void CWhiteBoardDlg::onDisconnected(int how) {
    ConnectManager* manager = m_pConnectManager;
    if (!manager) return;
    if (how == -1) {
        reconnects_.fetch_add(1);
        manager->startConnect(false);
    } else {
        manager->reConnect();
    }
}

LRESULT CWhiteBoardDlg::OnLogout(UINT, WPARAM, LPARAM) {
    loggedOut_ = true;
    CloseLesson();
    return 0;
}

LRESULT CWhiteBoardDlg::OnRtcEvent(UINT code, WPARAM, LPARAM record) {
    rtcEvents_.fetch_add(1);
    Orvex_FreeEvent(static_cast<int>(code), reinterpret_cast<void*>(record));
    return 0;
}

void CWhiteBoardDlg::CloseLesson() {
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
