// The web view's input conversions: button and key states into the
// framework's event flags, and key messages into key events. Home thread: the
// UI thread.
#pragma once

#include "browser/framework.h"
#include "soui/types.h"

// caps lock (GetKeyState low bit), Shift, Control and the buttons from
// wParam, Alt (high bit), num lock (low bit).
int MouseFlagsFromWParam(SOUI::WPARAM wparam);
// The lock and modifier keys from the key state, plus key pad, left and
// right by the key code (bit 24 of lParam marks an extended key).
int KeyFlagsFromMessage(SOUI::WPARAM wparam, SOUI::LPARAM lparam);
CefKeyEvent KeyEventFromMessage(SOUI::UINT message, SOUI::WPARAM wparam, SOUI::LPARAM lparam);

using KeyStateFn = SOUI::SHORT (*)(int vk);
namespace detail {
// The key state the conversions read: SOUI::GetKeyState unless tests put
// their own in (web_view_input_testing.h).
extern KeyStateFn keyState;
}  // namespace detail

// The key state as the conversions read it.
SOUI::SHORT WebViewKeyState(int vk);
