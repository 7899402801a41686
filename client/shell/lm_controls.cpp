/*
 * Adapts mouse handling of two stock controls and backs "button" elements with native windows. The
 * tab bar and the caption filter a few messages and hand the rest to their base classes. The
 * window handler allocates a StaticControl per element, stores it as the element's data on
 * creation, and takes it back from there on destruction, so those two calls must come in pairs.
 */
#include "lm_controls.h"

#include <memory>

namespace SOUI {
namespace {

constexpr COLORREF kStaticBack = RGBA(240, 240, 240);
constexpr COLORREF kStaticText = RGBA(0, 0, 0);

// The static control behind a "button" element: its text and window.
struct StaticControl {
  HWND hwnd = nullptr;
  SStringW text;
  int id = CSouiRealWndHandler::kControlId;
};

void PaintStatic(const StaticControl& control, IRenderTarget* rt) {
  if (!rt) return;
  CRect rc;
  GetClientRect(control.hwnd, &rc);
  rt->FillSolidRect(rc, kStaticBack);
  rt->DrawText(control.text, rc, kAlignLeft | kAlignWordBreak, FontDesc(), kStaticText);
}

}  // namespace

BOOL SLmTableCtrl::ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  if (msg != WM_LBUTTONUP) return STabCtrl::ProcessSwndMessage(msg, wp, lp, result);
  const CPoint pt(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
  const int count = GetItemCount();
  int hit = -1;
  for (int i = 0; i < count && hit < 0; ++i) {
    CRect rc;
    // The loop ends at the first tab that contains the point, so hit stays -1 when none does.
    if (GetItemRect(i, rc) && rc.PtInRect(pt)) hit = i;
  }
  // With five tabs, a release selects 1, 2 or 3; with two or fewer it selects none.
  if (hit > 0 && hit < count - 1) SetCurSel(hit);
  // The press went to the tab control, which selected the tab and reported
  // the click; the release only gets the plain window handling.
  SWindow::ProcessSwndMessage(msg, wp, lp, result);
  return TRUE;
}

BOOL CLMCaption::ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK || msg == WM_MOUSEMOVE) {
    result = 0;
    if (drag_) SCaption::ProcessSwndMessage(msg, wp, lp, result);
    // Reported as handled even with the switch off, so the message goes no further.
    return TRUE;
  }
  return SCaption::ProcessSwndMessage(msg, wp, lp, result);
}

HWND CSouiRealWndHandler::OnRealWndCreate(SRealWnd* wnd) {
  if (!wnd || wnd->GetWndClass() != u"button") return nullptr;
  auto control = std::make_unique<StaticControl>();
  control->text = wnd->GetWndName();
  // The window procedure keeps this plain pointer, so the control must outlive its window.
  StaticControl* raw = control.get();
  control->hwnd = CreateChildWindow(
      wnd->GetHostHwnd(), CRect(), [raw](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_PAINT) {
          PaintStatic(*raw, reinterpret_cast<IRenderTarget*>(wp));
          return 0;
        }
        return DefWindowProc(h, msg, wp, lp);
      }, u"Static");
  if (!control->hwnd) return nullptr;
  // Made visible at once, as a WS_VISIBLE child is.
  ShowWindow(control->hwnd, SW_SHOW);
  // Ownership passes to the element here; on the failed path above, the unique_ptr still frees the
  // control.
  wnd->SetData(control.release());
  return raw->hwnd;
}

void CSouiRealWndHandler::OnRealWndDestroy(SRealWnd* wnd) {
  if (!wnd || wnd->GetWndClass() != u"button") return;
  auto* control = static_cast<StaticControl*>(wnd->GetData());
  if (!control) return;
  // The window goes first, since its procedure still reads the control.
  if (IsWindow(control->hwnd)) DestroyWindow(control->hwnd);
  delete control;
  wnd->SetData(nullptr);
}

bool CSouiRealWndHandler::OnRealWndInit(SRealWnd*) { return false; }
bool CSouiRealWndHandler::OnRealWndSize(SRealWnd*) { return false; }

}  // namespace SOUI
