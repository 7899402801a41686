// The classroom toolbar's tool buttons and the tool palette that pops up
// next to them. UI thread only.
#pragma once

#include "draw_panel.h"
#include "soui/soui.h"

// Messages of the classroom window these classes post.
constexpr SOUI::UINT kMsgUploadChoice = 1136;  // wParam: upload kind 1 to 3
constexpr SOUI::UINT kMsgToolButton = 1152;    // wParam: tool code 0 to 10
// wParam: 1 width, 2 colour, 3 circle, 4 square; lParam: a char16_t array
// from new[] holding the chosen skin name, NUL-terminated: the receiver
// frees it with delete[].
constexpr SOUI::UINT kMsgToolSkin = 1159;

// A toolbar button that posts its tool code to the classroom on release.
class CLmButton : public SOUI::SButton {
  SOUI_CLASS_NAME(SOUI::SButton, u"lmBtn")

 public:
  // The code of a tool button's name: "BtnCuxi" 1 ... "BtnEyeColor" 10, any other 0.
  static int CodeOfName(const SOUI::SStringW& name);

  int m_nToolCode = 1;          // the code of the last release
  SOUI::HWND m_hHostWnd = nullptr;

 protected:
  void OnLButtonUp(SOUI::UINT flags, SOUI::CPoint pt) override;
};

// The palette: twelve pages of choices for the tools, each changing the
// board's settings and remembering the user's last pick.
class CTipsDlg : public SOUI::SHostWnd {
 public:
  static constexpr int kPageCount = 12;

  CTipsDlg();

  void ShowToolPage(int page);
  // Re-applies the stored choice for a tool button's code, silently.
  void ApplyToolSetting(int code);
  SOUI::SWindow* Page(int page) const { return page >= 0 && page < kPageCount ? m_pPages[page] : nullptr; }

  SOUI::SWindow* m_pPages[kPageCount] = {};
  CLMDrawPanel* m_pDrawPanel = nullptr;  // while null every choice is ignored
  SOUI::HWND m_hHostWnd = nullptr;       // the classroom: receives 1136 and 1159
  int m_nPenWidth = 1;
  std::uint32_t m_dwColor = 0xFF000000;
  int m_nCircleKind = 3;
  int m_nSquareKind = 5;
  int m_nTextSize = 14;
  int m_nEraserSize = 20;
  std::uint32_t m_dwEyeColor = 0x3FB3A04A;

  using BOOL = SOUI::BOOL;  // the message map's macros name it
  BEGIN_MSG_MAP_EX(CTipsDlg)
    MSG_WM_INITDIALOG(OnInitDialog)
    MESSAGE_HANDLER_EX(SOUI::WM_ACTIVATE, OnActivate)
  END_MSG_MAP()
  bool _HandleEvent(SOUI::EventArgs* e) override;

 private:
  SOUI::BOOL OnInitDialog(SOUI::HWND focus, SOUI::LPARAM lp);
  SOUI::LRESULT OnActivate(SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp);
  void OnWidth(int n);
  void OnColor(int n);
  void OnCircle(int n);
  void OnSquare(int n);
  void OnText(int n);
  void OnEraser(int n);
  void OnUpload(int n);
  void OnEyeColor(int n);
  void PostSkin(int which, const std::u16string& skin);
  void Hide();
};
