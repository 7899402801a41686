// Window objects behind handles: common state, native child windows, and
// the handle functions that act on them.
#include "backend.h"
#include "queue.h"
#include "soui/app.h"

namespace SOUI {
namespace detail {
void SetActiveWindow(HWND hwnd);
}
using namespace detail;

namespace {

// Gives null for a handle that is not a window of the calling thread, which is how the functions
// below refuse foreign windows.
SNativeWnd* Own(HWND hwnd) { return WindowFromHandle(hwnd); }

void InvalidateInParent(SNativeWnd* child) {
  // A child's pixels are composed into its top-level host.
  SNativeWnd* w = child;
  // Sums the offsets from the child up to its host. A child at (10, 20) inside one at (5, 5)
  // starts at (15, 25) in the host, so a 30 by 10 child marks (15, 25, 45, 35). It reads the
  // current rect_ and parent_, so a caller about to change either has to call this before the
  // change as well as after. If the chain ends without a host, nothing is marked.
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

// A child window with its own surface, driven by the procedure given to CreateChildWindow. It is
// allocated with new and deletes itself at the end of DestroyWindow.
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
  // DestroyWindow clears m_hWnd before the object is deleted, so this branch runs only for an
  // object destroyed directly while its handle is still registered.
  if (m_hWnd && IsWindow()) {
    DestroyChildren();
    UnregisterNativeWindow(this);
  }
}

LRESULT SNativeWnd::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (proc_) return proc_(m_hWnd, msg, wp, lp);
  return DefWindowProc(m_hWnd, msg, wp, lp);
}

// Half the size difference goes on each side: a 300 wide window around a 1000 wide one starting at
// 0 lands at x = 350. A window larger than its surroundings sticks out evenly on both sides.
BOOL SNativeWnd::CenterWindow(HWND around) {
  CRect outer, self;
  if (!::SOUI::GetWindowRect(m_hWnd, &self)) return FALSE;
  // A hidden window (the caller itself, before it is shown) gives no place
  // to centre on: the screen does.
  const bool usable = around && ::SOUI::IsWindowVisible(around);
  if (!usable || !::SOUI::GetWindowRect(around, &outer)) {
    if (SApplication* app = SApplication::getSingletonPtr()) outer = app->GetBackend()->ScreenRect();
  }
  int x = outer.left + (outer.Width() - self.Width()) / 2;
  int y = outer.top + (outer.Height() - self.Height()) / 2;
  return SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Marks the new place. SetWindowPosOnOwner has marked the old one before changing rect_.
void SNativeWnd::OnHandleRectChanged(bool, bool) {
  if (!IsTopLevel()) InvalidateInParent(this);
}

void SNativeWnd::OnHandleVisibilityChanged() {
  if (!IsTopLevel()) InvalidateInParent(this);
}

void SNativeWnd::DestroyChildren() {
  // DestroyWindow erases each child from children_, so the loop runs over a copy.
  std::vector<HWND> kids = children_;
  for (HWND c : kids) ::SOUI::DestroyWindow(c);
  children_.clear();
}

namespace {

// Returns whether the window was visible before, not whether the call worked. Every command except
// SW_HIDE counts as showing.
BOOL ShowOnOwner(SNativeWnd* w, int cmd) {
  HWND hwnd = w->m_hWnd;
  bool was = w->visible_;
  bool show = cmd != SW_HIDE;
  if (auto* host = dynamic_cast<SHostWnd*>(w)) {
    if (cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED) host->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    else if (cmd == SW_SHOWMAXIMIZED) host->SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE);
    else if (cmd == SW_RESTORE && (host->IsIconic() || host->IsZoomed())) host->SendMessage(WM_SYSCOMMAND, SC_RESTORE);
  }
  // The system command may have destroyed the window, so the saved handle is tested before w is
  // used again. When visibility does not change, as when a visible host is minimized, no
  // WM_SHOWWINDOW is sent.
  if (!IsWindow(hwnd) || was == show) return was;
  w->visible_ = show;
  // Published before the message, so that a handler asking for the window's state from any thread
  // sees the new value.
  PublishState(w);
  w->SendMessage(WM_SHOWWINDOW, show ? 1 : 0, 0);
  w->OnHandleVisibilityChanged();
  if (show && w->IsTopLevel() && cmd != SW_SHOWNOACTIVATE) SetActiveWindow(hwnd);
  return was;
}

BOOL SetWindowPosOnOwner(SNativeWnd* w, HWND after, int x, int y, int cx, int cy, UINT flags) {
  HWND hwnd = w->m_hWnd;
  CRect old = w->rect_;
  CRect rc = old;
  // The move comes before the size, because right and bottom are counted from the new left and
  // top. Moving (10, 10, 110, 60) to (50, 20) with size 200 by 80 gives (50, 20, 250, 100).
  if (!(flags & SWP_NOMOVE)) rc.MoveToXY(x, y);
  if (!(flags & SWP_NOSIZE)) {
    rc.right = rc.left + std::max(cx, 0);
    rc.bottom = rc.top + std::max(cy, 0);
  }
  // Only the topmost setting is taken from after; other values leave topmost_ as it is, and child
  // windows ignore it.
  if (!(flags & SWP_NOZORDER) && w->IsTopLevel()) {
    if (after == HWND_TOPMOST) w->topmost_ = true;
    else if (after == HWND_NOTOPMOST) w->topmost_ = false;
    if (auto* host = dynamic_cast<SHostWnd*>(w))
      if (host->Backend()) host->Backend()->SetTopmost(w->topmost_);
  }
  bool moved = rc.left != old.left || rc.top != old.top;
  bool sized = rc.Width() != old.Width() || rc.Height() != old.Height();
  if (moved || sized) {
    // Marks the old area while rect_ still describes it; otherwise the vacated pixels would stay
    // on the host.
    if (!w->IsTopLevel()) InvalidateInParent(w);
    w->rect_ = rc;
    PublishState(w);
    w->OnHandleRectChanged(moved, sized);
  }
  // The size change can send messages, and a handler may destroy the window, so w is not used
  // again until the handle is checked.
  if (!IsWindow(hwnd)) return TRUE;
  if (flags & SWP_SHOWWINDOW) ShowOnOwner(w, (flags & SWP_NOACTIVATE) ? SW_SHOWNOACTIVATE : SW_SHOW);
  if ((flags & SWP_HIDEWINDOW) && IsWindow(hwnd)) ShowOnOwner(w, SW_HIDE);
  return TRUE;
}

}  // namespace

// Changes are carried out on the window's thread (CallOnOwner); reads come
// from the state each window publishes, so they need no round trip.

BOOL ShowWindow(HWND hwnd, int cmd) {
  return static_cast<BOOL>(CallOnOwner(hwnd, [cmd](SNativeWnd* w) -> LRESULT { return ShowOnOwner(w, cmd); }));
}

BOOL IsWindowVisible(HWND hwnd) { return VisibleOnScreen(hwnd); }

// The order matters. WM_DESTROY goes out while the handle and children still exist, then the
// children go, then the window leaves its parent, and only then is it unregistered.
BOOL DestroyWindow(HWND hwnd) {
  SNativeWnd* w = Own(hwnd);  // as on Windows, only the window's own thread destroys it
  if (!w) return FALSE;
  w->SendMessage(WM_DESTROY);
  w->DestroyChildren();
  if (SNativeWnd* p = Own(w->parent_)) {
    auto& v = p->children_;
    v.erase(std::remove(v.begin(), v.end(), hwnd), v.end());
    // Needs rect_ and parent_, so it runs before the object is taken apart.
    if (!w->IsTopLevel() && w->visible_) InvalidateInParent(w);
  }
  UnregisterNativeWindow(w);
  HWND old = w->m_hWnd;
  // Cleared so that the destructor does not unregister the window a second time.
  w->m_hWnd = nullptr;
  if (SApplication* app = SApplication::getSingletonPtr()) app->OnWindowDestroyed(old);
  // May delete w, so nothing after this line can use it.
  w->OnNativeDestroyed();
  return TRUE;
}

// With SWP_ASYNCWINDOWPOS the result tells only whether the request was queued. The arguments are
// captured by value because the caller may have returned by the time it runs.
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  if (flags & SWP_ASYNCWINDOWPOS)
    return QueueForOwner(hwnd, [=](SNativeWnd* w) { SetWindowPosOnOwner(w, after, x, y, cx, cy, flags); });
  return static_cast<BOOL>(CallOnOwner(hwnd, [=](SNativeWnd* w) -> LRESULT {
    return SetWindowPosOnOwner(w, after, x, y, cx, cy, flags);
  }));
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL) {
  return SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

// A child's own rectangle is relative to its parent, so only its size is used here and the
// position comes from ScreenOriginOf.
BOOL GetWindowRect(HWND hwnd, CRect* rc) {
  WindowState s;
  CPoint o;
  if (!rc || !ReadState(hwnd, &s) || !ScreenOriginOf(hwnd, &o)) return FALSE;
  *rc = CRect(o.x, o.y, o.x + s.rect.Width(), o.y + s.rect.Height());
  return TRUE;
}

// There is no separate frame area: the client rectangle is the window's full size, moved to (0,
// 0).
BOOL GetClientRect(HWND hwnd, CRect* rc) {
  WindowState s;
  if (!rc || !ReadState(hwnd, &s)) return FALSE;
  *rc = CRect(0, 0, s.rect.Width(), s.rect.Height());
  return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const CRect* rc, BOOL) {
  // Kept apart from the rectangle so that null, meaning everything, is not confused with an empty
  // one. For a window that is not a host, the rectangle is ignored and its whole area is marked.
  bool whole = rc == nullptr;
  CRect area = rc ? *rc : CRect();
  return static_cast<BOOL>(CallOnOwner(hwnd, [whole, area](SNativeWnd* w) -> LRESULT {
    if (auto* host = dynamic_cast<SHostWnd*>(w)) {
      host->InvalidateClient(whole ? host->ClientRect() : area);
    } else {
      InvalidateInParent(w);
    }
    return TRUE;
  }));
}

BOOL UpdateWindow(HWND hwnd) {
  // Painting happens in the host, so a child's request climbs to the top-level window. A broken
  // parent chain returns FALSE.
  return static_cast<BOOL>(CallOnOwner(hwnd, [](SNativeWnd* w) -> LRESULT {
    while (w && !w->IsTopLevel()) w = Own(w->parent_);
    if (auto* host = dynamic_cast<SHostWnd*>(w)) host->PaintNow();
    return w != nullptr;
  }));
}

HWND GetParent(HWND hwnd) {
  WindowState s;
  return ReadState(hwnd, &s) ? s.parent : nullptr;
}

namespace {

// With the child's thread current.
HWND SetParentOnOwner(SNativeWnd* w, HWND newParent) {
  HWND child = w->m_hWnd;
  HWND moved = nullptr;
  // Windows of registered classes are tried first; when this returns true, moved is the final
  // answer.
  if (ReparentClassWindow(w, newParent, &moved)) return moved;
  if (w->IsTopLevel()) {
    SetLastUiError("SetParent: a host window stays top-level");
    return nullptr;
  }
  // Children are composed and driven by their parent's thread.
  SNativeWnd* np = Own(newParent);
  if (!np) {
    SetLastUiError(newParent ? "SetParent: the new parent is not a window of the child's thread"
                             : "SetParent: only a window of a registered class can become top-level");
    return nullptr;
  }
  // Climbs from the new parent, starting with the parent itself, so making a window its own parent
  // is caught too. It runs before any list changes, which leaves a refused call without effect.
  for (HWND p = newParent; p; p = GetParent(p)) {
    if (p == child) {
      SetLastUiError("SetParent: a window cannot become its own descendant");
      return nullptr;
    }
  }
  HWND old = w->parent_;
  if (SNativeWnd* op = Own(old)) {
    // The area is marked under the old parent before parent_ changes, and again under the new one
    // afterwards. rect_ keeps its numbers, which now count from the new parent.
    if (w->visible_) InvalidateInParent(w);
    op->children_.erase(std::remove(op->children_.begin(), op->children_.end(), child), op->children_.end());
  }
  w->parent_ = newParent;
  PublishState(w);
  // The child joins at the end, so it becomes the last sibling for GetWindow, even when the parent
  // stays the same.
  np->children_.push_back(child);
  if (w->visible_) InvalidateInParent(w);
  return old;
}

}  // namespace

// Null means either failure or that there was no parent before.
HWND SetParent(HWND child, HWND newParent) {
  LRESULT r = CallOnOwner(child, [newParent](SNativeWnd* w) -> LRESULT {
    return reinterpret_cast<LRESULT>(SetParentOnOwner(w, newParent));
  });
  return reinterpret_cast<HWND>(r);
}

BOOL ShowWindowAsync(HWND hwnd, int cmd) {
  // The result says only that the request was queued; the earlier visibility is lost.
  return QueueForOwner(hwnd, [cmd](SNativeWnd* w) { ShowOnOwner(w, cmd); });
}

BOOL MoveWindowAsync(HWND hwnd, int x, int y, int cx, int cy, BOOL) {
  return QueueForOwner(hwnd, [=](SNativeWnd* w) {
    SetWindowPosOnOwner(w, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

BOOL SetParentAsync(HWND child, HWND newParent) {
  // Failures inside the queued call do not reach the caller, who learns only whether it was
  // queued.
  return QueueForOwner(child, [newParent](SNativeWnd* w) { SetParentOnOwner(w, newParent); });
}

// Siblings follow the order of children_, which is the order of being added. Both ends give null,
// and top-level windows have no siblings here.
HWND GetWindow(HWND hwnd, UINT cmd) {
  LRESULT r = CallOnOwner(hwnd, [cmd](SNativeWnd* w) -> LRESULT {
    HWND self = w->m_hWnd;
    if (cmd == GW_CHILD) return reinterpret_cast<LRESULT>(w->children_.empty() ? nullptr : w->children_.front());
    if (cmd != GW_HWNDNEXT && cmd != GW_HWNDPREV) return 0;
    SNativeWnd* p = w->IsTopLevel() ? nullptr : Own(w->parent_);
    if (!p) return 0;
    auto& kids = p->children_;
    auto it = std::find(kids.begin(), kids.end(), self);
    if (it == kids.end()) return 0;
    if (cmd == GW_HWNDNEXT) return reinterpret_cast<LRESULT>(it + 1 == kids.end() ? nullptr : *(it + 1));
    return reinterpret_cast<LRESULT>(it == kids.begin() ? nullptr : *(it - 1));
  });
  return reinterpret_cast<HWND>(r);
}

BOOL ClientToScreen(HWND hwnd, CPoint* pt) {
  CPoint o;
  if (!pt || !ScreenOriginOf(hwnd, &o)) return FALSE;
  // Adds the window's screen origin in place: with the origin at (100, 50), (5, 5) becomes (105,
  // 55). ScreenToClient subtracts it again. On failure the point is unchanged.
  pt->x += o.x;
  pt->y += o.y;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, CPoint* pt) {
  CPoint o;
  if (!pt || !ScreenOriginOf(hwnd, &o)) return FALSE;
  pt->x -= o.x;
  pt->y -= o.y;
  return TRUE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  return static_cast<BOOL>(CallOnOwner(hwnd, [enable](SNativeWnd* w) -> LRESULT {
    // Taken before the change, because the result tells whether the window was disabled until now.
    // WM_ENABLE is sent even when the state stays the same.
    BOOL wasDisabled = !w->enabled_;
    w->enabled_ = enable != FALSE;
    PublishState(w);
    w->SendMessage(WM_ENABLE, enable ? 1 : 0);
    return wasDisabled;
  }));
}

BOOL IsWindowEnabled(HWND hwnd) {
  WindowState s;
  return ReadState(hwnd, &s) && s.enabled;
}

BOOL SetWindowText(HWND hwnd, const SStringW& text) {
  return static_cast<BOOL>(CallOnOwner(hwnd, [text](SNativeWnd* w) -> LRESULT {
    if (auto* host = dynamic_cast<SHostWnd*>(w)) {
      host->SetTitle(text);
    } else {
      // Stored without a message to the window. An edit control notices the difference from its
      // published text on its next message and rebuilds its lines.
      w->text_ = text;
      PublishState(w);
    }
    return TRUE;
  }));
}

SStringW GetWindowText(HWND hwnd) {
  WindowState s;
  return ReadState(hwnd, &s) ? s.text : SStringW();
}

HWND CreateChildWindow(HWND parent, const CRect& rc, WNDPROC proc, const SStringW& className) {
  SNativeWnd* p = Own(parent);
  if (!p) {
    SetLastUiError("CreateChildWindow: the parent is not a window of this thread");
    return nullptr;
  }
  auto* w = new ChildWnd;
  w->className_ = className;
  // Set before WM_CREATE is sent, so the procedure sees that message too.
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
  // The procedure may destroy the window during WM_CREATE; the caller then gets null instead of a
  // dead handle.
  return IsWindow(h) ? h : nullptr;
}

// The result is meant for CallWindowProc. A window without a procedure yields one that calls
// DefWindowProc, so the caller can chain either way. Passing an empty procedure returns the window
// to its default handling.
WNDPROC SetWindowProc(HWND hwnd, WNDPROC proc) {
  WNDPROC old;
  // The caller waits for the call, so its locals may be used from the window's thread.
  CallOnOwner(hwnd, [&](SNativeWnd* w) -> LRESULT {
    old = w->proc_;
    if (!old) old = [](HWND h, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProc(h, m, wp, lp); };
    w->proc_ = std::move(proc);
    return TRUE;
  });
  return old;
}

LRESULT CallWindowProc(const WNDPROC& proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return proc ? proc(hwnd, msg, wp, lp) : DefWindowProc(hwnd, msg, wp, lp);
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  // A procedure that handles WM_CLOSE itself and does not pass it on keeps the window open. Once
  // this has run, the handle may be dead.
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  if (msg == WM_SETCURSOR) SetCursor(LoadCursor(nullptr, IDC_ARROW));
  return 0;
}

// Works only on the window's own thread. A host gives its back buffer and other windows their own
// surface, which goes away with the window.
IRenderTarget* GetWindowRenderTarget(HWND hwnd) {
  SNativeWnd* w = Own(hwnd);
  if (!w) return nullptr;
  if (auto* host = dynamic_cast<SHostWnd*>(w)) return host->GetBackBuffer();
  return w->surface_.get();
}

SStringW GetWindowClassName(HWND hwnd) {
  WindowState s;
  return ReadState(hwnd, &s) ? s.className : SStringW();
}

}  // namespace SOUI
