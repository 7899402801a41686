// The video frames windows show (see PostVideoFrame). Internal.
#pragma once

#include "soui/render.h"

namespace SOUI {
namespace detail {

struct VideoFrameCopy;
// Draws the latest frame posted to hwnd, scaled by its mode, into area of rt
// (the window's own pixels there); nothing when it has none. Window's thread.
void DrawVideoFrame(HWND hwnd, IRenderTarget* rt, const CRect& area);
// Forgets hwnd's frames, shown and waiting (the window is going). Window's thread.
void DropVideoFrames(HWND hwnd);

}  // namespace detail
}  // namespace SOUI
