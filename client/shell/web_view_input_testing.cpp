/*
 * Swaps the key state source of the input conversions and returns the old one.
 */
#include "web_view_input_testing.h"

#include "soui/hostwnd.h"

KeyStateFn SetKeyStateForTesting(KeyStateFn fn) {
    KeyStateFn old = detail::keyState;
    detail::keyState = fn ? fn : &SOUI::GetKeyState;
    return old;
}
