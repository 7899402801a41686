// The interface each backend (GTK, headless) gives the layer. Internal.
#pragma once

#include <memory>
#include <string>

#include "soui/app.h"
#include "soui/dialogs.h"
#include "soui/dragloop.h"
#include "soui/gdi.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace SOUI {

// A cursor behind an HCURSOR: a standard one by number, or an image with its
// hot spot. Never freed; shared by every thread.
struct SCursorTag {
  int standard = 0;             // 32512 (IDC_ARROW)... for a standard cursor, 0 for an image
  GdkPixbuf* image = nullptr;
  int hotX = 0, hotY = 0;
  const char* shape = nullptr;  // a pointer shape by its name (LoadCursorShape)
};

// The real pointer of a running drag loop (see SDragPointer).
class IDragPointerSource {
 public:
  virtual ~IDragPointerSource() = default;
  virtual DragLoopStep Next() = 0;
  virtual DWORD OutsideEffect() const { return 0; }
  virtual DWORD DropOutside() { return 0; }
};

// The native side of one host window.
class IBackendWindow {
 public:
  virtual ~IBackendWindow() = default;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetRect(const CRect& screen) = 0;
  virtual void SetTitle(const SStringW& title) = 0;
  virtual void SetTopmost(bool topmost) = 0;
  virtual void Minimize(bool minimize) = 0;
  virtual void Activate() = 0;
  // The host's back buffer changed under rc (client coordinates).
  virtual void Present(const CRect& rc) = 0;
  virtual void BeginMoveDrag(CPoint screenPt) = 0;
  virtual void SetCursor(HCURSOR cursor) = 0;
  // The toolkit's window (a GtkWindow*), nullptr when there is none.
  virtual void* NativeWindow() const = 0;
  // The cursor last set on the window.
  virtual HCURSOR ShownCursor() const { return nullptr; }
};

class UiBackend {
 public:
  virtual ~UiBackend() = default;
  virtual BackendKind Kind() const = 0;
  virtual std::unique_ptr<IBackendWindow> CreateWindow(SHostWnd* host) = 0;
  // A toolkit window for a host of a thread other than the backend's (any
  // thread): the toolkit's side runs on the backend's thread, input is posted
  // to the host. nullptr where there is none (headless).
  virtual std::unique_ptr<IBackendWindow> CreateWindowOffThread(SHostWnd*) { return nullptr; }
  // Dispatches pending native events without blocking (UI thread).
  virtual void Pump() = 0;
  // Blocks for native events up to timeoutMs (-1: no limit) or until Wake (UI thread).
  virtual void Wait(int timeoutMs) = 0;
  virtual void Wake() = 0;  // any thread
  virtual bool OwnsThread() const = 0;  // true on the thread that runs the backend
  virtual CRect ScreenRect() const = 0;
  virtual bool RunFileOpen(const FileOpenRequest& req, std::string* path) = 0;
  virtual bool SetClipboardText(const SStringW& text) = 0;
  virtual bool GetClipboardText(SStringW* text) = 0;
  // The mouse position on the screen (any thread).
  virtual bool GetCursorPos(CPoint* pt) = 0;
  // The headless driver's mouse moved (the headless backend keeps it).
  virtual void MovePointer(CPoint) {}
  // Whether Caps Lock (VK_CAPITAL) or Num Lock (VK_NUMLOCK) is on, as the
  // system says now (GTK) or as the driver set it (headless).
  virtual bool LockKeyOn(int vk);
  // Grabs the real pointer and keyboard for a drag loop until the source
  // goes; null where there is no real pointer (headless) or the grab failed.
  virtual std::unique_ptr<IDragPointerSource> StartDragPointer(const DragOffer*) { return nullptr; }
};

std::unique_ptr<UiBackend> CreateHeadlessBackend();
// nullptr when GTK cannot open a display.
std::unique_ptr<UiBackend> CreateGtkBackend();

// Thread queue services used across the layer.
namespace detail {
void RequestPaint(HWND host);
void RegisterNativeWindow(SNativeWnd* wnd);  // assigns m_hWnd
void UnregisterNativeWindow(SNativeWnd* wnd);
bool OnOwnerThread(HWND hwnd);
// Runs fn on this thread's queue as the next message.
void PostTask(std::function<void()> fn);
// A brush's colour (a class background); false for the null brush and unknown handles.
bool BrushColor(HBRUSH brush, COLORREF* color);
// A window of a registered class (CreateWindowExW with a class other than EDIT).
HWND CreateClassWindow(DWORD exStyle, const char16_t* className, const char16_t* text, DWORD style, int x, int y,
                       int width, int height, HWND parent);
// SetParent for windows of registered classes; false when w is not one (the
// caller handles it). *result gets the old parent.
bool ReparentClassWindow(SNativeWnd* w, HWND newParent, HWND* result);
// Lets the headless driver act inside a modal dialog's loop.
void RunModalHook(SHostDialog& dlg);
void SetModalHook(std::function<void(SHostDialog&)> hook);
void PublishState(SNativeWnd* w);
// The host that took this thread's latest mouse input: SetCursor shows its cursor there.
void SetMouseHost(HWND host);
void LeaveMouseHost(HWND host);
// Shift (1) and Control (2) as the backend last saw them.
void SetAsyncKeys(int keys);
int AsyncKeys();
// Caps Lock (1) and Num Lock (2): set by the headless driver, or as GTK last
// reported them.
void SetLockKeys(int keys);
int LockKeys();
constexpr int kHitClient = 1;
// Drag-loop steps the HeadlessDriver scripted, taken before the real pointer.
void PushScriptedDragStep(const DragLoopStep& step);
bool PopScriptedDragStep(DragLoopStep* step);
// A click on host makes it the active window; the window active before
// hears WM_ACTIVATE (WA_INACTIVE), host WM_ACTIVATE (WA_CLICKACTIVE).
void ActivateByClick(HWND host);
// The name a cursor was loaded by (see HeadlessDriver::CursorName).
SStringW CursorNameOf(HCURSOR cursor);
}  // namespace detail

}  // namespace SOUI
