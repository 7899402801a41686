// Window classes and the top-level windows made from them (CreateWindowExW
// with a class other than EDIT).
#include <map>
#include <mutex>

#include "backend.h"
#include "queue.h"
#include "soui/app.h"
#include "soui/gdi.h"

namespace SOUI {
namespace detail {
void RecordWindowStyle(HWND hwnd, DWORD style);
}  // namespace detail
using namespace detail;

namespace {

struct WindowClass {
  WNDPROC proc;
  HBRUSH background = nullptr;
  HCURSOR cursor = nullptr;
  SStringW name;  // as registered
};

std::mutex gClassMu;
std::map<SStringW, WindowClass>& Classes() {
  static auto* classes = new std::map<SStringW, WindowClass>;
  return *classes;
}

bool FindClass(const SStringW& name, WindowClass* out) {
  std::lock_guard<std::mutex> lock(gClassMu);
  auto it = Classes().find(name.MakeLower());
  if (it == Classes().end()) return false;
  *out = it->second;
  return true;
}

bool IsMouseMessage(UINT msg) {
  return (msg >= WM_MOUSEMOVE && msg <= WM_MBUTTONDBLCLK) || msg == WM_MOUSEWHEEL;
}

bool IsKeyMessage(UINT msg) { return msg >= WM_KEYDOWN && msg <= WM_UNICHAR; }

// A window of a registered class. Top-level, it is a host without a layout:
// its own toolkit window, composed from its background, what its procedure
// paints, its video frame and its native children. Made a child (SetParent),
// its toolkit window hides and it is composed into its parent like a native
// child. Owned by the layer: it goes when the window is destroyed.
class ClassWnd : public SHostWnd {
 public:
  explicit ClassWnd(const WindowClass& cls) : cls_(cls) { classWindow_ = true; }

  bool IsTopLevel() const override { return !child_; }

  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == WM_PAINT) {
      // Painted by composition; a WM_PAINT from elsewhere asks for a repaint.
      if (wp != 0) return CallProc(msg, wp, lp);
      if (child_) {
        PaintSurface();
      } else {
        InvalidateClient(ClientRect());
      }
      return 0;
    }
    if (!child_ && IsMouseMessage(msg)) {
      // Over one of its native children the host routes the mouse there.
      CPoint pt(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      if (ChildCapture() || NativeChildAt(pt, nullptr)) {
        DispatchMouse(msg, wp, lp);
        return 0;
      }
    }
    if (!child_ && IsKeyMessage(msg)) {
      HWND focus = ::SOUI::GetFocus();
      if (focus && focus != m_hWnd) {
        DispatchKey(msg, wp, lp);
        return 0;
      }
    }
    // The host keeps its own state up to date, then the procedure hears.
    switch (msg) {
      case WM_SIZE: case WM_DESTROY: case WM_SHOWWINDOW: case WM_SYSCOMMAND: case WM_ACTIVATE:
      case WM_MOUSELEAVE: {
        LRESULT ignored = 0;
        SHostWnd::ProcessWindowMessage(m_hWnd, msg, wp, lp, ignored, 0);
        if (msg == WM_SYSCOMMAND) return 0;
        break;
      }
      default:
        break;
    }
    return CallProc(msg, wp, lp);
  }

  void OnHandleRectChanged(bool moved, bool sized) override {
    if (!child_) {
      SHostWnd::OnHandleRectChanged(moved, sized);
      return;
    }
    if (sized) GetBackBuffer()->Resize(CSize(std::max(1, rect_.Width()), std::max(1, rect_.Height())));
    SNativeWnd::OnHandleRectChanged(moved, sized);
    if (sized) SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(rect_.Width(), rect_.Height()));
    if (moved) SendMessage(WM_MOVE, 0, MAKELPARAM(rect_.left, rect_.top));
  }

  void OnHandleVisibilityChanged() override {
    if (child_) SNativeWnd::OnHandleVisibilityChanged();
    else SHostWnd::OnHandleVisibilityChanged();
  }

  void OnNativeDestroyed() override {
    SHostWnd::OnNativeDestroyed();
    delete this;
  }

  // Top-level -> child of parent (same thread), or child -> top-level (parent nullptr).
  HWND Reparent(HWND parent) {
    HWND self = m_hWnd;
    HWND old = parent_;
    CPoint screen;
    if (!detail::ScreenOriginOf(self, &screen)) return nullptr;
    SNativeWnd* np = parent ? WindowFromHandle(parent) : nullptr;
    if (parent && !np) {
      SetLastUiError("SetParent: the new parent is not a window of the child's thread");
      return nullptr;
    }
    for (HWND p = parent; p; p = ::SOUI::GetParent(p)) {
      if (p == self) {
        SetLastUiError("SetParent: a window cannot become its own descendant");
        return nullptr;
      }
    }
    if (SNativeWnd* op = WindowFromHandle(old)) {
      if (child_ && visible_) SNativeWnd::OnHandleVisibilityChanged();  // where it was
      op->children_.erase(std::remove(op->children_.begin(), op->children_.end(), self), op->children_.end());
    }
    const CSize size = rect_.Size();
    if (parent) {
      CPoint origin;
      detail::ScreenOriginOf(parent, &origin);
      if (!child_ && Backend()) Backend()->SetVisible(false);
      child_ = true;
      parent_ = parent;
      rect_ = CRect(screen.x - origin.x, screen.y - origin.y, screen.x - origin.x + size.cx,
                    screen.y - origin.y + size.cy);
      np->children_.push_back(self);
      PublishState(this);
      if (visible_) SNativeWnd::OnHandleVisibilityChanged();
    } else {
      child_ = false;
      parent_ = nullptr;
      rect_ = CRect(screen.x, screen.y, screen.x + size.cx, screen.y + size.cy);
      PublishState(this);
      if (Backend()) {
        Backend()->SetRect(rect_);
        Backend()->SetVisible(visible_);
      }
      InvalidateClient(ClientRect());
    }
    return old;
  }

 protected:
  void PaintContent(IRenderTarget* rt, const CRect& rc) override {
    COLORREF bg;
    if (BrushColor(cls_.background, &bg)) rt->FillSolidRect(rc, bg);
    CallProc(WM_PAINT, reinterpret_cast<WPARAM>(rt), 0);
  }

 private:
  LRESULT CallProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (proc_) return proc_(m_hWnd, msg, wp, lp);
    return DefWindowProc(m_hWnd, msg, wp, lp);
  }
  // As a child: its own pixels into its surface, which the parent composes.
  void PaintSurface() {
    IRenderTarget* rt = surface_.get();
    if (!rt) return;
    CRect all(0, 0, rect_.Width(), rect_.Height());
    rt->PushClipRect(all);
    PaintContent(rt, all);
    rt->PopClip();
  }

  WindowClass cls_;
  bool child_ = false;
};

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
    SetLastUiError("RegisterClassExW: a class needs a name and a procedure");
    return 0;
  }
  SStringW name(wc->lpszClassName);
  if (name.MakeLower() == u"edit") {
    SetLastUiError("RegisterClassExW: EDIT is a system class");
    return 0;
  }
  std::lock_guard<std::mutex> lock(gClassMu);
  auto& classes = Classes();
  if (classes.count(name.MakeLower())) {
    SetLastUiError("RegisterClassExW: the class " + name.ToUtf8() + " exists already");
    return 0;
  }
  classes[name.MakeLower()] = WindowClass{wc->lpfnWndProc, wc->hbrBackground, wc->hCursor, name};
  return static_cast<ATOM>(0xC000 + classes.size());
}

namespace detail {

HWND CreateClassWindow(DWORD, const char16_t* className, const char16_t* text, DWORD style, int x, int y,
                       int width, int height, HWND parent) {
  WindowClass cls;
  if (!className || !FindClass(className, &cls)) {
    SetLastUiError("CreateWindowExW: the class " + SStringW(className).ToUtf8() + " is not registered");
    return nullptr;
  }
  if (parent) {
    // Made top-level and then attached, as the caller's SetParent would.
    if (!WindowFromHandle(parent)) {
      SetLastUiError("CreateWindowExW: the parent is not a window of this thread");
      return nullptr;
    }
  }
  if (!SApplication::getSingletonPtr()) {
    SetLastUiError("CreateWindowExW: no SApplication");
    return nullptr;
  }
  auto* w = new ClassWnd(cls);
  w->className_ = cls.name;
  w->proc_ = cls.proc;
  if (text) w->SetTitle(text);
  HWND h = w->Create(nullptr, x, y, std::max(width, 1), std::max(height, 1));
  if (!h) {
    delete w;
    return nullptr;
  }
  w->surface_ = w->GetBackBuffer();
  RecordWindowStyle(h, style);
  if (parent && IsWindow(h)) {
    w->Reparent(parent);
    if (GetParent(h) == parent) MoveWindow(h, x, y, std::max(width, 1), std::max(height, 1));
  }
  if ((style & WS_VISIBLE) && IsWindow(h)) ShowWindow(h, SW_SHOW);
  return IsWindow(h) ? h : nullptr;
}

bool ReparentClassWindow(SNativeWnd* w, HWND newParent, HWND* result) {
  auto* cw = dynamic_cast<ClassWnd*>(w);
  if (!cw) return false;
  *result = cw->Reparent(newParent);
  return true;
}

}  // namespace detail
}  // namespace SOUI
