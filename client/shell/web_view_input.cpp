/*
 * Translates mouse and key messages of the UI into the browser's event flags and key events.
 * Modifier and lock state comes partly from the message and partly from one replaceable function
 * pointer, which every key state read here goes through, so a substitute affects mouse flags, key
 * flags and WebViewKeyState alike. KeyEventFromMessage builds on KeyFlagsFromMessage and then
 * picks the event type by message.
 */
#include "web_view_input.h"

#include "soui/hostwnd.h"

using namespace SOUI;

namespace {

// Key codes the conversions need beyond the UI layer's list.
constexpr int kVkClear = 0x0C, kVkNumpad0 = 0x60, kVkNumpad9 = 0x69, kVkMultiply = 0x6A, kVkAdd = 0x6B,
              kVkSubtract = 0x6D, kVkDecimal = 0x6E, kVkDivide = 0x6F, kVkLWin = 0x5B, kVkRWin = 0x5C,
              kVkLShift = 0xA0, kVkRShift = 0xA1, kVkLControl = 0xA2, kVkRControl = 0xA3, kVkLMenu = 0xA4,
              kVkRMenu = 0xA5;

// GetKeyState sets the high bit of its 16-bit result for a held key, which makes the value
// negative.
bool Down(int vk) { return detail::keyState(vk) < 0; }
bool Toggled(int vk) { return (detail::keyState(vk) & 1) != 0; }

}  // namespace

KeyStateFn detail::keyState = &SOUI::GetKeyState;

int MouseFlagsFromWParam(WPARAM wparam) {
    int flags = 0;
    if (Toggled(VK_CAPITAL)) flags |= EVENTFLAG_CAPS_LOCK_ON;
    if (wparam & MK_SHIFT) flags |= EVENTFLAG_SHIFT_DOWN;
    if (wparam & MK_CONTROL) flags |= EVENTFLAG_CONTROL_DOWN;
    // The MK_ bits have no Alt, so it is read from the key state instead.
    if (Down(VK_MENU)) flags |= EVENTFLAG_ALT_DOWN;
    if (wparam & MK_LBUTTON) flags |= EVENTFLAG_LEFT_MOUSE_BUTTON;
    if (wparam & MK_MBUTTON) flags |= EVENTFLAG_MIDDLE_MOUSE_BUTTON;
    if (wparam & MK_RBUTTON) flags |= EVENTFLAG_RIGHT_MOUSE_BUTTON;
    if (Toggled(VK_NUMLOCK)) flags |= EVENTFLAG_NUM_LOCK_ON;
    return flags;
}

int KeyFlagsFromMessage(WPARAM wparam, LPARAM lparam) {
    int flags = 0;
    if (Toggled(VK_CAPITAL)) flags |= EVENTFLAG_CAPS_LOCK_ON;
    if (Down(VK_SHIFT)) flags |= EVENTFLAG_SHIFT_DOWN;
    if (Down(VK_CONTROL)) flags |= EVENTFLAG_CONTROL_DOWN;
    if (Down(VK_MENU)) flags |= EVENTFLAG_ALT_DOWN;
    if (Toggled(VK_NUMLOCK)) flags |= EVENTFLAG_NUM_LOCK_ON;
    const bool extended = (static_cast<std::uint64_t>(lparam) & (1u << 24)) != 0;
    const int vk = static_cast<int>(wparam);
    switch (vk) {
        case VK_RETURN:
            // Main Enter and keypad Enter share VK_RETURN; only the keypad one is extended.
            if (extended) flags |= EVENTFLAG_IS_KEY_PAD;
            break;
        case VK_PRIOR: case VK_NEXT: case VK_END: case VK_HOME: case VK_LEFT: case VK_UP: case VK_RIGHT:
        case VK_DOWN: case VK_INSERT: case VK_DELETE:
            // The reverse of Enter: the separate arrow and editing keys are extended, the keypad
            // ones with num lock off are not.
            if (!extended) flags |= EVENTFLAG_IS_KEY_PAD;
            break;
        case VK_SHIFT:
            // The message names only Shift, not its side, so each side's own key is asked. Left
            // wins when both are down, and neither flag is set when both are up.
            if (Down(kVkLShift)) flags |= EVENTFLAG_IS_LEFT;
            else if (Down(kVkRShift)) flags |= EVENTFLAG_IS_RIGHT;
            break;
        case VK_CONTROL:
            if (Down(kVkLControl)) flags |= EVENTFLAG_IS_LEFT;
            else if (Down(kVkRControl)) flags |= EVENTFLAG_IS_RIGHT;
            break;
        case VK_MENU:
            if (Down(kVkLMenu)) flags |= EVENTFLAG_IS_LEFT;
            else if (Down(kVkRMenu)) flags |= EVENTFLAG_IS_RIGHT;
            break;
        case kVkLWin: flags |= EVENTFLAG_IS_LEFT; break;
        case kVkRWin: flags |= EVENTFLAG_IS_RIGHT; break;
        default:
            if (vk == kVkClear || (vk >= kVkNumpad0 && vk <= kVkNumpad9) || vk == kVkMultiply || vk == kVkAdd ||
                vk == kVkSubtract || vk == kVkDecimal || vk == kVkDivide || vk == static_cast<int>(VK_NUMLOCK))
                flags |= EVENTFLAG_IS_KEY_PAD;
    }
    return flags;
}

CefKeyEvent KeyEventFromMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    CefKeyEvent e;
    e.windows_key_code = static_cast<int>(wparam);
    // Keeps the low 32 bits of lparam, where the scan code and key flags are.
    e.native_key_code = static_cast<int>(lparam);
    e.modifiers = static_cast<uint32_t>(KeyFlagsFromMessage(wparam, lparam));
    e.character = 0;
    e.unmodified_character = 0;
    switch (message) {
        case WM_KEYDOWN: e.type = KEYEVENT_RAWKEYDOWN; break;
        case WM_SYSKEYDOWN: e.type = KEYEVENT_RAWKEYDOWN; e.is_system_key = 1; break;
        case WM_KEYUP: e.type = KEYEVENT_KEYUP; break;
        case WM_SYSKEYUP: e.type = KEYEVENT_KEYUP; e.is_system_key = 1; break;
        case WM_SYSCHAR: e.type = KEYEVENT_CHAR; e.is_system_key = 1; break;
        case WM_CHAR:
            // Tab (9) goes out as a raw key press that carries its character, so the character
            // step below passes it by.
            if (wparam == 9) {
                e.type = KEYEVENT_RAWKEYDOWN;
                e.character = 9;
                e.unmodified_character = 9;
                e.focus_on_editable_field = 1;
                break;
            }
            e.type = KEYEVENT_CHAR;
            break;
        default: e.type = KEYEVENT_CHAR; break;
    }
    // The browser here types a character event's own character, not its key
    // code: without it no typed text would reach the page.
    if (e.type == KEYEVENT_CHAR) {
        // For "a", wparam is 0x61 and becomes both characters; releases and ordinary raw presses
        // keep the 0 set above.
        e.character = static_cast<char16_t>(wparam);
        e.unmodified_character = static_cast<char16_t>(wparam);
    }
    return e;
}

SHORT WebViewKeyState(int vk) { return detail::keyState(vk); }
