#pragma once
// The self-windowed Node_Orvex_ functions' inside: the two video windows,
// their thread, its window procedure and the event procedure stored in the
// event handler. The exports are in lm_orvex_sdk.h.
#include "lm_orvex_sdk.h"
#include "soui/hostwnd.h"

namespace lmorvex {

// Runs on the engine's notification thread: passes the code on, sets the
// views up, and has the window thread show and swap in the remote window.
void NodeOrvexEventProc(int code, void* record);

// Both windows' procedure, on the window thread.
SOUI::LRESULT NodeOrvexWndProc(SOUI::HWND hwnd, SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp);

// True once no window thread is left from the last Node_Orvex_Init (its
// clean-up done, so another Init may start one).
bool NodeOrvexStopped();

// The windows' handles while they exist, else null.
SOUI::HWND NodeOrvexLocalWindow();
SOUI::HWND NodeOrvexRemoteWindow();
// Whether the local window is the big one.
bool NodeOrvexBigIsLocal();

}  // namespace lmorvex
