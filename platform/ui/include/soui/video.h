// Video frames shown in native windows. Home thread: any.
#pragma once

#include <cstdint>

#include "soui/export.h"
#include "soui/types.h"

namespace SOUI {

// A picture in memory: rows of width 32-bit pixels, bytes B, G, R, A (alpha
// ignored), each row `stride` bytes after the previous one.
struct SOUI_API VideoFrameBgra {
  int width = 0;
  int height = 0;
  int stride = 0;
  const std::uint8_t* data = nullptr;
};

// How a frame meets a window of another shape.
constexpr int kVideoRenderFill = 1;  // covers the window, cropping the overflow
constexpr int kVideoRenderFit = 2;   // whole frame inside, black bars around it

// Copies the frame (the caller may reuse its memory at once) and shows it in
// the window, scaled on the window's own thread, over whatever the window's
// procedure paints, until the next frame. Only the newest frame waiting for
// a window is kept. Any other mode is taken as kVideoRenderFit. FALSE for a
// handle that is not a native window or a frame without pixels; a window
// destroyed before its thread took the frame drops it.
SOUI_API BOOL PostVideoFrame(HWND hwnd, const VideoFrameBgra& frame, int renderMode);

}  // namespace SOUI
