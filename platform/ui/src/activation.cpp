// Activation by a click of the headless driver: the active window changes
// and both windows hear of it, as they do from the window system under GTK.
#include "backend.h"
#include "soui/hostwnd.h"

namespace SOUI {
namespace detail {

void SetActiveWindow(HWND hwnd);

void ActivateByClick(HWND host) {
  HWND old = GetActiveWindow();
  if (old == host || !IsWindow(host)) return;
  SetActiveWindow(host);
  if (old) PostMessage(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(host));
  PostMessage(host, WM_ACTIVATE, WA_CLICKACTIVE, reinterpret_cast<LPARAM>(old));
}

}  // namespace detail
}  // namespace SOUI
