// Host windows: a layout's control tree inside a window with a handle,
// input routing, composition of the back buffer, and modal dialogs.
#include "backend.h"
#include "queue.h"
#include "soui/app.h"
#include "soui/controls.h"
#include "soui/hostwnd.h"
#include "video_frames.h"

namespace SOUI {
namespace detail {
void SetActiveWindow(HWND hwnd);
bool LoadLayoutInto(const SStringW& name, SWindow* root, SHostWnd* host, CSize* size, SStringW* title,
                    std::map<SStringW, SStringW>* hostAttrs);
}
using namespace detail;

SHostWnd::SHostWnd(const SStringW& layoutName) : layout_(layoutName) { className_ = u"SOUIHOST"; }

// The window goes before the tree, because WM_DESTROY is still passed on to root_.
SHostWnd::~SHostWnd() {
  if (m_hWnd && ::SOUI::IsWindow(m_hWnd)) ::SOUI::DestroyWindow(m_hWnd);
  delete root_;
}

HWND SHostWnd::Create(HWND parent, int x, int y, int cx, int cy) { return Create(parent, 0, 0, x, y, cx, cy); }

// A second call returns the existing handle and changes nothing. The two DWORD style arguments are
// ignored.
HWND SHostWnd::Create(HWND parent, DWORD, DWORD, int x, int y, int cx, int cy) {
  if (m_hWnd) return m_hWnd;
  SApplication* app = SApplication::getSingletonPtr();
  if (!app) {
    SetLastUiError("SHostWnd::Create: no SApplication");
    return nullptr;
  }
  auto* root = new SWindow;
  CSize size(0, 0);
  std::map<SStringW, SStringW> attrs;
  // The layout is loaded into a fresh root, so a failed load leaves the previous tree in place.
  if (!layout_.empty() && !LoadLayoutInto(layout_, root, this, &size, &title_, &attrs)) {
    delete root;
    return nullptr;
  }
  delete root_;
  root_ = root;
  // A missing attribute reads as an empty string, so the flags below default to false.
  auto attr = [&](const char16_t* n) { auto it = attrs.find(n); return it == attrs.end() ? SStringW() : it->second; };
  translucent_ = attr(u"translucent") == u"1";
  appWnd_ = attr(u"appwnd") == u"1";
  if (!attr(u"minsize").empty()) {
    std::string ms = attr(u"minsize").ToUtf8();
    // Expects "width,height"; with only one number the height keeps its earlier value.
    std::sscanf(ms.c_str(), "%d,%d", &minWidth_, &minHeight_);
  }
  // Each side takes the caller's size, then the layout's, then the default. The message box passes
  // no size and so gets 380 by 170 from its layout.
  int w = cx > 0 ? cx : (size.cx > 0 ? size.cx : 400);
  int h = cy > 0 ? cy : (size.cy > 0 ? size.cy : 300);
  rect_ = CRect(x, y, x + w, y + h);
  parent_ = parent;
  RegisterNativeWindow(this);
  // The back buffer is made by the first paint: a window made hidden and
  // kept so (the players' and the tips' dialogs) holds none.
  // GTK belongs to one thread; a host made on another thread (a video window
  // thread, say) works as a headless window there.
  UiBackend* ui = app->GetBackend();
  if (ui->OwnsThread() || app->IsHeadless()) backend_ = ui->CreateWindow(this);
  else if (classWindow_) backend_ = ui->CreateWindowOffThread(this);
  // Reached when no branch above gave a backend, as for an ordinary host created off the GTK
  // thread; the lines below rely on backend_ being set.
  if (!backend_) backend_ = CreateHeadlessBackend()->CreateWindow(this);
  backend_->SetRect(rect_);
  backend_->SetTitle(title_);
  root_->SetContainerInternal(this);
  // A WM_CREATE handler may destroy the window, so the handle is kept aside to ask afterwards
  // whether it still exists.
  HWND self = m_hWnd;
  SendMessage(WM_CREATE);
  if (!::SOUI::IsWindow(self)) return nullptr;
  // Tells every control below the root of its creation, parents before their children; the root
  // itself gets no WM_CREATE.
  std::function<void(SWindow*)> create = [&](SWindow* wnd) {
    wnd->SSendMessage(WM_CREATE);
    for (SWindow* c : wnd->GetChildren()) create(c);
  };
  root_->SetRectInternal(ClientRect());
  for (SWindow* c : root_->GetChildren()) create(c);
  // The base WM_SIZE handler lays the tree out again and clears this flag. If a derived class
  // keeps WM_SIZE to itself, the flag stays set and the first PaintNow does the layout.
  relayout_ = true;
  SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(w, h));
  InvalidateClient(ClientRect());
  return m_hWnd;
}

void SHostWnd::SetTitle(const SStringW& title) {
  title_ = title;
  PublishState(this);
  if (backend_) backend_->SetTitle(title);
}

LRESULT SHostWnd::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  LRESULT result = 0;
  // Sending a message from a handler enters this method again, so the flag is saved and restored
  // for the outer message.
  BOOL saved = msgHandled_;
  msgHandled_ = TRUE;
  BOOL handled = ProcessWindowMessage(m_hWnd, msg, wp, lp, result, 0);
  // A derived class sees each message first; what it returns FALSE for goes to the base handler,
  // called by its qualified name to avoid the override.
  if (!handled) handled = SHostWnd::ProcessWindowMessage(m_hWnd, msg, wp, lp, result, 0);
  msgHandled_ = saved;
  return result;
}

BOOL SHostWnd::ProcessWindowMessage(HWND, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD) {
  result = 0;
  switch (msg) {
    case WM_CLOSE:
      ::SOUI::DestroyWindow(m_hWnd);
      return TRUE;
    case WM_DESTROY: {
      if (root_) root_->SSendMessage(WM_DESTROY);
      return TRUE;
    }
    case WM_SIZE:
      if (root_) {
        root_->SetRectInternal(ClientRect());
        relayout_ = false;
        InvalidateClient(ClientRect());
      }
      return TRUE;
    case WM_SHOWWINDOW:
      if (root_) root_->SSendMessage(WM_SHOWWINDOW, wp, 0);
      return TRUE;
    case WM_SYSCOMMAND: {
      // Windows reserves the low four bits of a system command, so they are masked off before
      // comparing.
      WPARAM cmd = wp & 0xFFF0;
      if (cmd == SC_MINIMIZE) {
        minimized_ = true;
        if (backend_) backend_->Minimize(true);
        SendMessage(WM_SIZE, SIZE_MINIMIZED, MAKELPARAM(rect_.Width(), rect_.Height()));
      } else if (cmd == SC_MAXIMIZE) {
        if (minimized_) { minimized_ = false; if (backend_) backend_->Minimize(false); }
        // The rectangle is saved only on the change to maximized; a repeated SC_MAXIMIZE would
        // otherwise overwrite it with the screen's size. The flag is set before SetWindowPos so
        // that OnHandleRectChanged reports SIZE_MAXIMIZED.
        if (!maximized_) {
          restoreRect_ = rect_;
          maximized_ = true;
          CRect screen = SApplication::getSingleton().GetBackend()->ScreenRect();
          ::SOUI::SetWindowPos(m_hWnd, nullptr, screen.left, screen.top, screen.Width(), screen.Height(), SWP_NOZORDER);
        }
        SendMessage(WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(rect_.Width(), rect_.Height()));
      } else if (cmd == SC_RESTORE) {
        // Restore undoes one step at a time: a window minimized while maximized comes back
        // maximized, and a second SC_RESTORE returns it to restoreRect_.
        if (minimized_) {
          minimized_ = false;
          if (backend_) backend_->Minimize(false);
        } else if (maximized_) {
          maximized_ = false;
          ::SOUI::SetWindowPos(m_hWnd, nullptr, restoreRect_.left, restoreRect_.top, restoreRect_.Width(),
                               restoreRect_.Height(), SWP_NOZORDER);
        }
        SendMessage(WM_SIZE, maximized_ ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(rect_.Width(), rect_.Height()));
      } else if (cmd == SC_CLOSE) {
        // Posted rather than sent, so this command finishes before the window is destroyed.
        PostMessage(WM_CLOSE);
      }
      return TRUE;
    }
    case WM_ACTIVATE:
      // A low word of 0 means the window is being deactivated.
      if (LOWORD(wp) != 0) SetActiveWindow(m_hWnd);
      return TRUE;
    case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_RBUTTONDBLCLK: case WM_MBUTTONDOWN:
    case WM_MBUTTONUP: case WM_MBUTTONDBLCLK: case WM_MOUSEWHEEL: case WM_MOUSELEAVE:
      DispatchMouse(msg, wp, lp);
      return TRUE;
    case WM_KEYDOWN: case WM_KEYUP: case WM_CHAR: case WM_SYSKEYDOWN: case WM_SYSKEYUP:
    case WM_SYSCHAR: case WM_DEADCHAR: case WM_SYSDEADCHAR: case WM_UNICHAR:
      DispatchKey(msg, wp, lp);
      return TRUE;
    case WM_PAINT:
      PaintNow();
      return TRUE;
    default:
      return FALSE;
  }
}

SWindow* SHostWnd::FindChildByName(const SStringW& name, int depth) const {
  return root_ ? root_->FindChildByName(name, depth) : nullptr;
}
SWindow* SHostWnd::FindChildByID(int id, int depth) const { return root_ ? root_->FindChildByID(id, depth) : nullptr; }

BOOL SHostWnd::AnimateHostWindow(DWORD, DWORD flags) {
  // Animations are instant: the end state is what the callers rely on.
  return ::SOUI::ShowWindow(m_hWnd, (flags & AW_HIDE) ? SW_HIDE : SW_SHOW);
}

void SHostWnd::SetFocusSwnd(SWND swnd) {
  if (focus_ == swnd) return;
  SWND old = focus_;
  // The new focus is stored before either control is told, so a handler that asks for the same
  // focus again returns at once. Each control receives the other's handle in wParam.
  focus_ = swnd;
  if (SWindow* o = SWindow::FromSwnd(old)) o->SSendMessage(WM_KILLFOCUS, static_cast<WPARAM>(swnd));
  if (SWindow* n = SWindow::FromSwnd(swnd)) n->SSendMessage(WM_SETFOCUS, static_cast<WPARAM>(old));
  // Keys reach DispatchKey through the host's window, so the host needs the native focus for its
  // control to hear them.
  if (swnd && ::SOUI::GetFocus() != m_hWnd) ::SOUI::SetFocus(m_hWnd);
}

// Returns the previous holder; passing 0 drops the capture.
SWND SHostWnd::SetCaptureSwnd(SWND swnd) {
  SWND old = capture_;
  capture_ = swnd;
  // The control that loses the capture hears of it, as with native windows.
  if (old != 0 && old != swnd)
    if (SWindow* o = SWindow::FromSwnd(old)) o->SSendMessage(WM_CAPTURECHANGED, 0, 0);
  return old;
}

bool SHostWnd::ReleaseCaptureSwnd(SWND swnd) {
  // Only the current holder can release, so a control that lost the capture cannot take it from
  // its successor.
  if (capture_ != swnd) return false;
  capture_ = 0;
  if (SWindow* o = SWindow::FromSwnd(swnd)) o->SSendMessage(WM_CAPTURECHANGED, 0, 0);
  return true;
}

void SHostWnd::InvalidateClient(const CRect& rc) {
  CRect r = rc.Intersect(ClientRect());
  // With a layout pending even an empty area asks for a paint, because PaintNow will then lay out
  // and mark the whole client area dirty.
  if (r.IsRectEmpty() && !relayout_) return;
  dirty_ = dirty_.Union(r);
  if (m_hWnd) RequestPaint(m_hWnd);
}

// Lets controls measure before the first paint without allocating a full back buffer; a 1 by 1
// target is made once and kept for that.
IRenderTarget* SHostWnd::MeasureTarget() {
  if (back_) return back_.get();
  if (!measure_) {
    IRenderTarget* rt = nullptr;
    GetRenderFactory()->CreateRenderTarget(&rt, 1, 1);
    measure_.attach(rt);
  }
  return measure_.get();
}

IRenderTarget* SHostWnd::GetBackBuffer() {
  if (!back_) {
    IRenderTarget* rt = nullptr;
    // A window may have no width or height, so each side of the buffer is at least 1.
    GetRenderFactory()->CreateRenderTarget(&rt, std::max(1, rect_.Width()), std::max(1, rect_.Height()));
    back_.attach(rt);
  }
  return back_.get();
}

void SHostWnd::SetObscured(bool obscured) {
  // A window of a registered class is composed into its parent from its buffer.
  if (obscured == obscured_ || (obscured && classWindow_)) return;
  obscured_ = obscured;
  dirty_ = ClientRect();
  // The buffer is freed while nobody can see the window. The whole client area was marked dirty
  // above, so a new buffer is filled completely once the window shows again.
  if (obscured) back_.reset();
  if (root_) root_->OnContainerObscured(obscured);
  if (!obscured && m_hWnd) RequestPaint(m_hWnd);
}

// Does nothing unless something is dirty or a layout is pending, so callers may use it freely to
// bring positions and pixels up to date.
void SHostWnd::PaintNow() {
  if (!root_ || obscured_) return;
  if (relayout_) {
    relayout_ = false;
    root_->SetRectInternal(ClientRect());
    dirty_ = ClientRect();
  }
  if (dirty_.IsRectEmpty()) return;
  CRect rc = dirty_;
  // Cleared before composing, so that an area invalidated during painting is kept for the next
  // paint.
  dirty_ = CRect();
  Compose(rc);
  if (backend_) backend_->Present(rc);
}

// Paints from back to front: the controls, the host's video frame, the native child windows, and
// last an open drop-down list, which must cover them all.
void SHostWnd::Compose(const CRect& rc) {
  IRenderTarget* rt = GetBackBuffer();
  rt->PushClipRect(rc);
  PaintContent(rt, rc);
  DrawVideoFrame(m_hWnd, rt, ClientRect());
  ComposeChildren(rt, m_hWnd, CPoint(0, 0), rc);
  if (auto* combo = dynamic_cast<SComboBox*>(dropdown_)) combo->PaintDropDown(rt);
  rt->PopClip();
}

void SHostWnd::PaintContent(IRenderTarget* rt, const CRect& rc) {
  rt->ClearRect(rc, translucent_ ? kColorNone : RGBA(255, 255, 255));
  root_->RedrawRegion(rt, rc);
}

// Child rectangles are relative to their parent, so origin carries the parent's position in the
// host: a child at (10, 20) holding one at (5, 5) draws the latter at (15, 25).
void SHostWnd::ComposeChildren(IRenderTarget* rt, HWND parent, CPoint origin, const CRect& clip) {
  SNativeWnd* p = WindowFromHandle(parent);
  if (!p) return;
  for (HWND c : p->children_) {
    SNativeWnd* w = WindowFromHandle(c);
    if (!w || !w->visible_) continue;
    CRect r = w->rect_;
    r.OffsetRect(origin.x, origin.y);
    CRect area = r.Intersect(clip);
    if (area.IsRectEmpty()) continue;
    // The child brings its own surface up to date before it is copied below.
    w->SendMessage(WM_PAINT, 0, 0);
    // A posted video frame covers what the procedure painted.
    DrawVideoFrame(c, w->surface_.get(), CRect(0, 0, w->rect_.Width(), w->rect_.Height()));
    if (w->surface_) {
      rt->PushClipRect(area);
      rt->DrawBitmap(r, w->surface_->GetCurrentBitmap(), 0, 0, 255);
      rt->PopClip();
    }
    // Passing area instead of clip keeps deeper children inside the visible part of all their
    // ancestors.
    ComposeChildren(rt, c, r.TopLeft(), area);
  }
}

// Gives a control direct access to the back buffer, clipped to rc. The null result means nothing
// would be seen, and OnReleaseRenderTarget accepts it; any other target must go back there so that
// its clip is popped and the area presented.
IRenderTarget* SHostWnd::OnGetRenderTarget(const CRect& rc, int) {
  // Drawn when the window is seen again, all of it.
  if (obscured_ || rc.Intersect(ClientRect()).IsRectEmpty()) return nullptr;
  IRenderTarget* rt = GetBackBuffer();
  rt->PushClipRect(rc);
  return rt;
}

void SHostWnd::OnReleaseRenderTarget(IRenderTarget* rt, const CRect& rc, int) {
  if (!rt) return;
  rt->PopClip();
  if (backend_) backend_->Present(rc);
}

HWND SHostWnd::NativeChildAt(CPoint pt, CPoint* local) const {
  // Topmost child window under the point, depth first from the last child.
  std::function<HWND(HWND, CPoint)> find = [&](HWND parent, CPoint p) -> HWND {
    SNativeWnd* pw = WindowFromHandle(parent);
    if (!pw) return nullptr;
    // ComposeChildren draws later children over earlier ones, so the search runs backwards to meet
    // the topmost first.
    for (auto it = pw->children_.rbegin(); it != pw->children_.rend(); ++it) {
      SNativeWnd* w = WindowFromHandle(*it);
      if (!w || !w->visible_ || !w->rect_.PtInRect(p)) continue;
      CPoint inner(p.x - w->rect_.left, p.y - w->rect_.top);
      if (HWND deeper = find(*it, inner)) return deeper;
      // Written only for the innermost window hit; local is left untouched when there is none.
      if (local) *local = inner;
      return *it;
    }
    return nullptr;
  };
  return find(m_hWnd, pt);
}

bool SHostWnd::RouteToNativeChild(UINT msg, WPARAM wp, CPoint pt) {
  CPoint local;
  HWND target = nullptr;
  // A child that took the left press keeps getting the mouse until the release, even with the
  // pointer outside it, so dragging in it works.
  if (childCapture_ && ::SOUI::IsWindow(childCapture_)) {
    target = childCapture_;
    // ScreenToClient takes pt for a screen point though it is relative to the host, and adding the
    // host's screen origin corrects this. With the host at (100, 50), the child at screen (130,
    // 70) and pt (40, 30), the result is (-90, -40), then (10, 10).
    local = pt;
    ::SOUI::ScreenToClient(target, &local);
    CPoint hostOrigin(0, 0);
    ::SOUI::ClientToScreen(m_hWnd, &hostOrigin);
    local.x += hostOrigin.x;
    local.y += hostOrigin.y;
  } else {
    target = NativeChildAt(pt, &local);
  }
  if (!target) return false;
  if (msg == WM_LBUTTONDOWN) childCapture_ = target;
  // Ended before the release is delivered; this message still goes to target, chosen above.
  if (msg == WM_LBUTTONUP) childCapture_ = nullptr;
  if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) ::SOUI::SetFocus(target);
  // As on Windows, the window under the mouse picks the cursor first; its
  // default procedure sets the arrow.
  if (msg == WM_MOUSEMOVE)
    ::SOUI::SendMessage(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target), MAKELPARAM(kHitClient, msg));
  ::SOUI::SendMessage(target, msg, wp, MAKELPARAM(local.x, local.y));
  return true;
}

void SHostWnd::UpdatePointer(HWND now) {
  if (now == pointerWnd_) return;
  HWND old = pointerWnd_;
  pointerWnd_ = now;
  // A child that asked for it (TrackMouseEvent) hears once that the mouse left it.
  if (old && old != m_hWnd && CurrentQueue()->leaveTracked.erase(old)) ::SOUI::PostMessage(old, WM_MOUSELEAVE);
}

// Offers a mouse message to an open drop-down, then to a native child window, then to the control
// with the capture or under the point; the first to take it ends the search.
void SHostWnd::DispatchMouse(UINT msg, WPARAM wp, LPARAM lp) {
  if (!root_) return;
  // Hit testing needs current positions, so a pending layout is done first.
  if (relayout_) PaintNow();
  CPoint pt(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
  if (msg == WM_MOUSELEAVE) {
    UpdatePointer(nullptr);
    LeaveMouseHost(m_hWnd);
    UpdateHover(nullptr, pt);
    return;
  }
  SetMouseHost(m_hWnd);
  if (msg != WM_MOUSEWHEEL) {
    HWND under = NativeChildAt(pt, nullptr);
    UpdatePointer(under ? under : m_hWnd);
  }
  if (auto* combo = dynamic_cast<SComboBox*>(dropdown_)) {
    if (combo->OnDropDownMouse(msg, pt)) return;
  }
  // The wheel goes to a native child under the mouse too, in its client
  // coordinates; it does not follow a child's mouse capture.
  if (msg == WM_MOUSEWHEEL) {
    CPoint local;
    if (HWND child = NativeChildAt(pt, &local)) {
      ::SOUI::SendMessage(child, msg, wp, MAKELPARAM(local.x, local.y));
      return;
    }
  } else if (RouteToNativeChild(msg, wp, pt)) {
    // The pointer is over a native window, so no control of the tree is hovered.
    UpdateHover(nullptr, pt);
    return;
  }
  SWindow* target = nullptr;
  if (capture_) target = SWindow::FromSwnd(capture_);
  if (!target) target = SWindow::FromSwnd(root_->SwndFromPoint(pt));
  // Under capture the messages go to the holder, but hover still follows the control really under
  // the pointer.
  UpdateHover(capture_ ? SWindow::FromSwnd(root_->SwndFromPoint(pt)) : target, pt);
  if (!target) return;
  if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) {
    // Focus moves before the press is delivered, so the control handles the press already focused.
    if (target->IsFocusable() && !target->IsDisabled(true)) target->SetFocus();
    if (::SOUI::GetFocus() != m_hWnd) ::SOUI::SetFocus(m_hWnd);
  }
  if (msg == WM_MOUSEWHEEL) {
    // The wheel climbs from the control to its parents until one handles it, so a scrolling
    // container works with the pointer over its contents.
    for (SWindow* w = target; w; w = w->GetParent()) {
      if (w->SSendMessage(msg, wp, lp)) break;
    }
    return;
  }
  if (msg == WM_MOUSEMOVE) {
    // A control that does not choose a cursor gets the arrow, which also replaces the one set by
    // the control left behind.
    if (!target->SSendMessage(WM_SETCURSOR, 0, lp)) ::SOUI::SetCursor(::SOUI::LoadCursor(nullptr, IDC_ARROW));
  }
  // Disabled controls still hear moves, but no presses, releases or double clicks.
  if (!target->IsDisabled(true) || msg == WM_MOUSEMOVE) target->SSendMessage(msg, wp, lp);
}

void SHostWnd::UpdateHover(SWindow* target, CPoint pt) {
  SWND now = target ? target->GetSwnd() : 0;
  if (now == hover_) return;
  SWND old = hover_;
  // Stored before the messages go out, so a handler that leads back here with the same target does
  // nothing.
  hover_ = now;
  if (SWindow* o = SWindow::FromSwnd(old)) o->SSendMessage(WM_MOUSELEAVE);
  if (SWindow* n = SWindow::FromSwnd(now)) n->SSendMessage(WM_MOUSEHOVER, 0, MAKELPARAM(pt.x, pt.y));
}

void SHostWnd::DispatchKey(UINT msg, WPARAM wp, LPARAM lp) {
  // A native child with the keyboard focus (an edit window) takes the keys.
  HWND focus = ::SOUI::GetFocus();
  // Walks up from the focused window; if the walk reaches this host, the key belongs to that child
  // and not to the control tree.
  if (focus && focus != m_hWnd) {
    HWND p = ::SOUI::GetParent(focus);
    while (p && p != m_hWnd) p = ::SOUI::GetParent(p);
    if (p == m_hWnd) {
      ::SOUI::SendMessage(focus, msg, wp, lp);
      return;
    }
  }
  if (auto* combo = dynamic_cast<SComboBox*>(dropdown_)) {
    // An open drop-down takes only key presses; characters and key releases go on to the focused
    // control.
    if (msg == WM_KEYDOWN) { combo->SSendMessage(msg, wp, lp); return; }
  }
  SWindow* target = SWindow::FromSwnd(focus_);
  if (target && !target->IsDisabled(true)) target->SSendMessage(msg, wp, lp);
}

void SHostWnd::CloseDropdown() {
  if (auto* combo = dynamic_cast<SComboBox*>(dropdown_)) combo->ShowDropDown(false);
}

// Queued rather than handled at once, so control code does not run inside the backend's callback.
void SHostWnd::OnMouseFromBackend(UINT msg, WPARAM wp, CPoint pt) { PostMessage(msg, wp, MAKELPARAM(pt.x, pt.y)); }

void SHostWnd::OnHandleRectChanged(bool, bool sized) {
  if (backend_) backend_->SetRect(rect_);
  if (sized) {
    // Only an existing buffer is resized; otherwise the first paint creates one of the right size.
    if (back_) back_->Resize(CSize(std::max(1, rect_.Width()), std::max(1, rect_.Height())));
    SendMessage(WM_SIZE, maximized_ ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(rect_.Width(), rect_.Height()));
    InvalidateClient(ClientRect());
  }
  SendMessage(WM_MOVE, 0, MAKELPARAM(rect_.left, rect_.top));
}

void SHostWnd::OnHandleVisibilityChanged() {
  if (backend_) backend_->SetVisible(visible_);
  if (visible_) {
    InvalidateClient(ClientRect());
  } else {
    CloseDropdown();
  }
}

// Drops all that refers to the window or its controls. OnFinalMessage comes last because an
// override may delete the object, as is common with ATL-style windows.
void SHostWnd::OnNativeDestroyed() {
  backend_.reset();
  pointerWnd_ = nullptr;
  focus_ = capture_ = hover_ = 0;
  dropdown_ = nullptr;
  OnFinalMessage(nullptr);
}

// SHostDialog

INT_PTR SHostDialog::DoModal(HWND owner) {
  if (!m_hWnd && !Create(owner)) return -1;
  // The WM_INITDIALOG handler may destroy the window, so the saved handle is tested before going
  // on.
  HWND self = m_hWnd;
  SendMessage(WM_INITDIALOG, reinterpret_cast<WPARAM>(self), 0);
  if (!::SOUI::IsWindow(self)) return code_;
  CenterWindow(owner);
  // Only an owner enabled at this point is enabled again later. A second dialog over an already
  // disabled owner must leave it disabled for the first.
  bool ownerWasEnabled = owner && ::SOUI::IsWindowEnabled(owner);
  if (ownerWasEnabled) ::SOUI::EnableWindow(owner, FALSE);
  ShowWindow(SW_SHOW);
  SApplication& app = SApplication::getSingleton();
  IMsgLoopFactory* factory = app.GetMsgLoopFactory();
  SMessageLoop* loop = factory->CreateMsgLoop();
  loop_ = loop;
  // EndDialog may have been called during WM_INITDIALOG, when there was no loop to quit; running
  // one now would wait for an end that has already come.
  if (!ended_) {
    // Posted so that the hook runs inside the loop, where EndDialog can reach loop_ and stop it.
    detail::PostTask([this] { detail::RunModalHook(*this); });
    loop->Run();
  }
  loop_ = nullptr;
  factory->DestoryMsgLoop(loop);
  // The owner is enabled before the dialog's window goes, the order Windows expects, so that
  // activation can return to it.
  if (ownerWasEnabled && ::SOUI::IsWindow(owner)) ::SOUI::EnableWindow(owner, TRUE);
  if (::SOUI::IsWindow(self)) ::SOUI::DestroyWindow(self);
  // Reset so that the same object can be shown again.
  ended_ = false;
  return code_;
}

// Records the code, stops the loop if it runs and hides the window. Destroying it is left to
// DoModal, which still needs the object once the loop returns.
void SHostDialog::EndDialog(INT_PTR code) {
  code_ = code;
  ended_ = true;
  if (loop_) loop_->Quit(static_cast<int>(code));
  ShowWindow(SW_HIDE);
}

bool SHostDialog::_HandleEvent(EventArgs* e) {
  if (e->GetID() != EVT_CMD) return false;
  // A button ends the dialog by its layout name or by its numeric id, so layouts may use either.
  if (e->nameFrom == u"IDOK" || e->idFrom == IDOK) { EndDialog(IDOK); return true; }
  if (e->nameFrom == u"IDCANCEL" || e->idFrom == IDCANCEL) { EndDialog(IDCANCEL); return true; }
  return false;
}

}  // namespace SOUI
