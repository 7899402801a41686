#pragma once
// Tests and benchmarks only (lm_whiteboard_testing): a fresh board.
#include "draw_panel.h"

// Puts the board back to a freshly constructed one.
void ResetBoardStateForTesting();
