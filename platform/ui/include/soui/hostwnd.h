// Windows with handles: host windows built from layouts, dialogs, and native
// child windows with a window procedure.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include "soui/export.h"
#include "soui/msgloop.h"
#include "soui/window.h"

namespace SOUI {

class SNativeWnd;

// Functions over window handles, callable from any thread. A call that
// changes a window (ShowWindow, SetWindowPos, SetParent, SetTimer,
// InvalidateRect, EnableWindow, SetWindowText...) is carried out on the
// window's thread: from another thread it waits like a cross-thread
// SendMessage, handling what is sent to the calling thread meanwhile, and
// gives 0/FALSE/nullptr when the window is gone. Reads (IsWindowVisible,
// GetWindowRect, GetClientRect, GetParent, GetWindowText, IsWindowEnabled,
// ClientToScreen) answer from the state each window publishes, without a
// round trip. Only the window's own thread may destroy it, reach its object
// (WindowFromHandle) or its render target, or create children in it.
SOUI_API BOOL IsWindow(HWND hwnd);
SOUI_API BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wp = 0, LPARAM lp = 0);
SOUI_API LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp = 0, LPARAM lp = 0);
inline BOOL PostMessageW(HWND h, UINT m, WPARAM w = 0, LPARAM l = 0) { return PostMessage(h, m, w, l); }
inline LRESULT SendMessageW(HWND h, UINT m, WPARAM w = 0, LPARAM l = 0) { return SendMessage(h, m, w, l); }
SOUI_API BOOL PostThreadQuit(int code);
SOUI_API BOOL ShowWindow(HWND hwnd, int cmd);
SOUI_API BOOL IsWindowVisible(HWND hwnd);
SOUI_API BOOL DestroyWindow(HWND hwnd);
SOUI_API BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint = TRUE);
SOUI_API BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);
SOUI_API BOOL GetWindowRect(HWND hwnd, CRect* rc);   // screen coordinates
SOUI_API BOOL GetClientRect(HWND hwnd, CRect* rc);
SOUI_API BOOL InvalidateRect(HWND hwnd, const CRect* rc = nullptr, BOOL erase = TRUE);
SOUI_API BOOL UpdateWindow(HWND hwnd);
SOUI_API UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs);
SOUI_API BOOL KillTimer(HWND hwnd, UINT_PTR id);
SOUI_API HWND GetActiveWindow();
SOUI_API HWND GetParent(HWND hwnd);
// Makes a window a child of another window of its thread (a top-level window
// becomes a child, its rectangle turned into the parent's client coordinates)
// and returns the old parent; nullptr as the new parent makes a child
// top-level again at its place on the screen. Fails (nullptr with
// GetLastUiError()) for a parent of another thread or one of its own
// descendants. A host window built from a layout stays top-level.
SOUI_API HWND SetParent(HWND child, HWND newParent);

// Forms that never wait for the window's thread (it may be busy, or joining
// the caller): from another thread the change is queued for the window's
// thread, in order with what the caller posted or queued before, and the
// answer only says whether the window is there; on the window's own thread
// they act at once. SetWindowPos with SWP_ASYNCWINDOWPOS is queued the same
// way (it then answers TRUE when queued).
SOUI_API BOOL ShowWindowAsync(HWND hwnd, int cmd);
SOUI_API BOOL MoveWindowAsync(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint = TRUE);
SOUI_API BOOL SetParentAsync(HWND child, HWND newParent);
// GW_CHILD: the first child; GW_HWNDNEXT/GW_HWNDPREV: the next or previous
// sibling, in the order the children were created or reparented.
SOUI_API HWND GetWindow(HWND hwnd, UINT cmd);
// A host window's title, or a child window's text.
SOUI_API BOOL SetWindowText(HWND hwnd, const SStringW& text);
SOUI_API SStringW GetWindowText(HWND hwnd);
SOUI_API HWND SetFocus(HWND hwnd);
SOUI_API HWND GetFocus();
SOUI_API BOOL ClientToScreen(HWND hwnd, CPoint* pt);
SOUI_API BOOL ScreenToClient(HWND hwnd, CPoint* pt);
SOUI_API BOOL EnableWindow(HWND hwnd, BOOL enable);
SOUI_API BOOL IsWindowEnabled(HWND hwnd);
SOUI_API SNativeWnd* WindowFromHandle(HWND hwnd);  // owner thread only

// Threads and their queues. A thread's queue exists from its first call into
// the layer (GetCurrentThreadId makes it); messages posted to a thread have
// no window.
SOUI_API DWORD GetCurrentThreadId();
SOUI_API BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wp = 0, LPARAM lp = 0);
// Waits for the next posted message of this thread (for hwnd, within
// first..last when given) and takes it: FALSE for WM_QUIT, TRUE otherwise.
// Messages sent to the thread, its timers and paints are handled meanwhile.
SOUI_API BOOL GetMessage(MSG* msg, HWND hwnd = nullptr, UINT first = 0, UINT last = 0);
SOUI_API BOOL TranslateMessage(const MSG* msg);  // characters arrive as WM_CHAR already: nothing to do
SOUI_API LRESULT DispatchMessage(const MSG* msg);  // the window's own thread only
// Waits until done() is true while handling the messages other threads send
// to this thread (nothing posted is taken), so a thread can wait for another
// that may be inside a SendMessage to it. done() is checked at least every
// kWaitHandlingSentPollMs. FALSE when timeoutMs (-1: no limit) passed first.
constexpr int kWaitHandlingSentPollMs = 1;
SOUI_API BOOL WaitHandlingSent(const std::function<bool()>& done, int timeoutMs = -1);
inline BOOL PostThreadMessageW(DWORD t, UINT m, WPARAM w = 0, LPARAM l = 0) { return PostThreadMessage(t, m, w, l); }
inline BOOL GetMessageW(MSG* m, HWND h = nullptr, UINT f = 0, UINT l = 0) { return GetMessage(m, h, f, l); }
inline LRESULT DispatchMessageW(const MSG* m) { return DispatchMessage(m); }

// Keyboard and mouse. GetKeyState answers for VK_SHIFT and VK_CONTROL as of
// the input message this thread took last, and for VK_CAPITAL and VK_NUMLOCK
// with the low bit set while the lock is on; GetAsyncKeyState as of the input
// the backend received last. Down is the high bit (a negative SHORT).
SOUI_API SHORT GetKeyState(int vk);
SOUI_API SHORT GetAsyncKeyState(int vk);
// The mouse position in screen coordinates.
SOUI_API BOOL GetCursorPos(CPoint* pt);
// TME_LEAVE: WM_MOUSELEAVE is posted once when the mouse leaves the window
// (at once when it is not over it); TME_CANCEL withdraws the request. A host
// window hears of every leave anyway. TME_HOVER is accepted and not reported.
SOUI_API BOOL TrackMouseEvent(TRACKMOUSEEVENT* tme);

// Cursors. LoadCursor(nullptr, IDC_...) gives a standard cursor (arrow,
// I-beam, wait, cross, size-all, hand); with a name, the cursor resource of
// that name ("cursor:NAME" in the application's resources: .cur, .png or any
// image gdk-pixbuf reads; a .cur keeps its hot spot). nullptr when unknown.
// SetCursor shows the cursor over the window of this thread that has the
// mouse and returns the previous one.
SOUI_API HCURSOR LoadCursor(void* instance, const char16_t* name);
inline HCURSOR LoadCursorW(void* instance, const char16_t* name) { return LoadCursor(instance, name); }
SOUI_API HCURSOR SetCursor(HCURSOR cursor);
SOUI_API HCURSOR GetCursor();

using WNDPROC = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;
// A native child window of `parent` (a host or another child) at rc in the
// parent's client coordinates, hidden until shown. It keeps a render target
// of its size: draw into it any time and InvalidateRect to show it; WM_PAINT
// carries it in wParam. Mouse messages carry child client coordinates.
SOUI_API HWND CreateChildWindow(HWND parent, const CRect& rc, WNDPROC proc, const SStringW& className = u"child");
// Replaces a window's procedure and returns the old one (subclassing).
SOUI_API WNDPROC SetWindowProc(HWND hwnd, WNDPROC proc);
SOUI_API LRESULT CallWindowProc(const WNDPROC& proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// WM_CLOSE destroys the window; WM_SETCURSOR sets the arrow.
SOUI_API LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
SOUI_API IRenderTarget* GetWindowRenderTarget(HWND hwnd);
SOUI_API SStringW GetWindowClassName(HWND hwnd);

// Base of every object with a window handle. Home thread: the thread that
// created the window; its members are used there only (other threads go
// through the handle functions).
class SOUI_API SNativeWnd {
 public:
  SNativeWnd();
  virtual ~SNativeWnd();
  SNativeWnd(const SNativeWnd&) = delete;
  SNativeWnd& operator=(const SNativeWnd&) = delete;

  HWND m_hWnd = nullptr;

  virtual LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);

  LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return ::SOUI::SendMessage(m_hWnd, msg, wp, lp); }
  BOOL PostMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return ::SOUI::PostMessage(m_hWnd, msg, wp, lp); }
  BOOL IsWindow() const { return ::SOUI::IsWindow(m_hWnd); }
  BOOL ShowWindow(int cmd) { return ::SOUI::ShowWindow(m_hWnd, cmd); }
  BOOL IsWindowVisible() const { return ::SOUI::IsWindowVisible(m_hWnd); }
  BOOL DestroyWindow() { return ::SOUI::DestroyWindow(m_hWnd); }
  BOOL MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE) { return ::SOUI::MoveWindow(m_hWnd, x, y, cx, cy, repaint); }
  BOOL SetWindowPos(HWND after, int x, int y, int cx, int cy, UINT flags) {
    return ::SOUI::SetWindowPos(m_hWnd, after, x, y, cx, cy, flags);
  }
  BOOL GetWindowRect(CRect* rc) const { return ::SOUI::GetWindowRect(m_hWnd, rc); }
  BOOL GetClientRect(CRect* rc) const { return ::SOUI::GetClientRect(m_hWnd, rc); }
  BOOL InvalidateRect(const CRect* rc = nullptr) { return ::SOUI::InvalidateRect(m_hWnd, rc); }
  UINT_PTR SetTimer(UINT_PTR id, UINT ms) { return ::SOUI::SetTimer(m_hWnd, id, ms); }
  BOOL KillTimer(UINT_PTR id) { return ::SOUI::KillTimer(m_hWnd, id); }
  BOOL SetWindowText(const SStringW& text) { return ::SOUI::SetWindowText(m_hWnd, text); }
  SStringW GetWindowText() const { return ::SOUI::GetWindowText(m_hWnd); }
  BOOL CenterWindow(HWND around = nullptr);

  // Window state kept for the handle functions.
  CRect rect_;              // screen coordinates for top-level, parent client for children
  bool visible_ = false;
  bool enabled_ = true;
  bool topmost_ = false;
  HWND parent_ = nullptr;
  std::vector<HWND> children_;
  SStringW className_;
  SStringW text_;           // children's text (a host's text is its title)
  WNDPROC proc_;
  CAutoRefPtr<IRenderTarget> surface_;   // children only
  virtual bool IsTopLevel() const { return false; }
  virtual void OnHandleRectChanged(bool moved, bool sized);
  virtual void OnHandleVisibilityChanged();
  virtual void OnNativeDestroyed() {}
  void DestroyChildren();
};

class SHostWnd;
class IBackendWindow;

// Message-map macros for host windows.
#define BEGIN_MSG_MAP_EX(thisClass)                                                              \
 public:                                                                                         \
  BOOL ProcessWindowMessage(::SOUI::HWND hWnd, ::SOUI::UINT uMsg, ::SOUI::WPARAM wParam,         \
                            ::SOUI::LPARAM lParam, ::SOUI::LRESULT& lResult,                     \
                            ::SOUI::DWORD dwMsgMapID = 0) override {                             \
    (void)hWnd; (void)wParam; (void)lParam; (void)dwMsgMapID;                                    \
    BOOL savedHandled_ = IsMsgHandled();
#define MESSAGE_HANDLER_EX(msg, func)                                                            \
  if (uMsg == (msg)) {                                                                           \
    SetMsgHandled(TRUE);                                                                         \
    lResult = func(uMsg, wParam, lParam);                                                        \
    if (IsMsgHandled()) { SetMsgHandled(savedHandled_); return TRUE; }                           \
  }
#define MESSAGE_RANGE_HANDLER_EX(first, last, func)                                              \
  if (uMsg >= (first) && uMsg <= (last)) {                                                       \
    SetMsgHandled(TRUE);                                                                         \
    lResult = func(uMsg, wParam, lParam);                                                        \
    if (IsMsgHandled()) { SetMsgHandled(savedHandled_); return TRUE; }                           \
  }
#define MSG_WM_INITDIALOG(func)                                                                  \
  if (uMsg == ::SOUI::WM_INITDIALOG) {                                                           \
    SetMsgHandled(TRUE);                                                                         \
    lResult = static_cast<::SOUI::LRESULT>(func(reinterpret_cast<::SOUI::HWND>(wParam), lParam)); \
    if (IsMsgHandled()) { SetMsgHandled(savedHandled_); return TRUE; }                           \
  }
#define MSG_WM_CLOSE(func)                                                                       \
  if (uMsg == ::SOUI::WM_CLOSE) {                                                                \
    SetMsgHandled(TRUE); func(); lResult = 0;                                                    \
    if (IsMsgHandled()) { SetMsgHandled(savedHandled_); return TRUE; }                           \
  }
#define MSG_WM_SIZE(func)                                                                        \
  if (uMsg == ::SOUI::WM_SIZE) {                                                                 \
    SetMsgHandled(TRUE);                                                                         \
    func(static_cast<::SOUI::UINT>(wParam),                                                      \
         ::SOUI::CSize(::SOUI::LOWORD(lParam), ::SOUI::HIWORD(lParam)));                         \
    lResult = 0;                                                                                 \
    if (IsMsgHandled()) { SetMsgHandled(savedHandled_); return TRUE; }                           \
  }
#define MSG_WM_TIMER(func)                                                                       \
  if (uMsg == ::SOUI::WM_TIMER) {                                                                \
    SetMsgHandled(TRUE); func(static_cast<::SOUI::UINT_PTR>(wParam)); lResult = 0;               \
    if (IsMsgHandled()) { SetMsgHandled(savedHandled_); return TRUE; }                           \
  }
#define CHAIN_MSG_MAP(base)                                                                      \
  if (base::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID)) {             \
    SetMsgHandled(savedHandled_); return TRUE;                                                   \
  }
#define REFLECT_NOTIFICATIONS_EX()
#define END_MSG_MAP()                                                                            \
  SetMsgHandled(savedHandled_);                                                                  \
  return FALSE;                                                                                  \
  }

// Event-map macros: command events by sender name or id.
#define EVENT_MAP_BEGIN()                                                                        \
 public:                                                                                         \
  bool _HandleEvent(::SOUI::EventArgs* pEvt) override {                                          \
    (void)pEvt;
#define EVENT_NAME_COMMAND(name, func)                                                           \
  if (pEvt->GetID() == ::SOUI::EVT_CMD && pEvt->nameFrom == ::SOUI::SStringW(name)) {            \
    func(); return true;                                                                         \
  }
#define EVENT_ID_COMMAND(id, func)                                                               \
  if (pEvt->GetID() == ::SOUI::EVT_CMD && pEvt->idFrom == (id)) { func(); return true; }
#define EVENT_NAME_HANDLER(name, evtId, func)                                                    \
  if (pEvt->GetID() == (evtId) && pEvt->nameFrom == ::SOUI::SStringW(name)) {                   \
    func(pEvt); return true;                                                                     \
  }
#define EVENT_CHECK_SENDER_ROOT(root)
#define CHAIN_EVENT_MAP(base) if (base::_HandleEvent(pEvt)) return true;
#define EVENT_MAP_END()                                                                          \
  return false;                                                                                  \
  }

// A top-level window whose content is a control tree loaded from a layout.
// Home thread: the thread that created it, which also runs its controls. A
// host made on a thread other than the backend's is a headless window (a
// window of a registered class, CreateWindowExW, gets a GTK window there too).
class SOUI_API SHostWnd : public SNativeWnd {
 public:
  explicit SHostWnd(const SStringW& layoutName = SStringW());
  explicit SHostWnd(const char* layoutNameUtf8) : SHostWnd(SStringW::FromUtf8(layoutNameUtf8)) {}
  ~SHostWnd() override;

  // Loads the layout and creates the window (hidden). nullptr with
  // GetLastUiError() set when the layout cannot be loaded.
  HWND Create(HWND parent = nullptr, int x = 0, int y = 0, int cx = 0, int cy = 0);
  HWND Create(HWND parent, DWORD style, DWORD exStyle, int x, int y, int cx, int cy);
  HWND CreateEx(HWND parent, DWORD style, DWORD exStyle, int x, int y, int cx, int cy) {
    return Create(parent, style, exStyle, x, y, cx, cy);
  }

  virtual BOOL ProcessWindowMessage(HWND hWnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD mapId = 0);
  virtual bool _HandleEvent(EventArgs*) { return false; }
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

  SWindow* GetRoot() const { return root_; }
  SWindow* FindChildByName(const SStringW& name, int depth = -1) const;
  SWindow* FindChildByID(int id, int depth = -1) const;
  template <class T>
  T* FindChildByName2(const SStringW& name, int depth = -1) const {
    return root_ ? root_->FindChildByName2<T>(name, depth) : nullptr;
  }

  // Shows (or, with AW_HIDE, hides) the window; the animation is instant.
  BOOL AnimateHostWindow(DWORD ms, DWORD flags);
  const SStringW& GetLayoutName() const { return layout_; }
  const SStringW& GetTitle() const { return title_; }
  void SetTitle(const SStringW& title);
  bool IsZoomed() const { return maximized_; }
  bool IsIconic() const { return minimized_; }
  bool IsTopmost() const { return topmost_; }
  bool IsTranslucent() const { return translucent_; }

  // Container services for controls.
  HWND GetHostHwnd() const { return m_hWnd; }
  SWND GetFocus() const { return focus_; }
  void SetFocusSwnd(SWND swnd);
  SWND GetCapture() const { return capture_; }
  SWND SetCaptureSwnd(SWND swnd);
  bool ReleaseCaptureSwnd(SWND swnd);
  SWND GetHover() const { return hover_; }
  void InvalidateClient(const CRect& rc);
  void RequestRelayout() { relayout_ = true; InvalidateClient(ClientRect()); }
  CRect ClientRect() const { return CRect(0, 0, rect_.Width(), rect_.Height()); }
  // A render target for drawing into the window at once, clipped to rc;
  // hand it back with OnReleaseRenderTarget to show what was drawn.
  IRenderTarget* OnGetRenderTarget(const CRect& rc, int flags = 0);
  void OnReleaseRenderTarget(IRenderTarget* rt, const CRect& rc, int flags = 0);
  void RevokeDragDrop(SWND) {}
  // The window's last composed image; paints what is pending first.
  IRenderTarget* GetBackBuffer();
  // Where text is measured for layout: the back buffer once there is one, so
  // that laying out a window never makes its buffer.
  IRenderTarget* MeasureTarget();
  void PaintNow();
  // Wholly covered by other windows, as the window system last said (the
  // backend calls SetObscured): nothing of the window shows, so it keeps no
  // back buffer and composes nothing until it is seen again, then paints all
  // of it afresh. Its controls hear of both (SWindow::OnContainerObscured).
  bool IsObscured() const { return obscured_; }
  void SetObscured(bool obscured);
  bool HasBackBuffer() const { return back_.get() != nullptr; }
  bool HasPendingPaint() const { return !dirty_.IsRectEmpty() || relayout_; }
  void SetDropdown(SWindow* combo) { dropdown_ = combo; }
  SWindow* GetDropdown() const { return dropdown_; }
  // The window under the mouse: this host, one of its native children, or
  // nullptr when the mouse is elsewhere.
  HWND PointerWindow() const { return pointerWnd_; }
  void OnMouseFromBackend(UINT msg, WPARAM wp, CPoint pt);
  void CloseDropdown();

  bool IsTopLevel() const override { return true; }
  void OnHandleRectChanged(bool moved, bool sized) override;
  void OnHandleVisibilityChanged() override;
  void OnNativeDestroyed() override;
  IBackendWindow* Backend() const { return backend_.get(); }

 protected:
  void SetMsgHandled(BOOL h) { msgHandled_ = h; }
  BOOL IsMsgHandled() const { return msgHandled_; }
  virtual void OnFinalMessage(HWND) {}
  // The window's own pixels under rc, before its video frame and native
  // children: the layout's controls on white (or nothing when translucent).
  virtual void PaintContent(IRenderTarget* rt, const CRect& rc);
  void DispatchMouse(UINT msg, WPARAM wp, LPARAM lp);
  void DispatchKey(UINT msg, WPARAM wp, LPARAM lp);
  HWND NativeChildAt(CPoint pt, CPoint* local) const;
  HWND ChildCapture() const { return childCapture_; }
  // A window of a registered class: made off the toolkit's thread it still
  // gets a toolkit window.
  bool classWindow_ = false;

 private:
  bool LoadLayout();
  void UpdateHover(SWindow* target, CPoint pt);
  void Compose(const CRect& rc);
  void ComposeChildren(IRenderTarget* rt, HWND parent, CPoint origin, const CRect& clip);
  bool RouteToNativeChild(UINT msg, WPARAM wp, CPoint pt);
  void UpdatePointer(HWND now);

  SStringW layout_;
  SStringW title_;
  SWindow* root_ = nullptr;
  CAutoRefPtr<IRenderTarget> back_;
  CAutoRefPtr<IRenderTarget> measure_;  // 1x1, while there is no back buffer
  CRect dirty_;
  bool relayout_ = true;
  bool obscured_ = false;
  SWND focus_ = 0, capture_ = 0, hover_ = 0;
  HWND childCapture_ = nullptr;
  HWND pointerWnd_ = nullptr;
  SWindow* dropdown_ = nullptr;
  bool maximized_ = false, minimized_ = false;
  bool translucent_ = false;
  bool appWnd_ = false;
  CRect restoreRect_;
  int minWidth_ = 0, minHeight_ = 0;
  BOOL msgHandled_ = TRUE;
  std::unique_ptr<IBackendWindow> backend_;
  friend class HeadlessDriver;
};

// A host window run modally. Home thread: its creator's, like any host.
class SOUI_API SHostDialog : public SHostWnd {
 public:
  using SHostWnd::SHostWnd;
  // Creates (when needed), initialises, centres and shows the dialog, runs a
  // loop from the application's factory until EndDialog, destroys the window
  // and returns the code. The owner is disabled meanwhile.
  INT_PTR DoModal(HWND owner = nullptr);
  void EndDialog(INT_PTR code);
  bool IsModalRunning() const { return loop_ != nullptr; }

  bool _HandleEvent(EventArgs* e) override;

 private:
  SMessageLoop* loop_ = nullptr;
  INT_PTR code_ = 0;
  bool ended_ = false;
};

}  // namespace SOUI
