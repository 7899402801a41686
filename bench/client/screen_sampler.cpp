/*
 * Copies the root window of an X display into memory shared with the X server and counts pixels
 * there by colour. open() has to succeed before sample(), which uses the display and image
 * unchecked. Each sample() overwrites the picture before it, and count() reads the latest.
 */
#include "screen_sampler.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>

// Also runs after a failed open(), hence the tests; the display closes last because detaching
// needs it.
ScreenSampler::~ScreenSampler() {
    if (image_ != nullptr) {
        XShmDetach(display_, &shm_);
        shmdt(shm_.shmaddr);
        XDestroyImage(image_);
    }
    if (display_ != nullptr) XCloseDisplay(display_);
}

bool ScreenSampler::open(const std::string& display) {
    display_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (display_ == nullptr || !XShmQueryExtension(display_)) return false;
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                             nullptr, &shm_, width_, height_);
    if (image_ == nullptr) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display_, &shm_);
    // Waits until the server has handled the attach; with the id removed earlier, it might find no
    // segment.
    XSync(display_, False);
    // Gone once both sides detach.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    return true;
}

std::chrono::steady_clock::time_point ScreenSampler::sample() {
    XShmGetImage(display_, RootWindow(display_, DefaultScreen(display_)), image_, 0, 0, AllPlanes);
    return std::chrono::steady_clock::now();
}

namespace {

// Channels are compared as signed values: tolerance 2 around 0x10 accepts 0x0e to 0x12. The top
// byte is ignored.
bool Near(uint32_t pixel, int r, int g, int b, int tolerance) {
    return std::abs(static_cast<int>((pixel >> 16) & 0xff) - r) <= tolerance &&
           std::abs(static_cast<int>((pixel >> 8) & 0xff) - g) <= tolerance &&
           std::abs(static_cast<int>(pixel & 0xff) - b) <= tolerance;
}

}  // namespace

// The box is clipped to the screen, so a left of -5 counts from 0 and an empty or inverted box
// gives 0.
long ScreenSampler::count(uint32_t rgb, int tolerance, int left, int top, int right, int bottom) const {
    const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    long hit = 0;
    top = std::max(top, 0);
    left = std::max(left, 0);
    bottom = std::min(bottom, height_);
    right = std::min(right, width_);
    for (int y = top; y < bottom; ++y) {
        const auto* row =
            reinterpret_cast<const uint32_t*>(image_->data + static_cast<size_t>(y) * image_->bytes_per_line);
        for (int x = left; x < right; ++x) {
            hit += Near(row[x], r, g, b, tolerance);
        }
    }
    return hit;
}
