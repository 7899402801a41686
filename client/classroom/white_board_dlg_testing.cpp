/*
 * Stores the test's clock atomically, so the next Now() call uses it.
 */
#include "white_board_dlg_testing.h"

namespace SOUI {

void WhiteBoardDlgTesting::SetClock(CWhiteBoardDlg::ClockFn clock) { CWhiteBoardDlg::s_clock.store(clock); }

}  // namespace SOUI
