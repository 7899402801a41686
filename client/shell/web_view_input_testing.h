#pragma once
// Tests only (client_shell_testing): the key state the input conversions read.
#include "web_view_input.h"

// Puts fn in (null: SOUI::GetKeyState again); returns the previous one.
KeyStateFn SetKeyStateForTesting(KeyStateFn fn);
