// The classroom's notice dialog (seventeen pages of questions and notices)
// and the courseware-name popup. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "soui/soui.h"

constexpr SOUI::UINT kMsgCloseCourseware = 1158;  // from the name popup's close button

// A modal question or notice; the caller sets m_type (and its page's
// fields), runs DoModal and reads IDOK or IDCANCEL.
class COverLessonDlg : public SOUI::SHostDialog {
 public:
  static constexpr int kPanelCount = 18;
  static constexpr int kLastPage = 16;

  COverLessonDlg();

  SOUI::SWindow* m_pPanels[kPanelCount] = {};
  SOUI::SWindow* m_pCloseLessonTips = nullptr;
  SOUI::SWindow* m_pMediaRecordTipText = nullptr;
  SOUI::SWindow* m_pUpdateInfo = nullptr;
  SOUI::SWindow* m_pSellerName = nullptr;
  SOUI::SWindow* m_pPhone = nullptr;
  int m_type = 0;
  std::u16string m_sellerName, m_phone;  // page 1
  std::u16string m_tipText;              // pages 15 and 16
  std::vector<std::string> m_updateLines;  // page 8, in the ANSI code page
  int m_tickCount = 0;

  using BOOL = SOUI::BOOL;  // the message map's macros name it
  BEGIN_MSG_MAP_EX(COverLessonDlg)
    MSG_WM_INITDIALOG(OnInitDialog)
    MSG_WM_TIMER(OnTimer)
  END_MSG_MAP()
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btnCancle", OnCancel)
    EVENT_NAME_COMMAND(u"btnCancle1", OnCancel)
    EVENT_NAME_COMMAND(u"btnOver", OnOver)
    EVENT_NAME_COMMAND(u"btnSureOver", OnSure)
    EVENT_NAME_COMMAND(u"btnSure", OnSure)
  EVENT_MAP_END()

 private:
  BOOL OnInitDialog(SOUI::HWND focus, SOUI::LPARAM lp);
  void OnTimer(SOUI::UINT_PTR id);
  void OnCancel();
  void OnOver();
  void OnSure();
};

// The name of the courseware under the mouse, with a close button for it.
class CLessonNameTips : public SOUI::SHostWnd {
 public:
  CLessonNameTips();

  SOUI::SWindow* m_pNameText = nullptr;
  SOUI::HWND m_hNotify = nullptr;

  using BOOL = SOUI::BOOL;
  BEGIN_MSG_MAP_EX(CLessonNameTips)
    MSG_WM_INITDIALOG(OnInitDialog)
  END_MSG_MAP()
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_close", OnClose)
  EVENT_MAP_END()

 private:
  BOOL OnInitDialog(SOUI::HWND focus, SOUI::LPARAM lp);
  void OnClose();
};
