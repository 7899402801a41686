// The shell's small controls: a tab bar whose release selects only the inner
// tabs, a caption with a drag switch, and the handler that makes the native
// window behind a "button" real-window element. Home thread: the UI thread.
#pragma once

#include "soui/controls.h"
#include "soui/hostwnd.h"

namespace SOUI {

// A tab bar: a press selects its tab and reports the click as the tab
// control's does; a release selects the tab under it only when that is
// neither the first nor the last.
class SLmTableCtrl : public STabCtrl {
  SOUI_CLASS_NAME(STabCtrl, u"LmTabCtrl")
 public:
  BOOL ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;
};

// A caption whose press, double click and mouse move reach the caption's own
// handling (moving, maximising) only while the drag switch is on.
class CLMCaption : public SCaption {
  SOUI_CLASS_NAME(SCaption, u"lmcaption")
 public:
  int GetDragSwitch() const { return drag_; }
  void SetDragSwitch(int on) { drag_ = on; }
  BOOL ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

 private:
  int drag_ = 1;
};

// Creates, for a real-window element of class "button", a native child
// window of the element's host that paints the element's window name (id
// 100); other classes get no window.
class CSouiRealWndHandler : public IRealWndHandler {
 public:
  static constexpr int kControlId = 100;
  HWND OnRealWndCreate(SRealWnd* wnd) override;
  void OnRealWndDestroy(SRealWnd* wnd) override;
  bool OnRealWndInit(SRealWnd* wnd) override;
  bool OnRealWndSize(SRealWnd* wnd) override;
};

}  // namespace SOUI
