// Window objects behind handles: common state, native child windows, and
// the handle functions that act on them.
#include "backend.h"
#include "queue.h"
#include "soui/app.h"

namespace SOUI {
namespace detail {
HWND& ActiveWindow();
}
using namespace detail;

namespace {

SNativeWnd* Own(HWND hwnd) { return WindowFromHandle(hwnd); }

// Top-left of a window in screen coordinates.
CPoint ScreenOrigin(SNativeWnd* w) {
  CPoint p(w->rect_.left, w->rect_.top);
  SNativeWnd* parent = Own(w->parent_);
  while (parent && !w->IsTopLevel()) {
    p.x += parent->rect_.left;
    p.y += parent->rect_.top;
    w = parent;
    parent = Own(w->parent_);
  }
  return p;
}

void InvalidateInParent(SNativeWnd* child) {
  // A child's pixels are composed into its top-level host.
  SNativeWnd* w = child;
  CPoint off(0, 0);
  while (w && !w->IsTopLevel()) {
    off.x += w->rect_.left;
    off.y += w->rect_.top;
    w = Own(w->parent_);
  }
  if (auto* host = dynamic_cast<SHostWnd*>(w)) {
    CRect rc(0, 0, child->rect_.Width(), child->rect_.Height());
    rc.OffsetRect(off.x, off.y);
    host->InvalidateClient(rc);
  }
}

class ChildWnd : public SNativeWnd {
 public:
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == WM_PAINT && wp == 0) wp = reinterpret_cast<WPARAM>(surface_.get());
    if (proc_) return proc_(m_hWnd, msg, wp, lp);
    return DefWindowProc(m_hWnd, msg, wp, lp);
  }
  void OnHandleRectChanged(bool moved, bool sized) override {
    if (sized && surface_) surface_->Resize(CSize(rect_.Width(), rect_.Height()));
    SNativeWnd::OnHandleRectChanged(moved, sized);
  }
  void OnNativeDestroyed() override { delete this; }
};

}  // namespace

SNativeWnd::SNativeWnd() = default;

SNativeWnd::~SNativeWnd() {
  if (m_hWnd && IsWindow()) {
    DestroyChildren();
    UnregisterNativeWindow(this);
  }
}

LRESULT SNativeWnd::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (proc_) return proc_(m_hWnd, msg, wp, lp);
  return DefWindowProc(m_hWnd, msg, wp, lp);
}

BOOL SNativeWnd::CenterWindow(HWND around) {
  CRect outer;
  SNativeWnd* a = around ? Own(around) : nullptr;
  if (a) ::SOUI::GetWindowRect(around, &outer);
  else if (SApplication* app = SApplication::getSingletonPtr()) outer = app->GetBackend()->ScreenRect();
  int x = outer.left + (outer.Width() - rect_.Width()) / 2;
  int y = outer.top + (outer.Height() - rect_.Height()) / 2;
  return SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void SNativeWnd::OnHandleRectChanged(bool, bool) {
  if (!IsTopLevel()) InvalidateInParent(this);
}

void SNativeWnd::OnHandleVisibilityChanged() {
  if (!IsTopLevel()) InvalidateInParent(this);
}

void SNativeWnd::DestroyChildren() {
  std::vector<HWND> kids = children_;
  for (HWND c : kids) ::SOUI::DestroyWindow(c);
  children_.clear();
}

BOOL ShowWindow(HWND hwnd, int cmd) {
  SNativeWnd* w = Own(hwnd);
  if (!w) return FALSE;
  bool was = w->visible_;
  bool show = cmd != SW_HIDE;
  if (auto* host = dynamic_cast<SHostWnd*>(w)) {
    if (cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED) host->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    else if (cmd == SW_SHOWMAXIMIZED) host->SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE);
    else if (cmd == SW_RESTORE && (host->IsIconic() || host->IsZoomed())) host->SendMessage(WM_SYSCOMMAND, SC_RESTORE);
  }
  if (was == show) return was;
  w->visible_ = show;
  w->SendMessage(WM_SHOWWINDOW, show ? 1 : 0, 0);
  w->OnHandleVisibilityChanged();
  if (show && w->IsTopLevel() && cmd != SW_SHOWNOACTIVATE) ActiveWindow() = hwnd;
  return was;
}

BOOL IsWindowVisible(HWND hwnd) {
  SNativeWnd* w = Own(hwnd);
  while (w) {
    if (!w->visible_) return FALSE;
    if (w->IsTopLevel()) return TRUE;
    w = Own(w->parent_);
  }
  return w != nullptr;
}

BOOL DestroyWindow(HWND hwnd) {
  SNativeWnd* w = Own(hwnd);
  if (!w) return FALSE;
  w->SendMessage(WM_DESTROY);
  w->DestroyChildren();
  if (SNativeWnd* p = Own(w->parent_)) {
    auto& v = p->children_;
    v.erase(std::remove(v.begin(), v.end(), hwnd), v.end());
    if (!w->IsTopLevel() && w->visible_) InvalidateInParent(w);
  }
  UnregisterNativeWindow(w);
  HWND old = w->m_hWnd;
  w->m_hWnd = nullptr;
  if (SApplication* app = SApplication::getSingletonPtr()) app->OnWindowDestroyed(old);
  w->OnNativeDestroyed();
  return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  SNativeWnd* w = Own(hwnd);
  if (!w) return FALSE;
  CRect old = w->rect_;
  CRect rc = old;
  if (!(flags & SWP_NOMOVE)) rc.MoveToXY(x, y);
  if (!(flags & SWP_NOSIZE)) {
    rc.right = rc.left + std::max(cx, 0);
    rc.bottom = rc.top + std::max(cy, 0);
  }
  if (!(flags & SWP_NOZORDER) && w->IsTopLevel()) {
    if (after == HWND_TOPMOST) w->topmost_ = true;
    else if (after == HWND_NOTOPMOST) w->topmost_ = false;
    if (auto* host = dynamic_cast<SHostWnd*>(w))
      if (host->Backend()) host->Backend()->SetTopmost(w->topmost_);
  }
  bool moved = rc.left != old.left || rc.top != old.top;
  bool sized = rc.Width() != old.Width() || rc.Height() != old.Height();
  if (moved || sized) {
    if (!w->IsTopLevel()) InvalidateInParent(w);
    w->rect_ = rc;
    w->OnHandleRectChanged(moved, sized);
  }
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNOACTIVATE : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL) {
  return SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetWindowRect(HWND hwnd, CRect* rc) {
  SNativeWnd* w = Own(hwnd);
  if (!w || !rc) return FALSE;
  CPoint o = ScreenOrigin(w);
  *rc = CRect(o.x, o.y, o.x + w->rect_.Width(), o.y + w->rect_.Height());
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, CRect* rc) {
  SNativeWnd* w = Own(hwnd);
  if (!w || !rc) return FALSE;
  *rc = CRect(0, 0, w->rect_.Width(), w->rect_.Height());
  return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const CRect* rc, BOOL) {
  SNativeWnd* w = Own(hwnd);
  if (!w) return FALSE;
  if (auto* host = dynamic_cast<SHostWnd*>(w)) {
    host->InvalidateClient(rc ? *rc : host->ClientRect());
  } else {
    InvalidateInParent(w);
  }
  return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  SNativeWnd* w = Own(hwnd);
  while (w && !w->IsTopLevel()) w = Own(w->parent_);
  if (auto* host = dynamic_cast<SHostWnd*>(w)) host->PaintNow();
  return w != nullptr;
}

HWND GetParent(HWND hwnd) {
  SNativeWnd* w = Own(hwnd);
  return w ? w->parent_ : nullptr;
}

HWND SetParent(HWND child, HWND newParent) {
  SNativeWnd* w = Own(child);
  if (!w || w->IsTopLevel()) return nullptr;
  SNativeWnd* np = Own(newParent);
  if (!np) return nullptr;
  HWND old = w->parent_;
  if (SNativeWnd* op = Own(old)) {
    if (w->visible_) InvalidateInParent(w);
    op->children_.erase(std::remove(op->children_.begin(), op->children_.end(), child), op->children_.end());
  }
  w->parent_ = newParent;
  np->children_.push_back(child);
  if (w->visible_) InvalidateInParent(w);
  return old;
}

BOOL ClientToScreen(HWND hwnd, CPoint* pt) {
  SNativeWnd* w = Own(hwnd);
  if (!w || !pt) return FALSE;
  CPoint o = ScreenOrigin(w);
  pt->x += o.x;
  pt->y += o.y;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, CPoint* pt) {
  SNativeWnd* w = Own(hwnd);
  if (!w || !pt) return FALSE;
  CPoint o = ScreenOrigin(w);
  pt->x -= o.x;
  pt->y -= o.y;
  return TRUE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  SNativeWnd* w = Own(hwnd);
  if (!w) return FALSE;
  BOOL wasDisabled = !w->enabled_;
  w->enabled_ = enable != FALSE;
  w->SendMessage(WM_ENABLE, enable ? 1 : 0);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  SNativeWnd* w = Own(hwnd);
  return w && w->enabled_;
}

HWND CreateChildWindow(HWND parent, const CRect& rc, WNDPROC proc, const SStringW& className) {
  SNativeWnd* p = Own(parent);
  if (!p) {
    SetLastUiError("CreateChildWindow: the parent is not a window of this thread");
    return nullptr;
  }
  auto* w = new ChildWnd;
  w->className_ = className;
  w->proc_ = std::move(proc);
  w->rect_ = rc;
  w->parent_ = parent;
  IRenderTarget* rt = nullptr;
  GetRenderFactory()->CreateRenderTarget(&rt, rc.Width(), rc.Height());
  w->surface_.attach(rt);
  RegisterNativeWindow(w);
  p->children_.push_back(w->m_hWnd);
  HWND h = w->m_hWnd;
  w->SendMessage(WM_CREATE);
  return IsWindow(h) ? h : nullptr;
}

WNDPROC SetWindowProc(HWND hwnd, WNDPROC proc) {
  SNativeWnd* w = Own(hwnd);
  if (!w) return nullptr;
  WNDPROC old = w->proc_;
  if (!old) old = [](HWND h, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProc(h, m, wp, lp); };
  w->proc_ = std::move(proc);
  return old;
}

LRESULT CallWindowProc(const WNDPROC& proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return proc ? proc(hwnd, msg, wp, lp) : DefWindowProc(hwnd, msg, wp, lp);
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

IRenderTarget* GetWindowRenderTarget(HWND hwnd) {
  SNativeWnd* w = Own(hwnd);
  if (!w) return nullptr;
  if (auto* host = dynamic_cast<SHostWnd*>(w)) return host->GetBackBuffer();
  return w->surface_.get();
}

SStringW GetWindowClassName(HWND hwnd) {
  SNativeWnd* w = Own(hwnd);
  return w ? w->className_ : SStringW();
}

}  // namespace SOUI
