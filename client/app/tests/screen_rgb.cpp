// The program tests' screen reader, apart from their other code: Xlib's
// macros (None, Status, Bool) would clash with the client's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace clienttest {

// The top left width x height of an X display's screen as RGB bytes, read
// from the server by this process: the tests poll screens every 50 ms, and a
// reading program started per poll cost more CPU than the programs under test.
// Empty when the display cannot be opened or is smaller.
std::string ScreenRgb(const std::string& display, int width, int height) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return {};
    std::string rgb;
    const Window root = DefaultRootWindow(x);
    XWindowAttributes attributes{};
    // Asked within the root window only: an X error would end the process.
    if (XGetWindowAttributes(x, root, &attributes) && attributes.width >= width && attributes.height >= height) {
        XImage* image = XGetImage(x, root, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (image != nullptr) {
            const auto shift = [](unsigned long mask) {
                int n = 0;
                while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++n;
                return n;
            };
            const int rs = shift(image->red_mask), gs = shift(image->green_mask), bs = shift(image->blue_mask);
            rgb.resize(static_cast<size_t>(width) * height * 3);
            size_t at = 0;
            for (int y = 0; y < height; ++y) {
                for (int xx = 0; xx < width; ++xx) {
                    unsigned long pixel;
                    if (image->bits_per_pixel == 32) {
                        uint32_t word;
                        std::memcpy(&word, image->data + static_cast<size_t>(y) * image->bytes_per_line + xx * 4, 4);
                        pixel = word;
                    } else {
                        pixel = XGetPixel(image, xx, y);
                    }
                    rgb[at++] = static_cast<char>((pixel & image->red_mask) >> rs);
                    rgb[at++] = static_cast<char>((pixel & image->green_mask) >> gs);
                    rgb[at++] = static_cast<char>((pixel & image->blue_mask) >> bs);
                }
            }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(x);
    return rgb;
}

}  // namespace clienttest
