// Window styles changed after creation, a control's rectangle on the screen,
// and an image skin read from a file. Any thread for the handle functions
// (carried out on the window's thread); a skin is a plain object.
#pragma once

#include <string>

#include "soui/export.h"
#include "soui/hostwnd.h"
#include "soui/window.h"

namespace SOUI {

constexpr DWORD WS_THICKFRAME = 0x00040000;  // the sizing frame
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;

// The style bits a host window was given with ModifyStyle, or a window of a
// registered class with CreateWindowExW (0 for any other window). Under GTK the sizing frame makes the window resizable and the
// bits tell the window manager which functions (resize, minimise,
// maximise) it offers; headless they are only recorded.
SOUI_API DWORD GetWindowStyle(HWND hwnd);
SOUI_API BOOL ModifyStyle(HWND hwnd, DWORD remove, DWORD add);

// A control's rectangle in screen coordinates; FALSE when it has no host window.
SOUI_API BOOL GetControlScreenRect(const SWindow* control, CRect* rc);

// An image skin of `states` frames side by side (or one under the other)
// made from an image file through the render factory; nullptr when the file
// cannot be read. The caller holds one reference.
SOUI_API ISkinObj* CreateImageSkinFromFile(const std::string& path, int states = 1, bool vertical = false);

}  // namespace SOUI
