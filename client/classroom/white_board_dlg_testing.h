#pragma once
// Tests only (compiled into the test program that needs it): the classroom's clock.
#include "white_board_dlg.h"

namespace SOUI {

struct WhiteBoardDlgTesting {
    // Replaces the clock of CWhiteBoardDlg::Now; null: the system clock.
    static void SetClock(CWhiteBoardDlg::ClockFn clock);
};

}  // namespace SOUI
