#pragma once
// The process's table of views, filled by the userManager exports (one table
// for every engine of the process, as the SDK binds views by uid only), and
// the hand-over of converted frames to the UI layer's windows.
#include <cstdint>

namespace orvex::engine {

struct ViewBinding {
    uintptr_t view = 0;  // an HWND of the UI layer
    int renderMode = 0;  // 1 fills and crops, 2 fits with bars
};

// uid 0 is the local user; view 0 removes the binding.
void bindUserView(uintptr_t uid, uintptr_t view, uintptr_t renderMode);
void clearUserViews();
bool findUserView(unsigned uid, ViewBinding& binding);

// Whether the handle is a window of the UI layer.
bool isViewWindow(uintptr_t view);
// BGRA rows to the window; false when the window is gone or not one.
bool postViewFrame(const ViewBinding& binding, const uint8_t* bgra, int width, int height, int stride);

}  // namespace orvex::engine
