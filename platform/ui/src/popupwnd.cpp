// Top-level windows of registered classes, and the handle functions that
// never wait for the window's thread.
#include "backend.h"
#include "queue.h"
#include "soui/app.h"
#include "soui/gdi.h"

namespace SOUI {

ATOM RegisterClassExW(const WNDCLASSEXW*) {
  SetLastUiError("RegisterClassExW: not yet");
  return 0;
}

BOOL ShowWindowAsync(HWND hwnd, int cmd) { return ShowWindow(hwnd, cmd); }
BOOL MoveWindowAsync(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint) {
  return MoveWindow(hwnd, x, y, cx, cy, repaint);
}
BOOL SetParentAsync(HWND child, HWND newParent) { return SetParent(child, newParent) != nullptr; }

}  // namespace SOUI
