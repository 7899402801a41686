/*
 * Keeps one process-wide table from user id to window and passes converted pictures to the UI
 * layer. The table is reached under g_viewsMutex, while the window calls run without it, so a
 * binding looked up earlier may be out of date when its frame is posted.
 */
#include "video_views.h"

#include <map>
#include <mutex>

#include "soui/hostwnd.h"
#include "soui/video.h"

// TEMPORARY until the UI layer's shared library lands.
namespace SOUI {
// Weak declarations let the program link without these functions; their addresses are then null,
// which the callers test before calling.
__attribute__((weak)) BOOL PostVideoFrame(HWND hwnd, const VideoFrameBgra& frame, int renderMode);
__attribute__((weak)) BOOL IsWindow(HWND hwnd);
}

namespace orvex::engine {
namespace {

std::mutex g_viewsMutex;
// Built on first use, so it does not depend on the order of static initialisation. Callers must
// hold g_viewsMutex.
std::map<unsigned, ViewBinding>& views() {
    static std::map<unsigned, ViewBinding> table;
    return table;
}

SOUI::HWND toHwnd(uintptr_t view) { return reinterpret_cast<SOUI::HWND>(view); }

}  // namespace

void bindUserView(uintptr_t uid, uintptr_t view, uintptr_t renderMode) {
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    const auto key = static_cast<unsigned>(uid);
    if (view == 0) {
        views().erase(key);
        return;
    }
    views()[key] = ViewBinding{view, static_cast<int>(renderMode)};
}

void clearUserViews() {
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    views().clear();
}

bool findUserView(unsigned uid, ViewBinding& binding) {
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    const auto it = views().find(uid);
    if (it == views().end()) return false;
    // Copied out, so the caller holds no reference into the table once the lock is released.
    binding = it->second;
    return true;
}

bool isViewWindow(uintptr_t view) {
    if (&SOUI::IsWindow == nullptr) return false;  // TEMPORARY
    return view != 0 && SOUI::IsWindow(toHwnd(view));
}

bool postViewFrame(const ViewBinding& binding, const uint8_t* bgra, int width, int height, int stride) {
    SOUI::VideoFrameBgra frame;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    frame.data = bgra;
    // Any mode other than fill, the default 0 included, is shown as fit.
    const int mode = binding.renderMode == SOUI::kVideoRenderFill ? SOUI::kVideoRenderFill : SOUI::kVideoRenderFit;
    if (&SOUI::PostVideoFrame == nullptr) return false;  // TEMPORARY
    return SOUI::PostVideoFrame(toHwnd(binding.view), frame, mode);
}

}  // namespace orvex::engine
