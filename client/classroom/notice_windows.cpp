/*
 * Shows one page of a modal notice dialog, and a popup that asks another window to close a
 * courseware. OnInitDialog looks up the panels by name, fills in the texts and makes visible the
 * one panel that kPagePanel assigns to m_type. The buttons, or the timer of page 10, then end the
 * dialog with IDOK or IDCANCEL; only OnOver moves on to a second panel first.
 */
#include "notice_windows.h"

#include "text_helpers.h"

using namespace SOUI;

namespace {

// The order matters, since kPagePanel refers to these names by index. The spellings are lookup
// keys and must match the layout exactly.
constexpr const char16_t* kPanelNames[COverLessonDlg::kPanelCount] = {
    u"overWindow",        u"suerOverWindow",        u"onlineHelpWindow",       u"closePptWindow",
    u"quiteLessonWinddow", u"draftWindow",          u"firstPPTWindow",         u"waitStudentOnlineWindow",
    u"overNumsPPTWindow", u"updateWindow",          u"LessonIntrduceWindow",   u"intrduceStudentWinodw",
    u"remoteLoginWindow", u"canleRecordWindow",     u"overRecordWindow",       u"reRecordWindow",
    u"closeLessonWindow", u"mediaRecordErr"};

// The panel of each page (the second panel, "suerOverWindow", is page 0's second step).
constexpr int kPagePanel[COverLessonDlg::kLastPage + 1] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 16};
constexpr UINT_PTR kSelfCloseTimer = 1;

}  // namespace

COverLessonDlg::COverLessonDlg() : SHostDialog(u"LAYOUT:OverLessonXml") {}

BOOL COverLessonDlg::OnInitDialog(HWND, LPARAM) {
  SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  for (int i = 0; i < kPanelCount; ++i) m_pPanels[i] = FindChildByName(kPanelNames[i]);
  m_pCloseLessonTips = FindChildByName(u"closeLessonTips");
  m_pMediaRecordTipText = FindChildByName(u"mediaRecordTipText");
  m_pUpdateInfo = FindChildByName(u"updateInfo");
  m_pSellerName = FindChildByName(u"sellerName");
  m_pPhone = FindChildByName(u"phone");
  if (!m_sellerName.empty() && m_pSellerName) m_pSellerName->SetWindowText(m_sellerName);
  if (!m_phone.empty() && m_pPhone) m_pPhone->SetWindowText(m_phone);
  if (m_type == 8 && m_pUpdateInfo) {
    std::string joined;
    // Appends the two characters backslash and n after each line, not a line feed.
    for (const std::string& line : m_updateLines) joined += line + "\\n";
    std::u16string wide;
    AnsiToWideStr(joined, wide);
    m_pUpdateInfo->SetWindowText(wide);
  }
  // For a type outside the range, the panels keep the visibility the layout gave them.
  if (m_type >= 0 && m_type <= kLastPage) {
    for (int i = 0; i < kPanelCount; ++i)
      if (m_pPanels[i]) m_pPanels[i]->SetVisible(i == kPagePanel[m_type]);
    if (m_type == 15 && m_pMediaRecordTipText) m_pMediaRecordTipText->SetWindowText(m_tipText);
    if (m_type == 16 && m_pCloseLessonTips) m_pCloseLessonTips->SetWindowText(m_tipText);
    if (m_type == 10) SetTimer(kSelfCloseTimer, 1000);
  }
  AnimateHostWindow(200, AW_ACTIVATE | AW_BLEND);
  return TRUE;
}

void COverLessonDlg::OnTimer(UINT_PTR id) {
  if (id != kSelfCloseTimer) {
    SetMsgHandled(FALSE);
    return;
  }
  // The old count is compared, so ticks one to three only count and the fourth, after about four
  // seconds, closes the dialog with IDOK, as OnSure does.
  if (m_tickCount++ != 3) return;
  KillTimer(kSelfCloseTimer);
  AnimateHostWindow(200, AW_HIDE | AW_BLEND);
  m_tickCount = 0;
  EndDialog(IDOK);
}

void COverLessonDlg::OnCancel() { EndDialog(IDCANCEL); }

// Swaps the panels while the window is hidden and stays in the same modal run; only OnSure or
// OnCancel on the second panel ends it.
void COverLessonDlg::OnOver() {
  AnimateHostWindow(100, AW_HIDE | AW_BLEND);
  if (m_pPanels[0]) m_pPanels[0]->SetVisible(false);
  if (m_pPanels[1]) m_pPanels[1]->SetVisible(true);
  AnimateHostWindow(200, AW_ACTIVATE | AW_BLEND);
}

void COverLessonDlg::OnSure() {
  AnimateHostWindow(100, AW_HIDE | AW_BLEND);
  EndDialog(IDOK);
}

CLessonNameTips::CLessonNameTips() : SHostWnd(u"LAYOUT:LessonNameXML") {}

BOOL CLessonNameTips::OnInitDialog(HWND, LPARAM) {
  m_pNameText = FindChildByName(u"ppt_name");
  return TRUE;
}

// The request is posted, so the receiver handles it later and cannot block this handler. The popup
// is hidden even when no window is set to be notified, and can be shown again.
void CLessonNameTips::OnClose() {
  if (m_hNotify) ::SOUI::PostMessage(m_hNotify, kMsgCloseCourseware, 0, 0);
  ShowWindow(SW_HIDE);
}
