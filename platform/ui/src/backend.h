// The interface each backend (GTK, headless) gives the layer. Internal.
#pragma once

#include <memory>
#include <string>

#include "soui/app.h"
#include "soui/dialogs.h"

namespace SOUI {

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
  virtual void SetTextCursor(bool text) = 0;
};

class UiBackend {
 public:
  virtual ~UiBackend() = default;
  virtual BackendKind Kind() const = 0;
  virtual std::unique_ptr<IBackendWindow> CreateWindow(SHostWnd* host) = 0;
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
// Lets the headless driver act inside a modal dialog's loop.
void RunModalHook(SHostDialog& dlg);
void SetModalHook(std::function<void(SHostDialog&)> hook);
}  // namespace detail

}  // namespace SOUI
