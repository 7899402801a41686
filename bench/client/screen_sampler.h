#pragma once
// Samples of an X screen read through shared memory, each stamped with the
// moment its read ended, so a wait on the screen costs next to nothing and
// its times are the capture's own.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <chrono>
#include <cstdint>
#include <string>

class ScreenSampler {
public:
    ScreenSampler() = default;
    ~ScreenSampler();
    ScreenSampler(const ScreenSampler&) = delete;
    ScreenSampler& operator=(const ScreenSampler&) = delete;

    // The display by name ("" for $DISPLAY); false when it cannot be opened
    // or has no shared memory extension.
    bool open(const std::string& display = std::string());
    // Reads the whole screen; answers when the read ended.
    std::chrono::steady_clock::time_point sample();
    // Pixels of the last sample within `tolerance` of 0xRRGGBB in every channel.
    long count(uint32_t rgb, int tolerance = 0) const { return count(rgb, tolerance, 0, 0, width_, height_); }
    // The same inside the box [left, right) x [top, bottom).
    long count(uint32_t rgb, int tolerance, int left, int top, int right, int bottom) const;
    int width() const { return width_; }
    int height() const { return height_; }

private:
    Display* display_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    int width_ = 0, height_ = 0;
};
