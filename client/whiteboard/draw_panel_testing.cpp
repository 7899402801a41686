/*
 * Swaps in a board state built before the old one is destroyed.
 */
#include "draw_panel_testing.h"

void ResetBoardStateForTesting() { detail::BoardSlot() = std::make_unique<BoardState>(); }
