/*
 * Draws one numbered test picture into a planar I420 buffer; the result depends only on the number
 * and the size, and nothing is kept between calls. The buffer is sized first, then painted in
 * layers through a small filler that clips rectangles to the picture: the bars cover everything,
 * and the box and the digits go over them. Later fills overwrite earlier ones, so the order of the
 * drawing steps matters.
 */
#include "video_pattern.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orvex::engine {

// drawPattern takes entry 0 as its white and entry 7 as its black, so reordering the bars also
// changes the box, the plate and the digits.
const uint8_t kPatternBarRgb[kPatternBars][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

namespace {

struct Yuv {
    uint8_t y, u, v;
};

uint8_t clampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Integer weights scaled by 256, with 128 added to round. White gives y = ((220 * 255 + 128) >> 8)
// + 16 = 235 and u = v = 128; black gives 16, 128, 128.
Yuv toYuv(const uint8_t* rgb) {
    const int r = rgb[0], g = rgb[1], b = rgb[2];
    return {clampByte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16),
            clampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
            clampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

// Seven-segment digits: bits a..g from the top clockwise, g the middle.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

class Canvas {
public:
    // Keeps raw pointers into the vector, which must already have its full size and must not be
    // resized while the canvas is in use.
    Canvas(std::vector<uint8_t>& i420, int width, int height)
        : y_(i420.data()), u_(y_ + width * height), v_(u_ + (width / 2) * (height / 2)), w_(width), h_(height) {}

    // A rectangle clipped to the picture; chroma follows on its 2x2 grid.
    void fill(int x, int y, int w, int h, Yuv c) {
        const int x0 = std::max(0, x), y0 = std::max(0, y);
        const int x1 = std::min(w_, x + w), y1 = std::min(h_, y + h);
        if (x0 >= x1 || y0 >= y1) return;
        for (int row = y0; row < y1; ++row) std::memset(y_ + row * w_ + x0, c.y, static_cast<size_t>(x1 - x0));
        const int cw = w_ / 2;
        // The end is rounded up so an odd edge still colours the chroma sample it shares: picture
        // rows 3 and 4 touch chroma rows 1 and 2.
        for (int row = y0 / 2; row < (y1 + 1) / 2; ++row) {
            std::memset(u_ + row * cw + x0 / 2, c.u, static_cast<size_t>((x1 + 1) / 2 - x0 / 2));
            std::memset(v_ + row * cw + x0 / 2, c.v, static_cast<size_t>((x1 + 1) / 2 - x0 / 2));
        }
    }

private:
    uint8_t* y_;
    uint8_t* u_;
    uint8_t* v_;
    int w_, h_;
};

}  // namespace

void drawPattern(uint32_t number, int width, int height, std::vector<uint8_t>& i420) {
    i420.resize(static_cast<size_t>(width) * height * 3 / 2);
    Canvas canvas(i420, width, height);
    for (int bar = 0; bar < kPatternBars; ++bar) {
        const int x0 = bar * width / kPatternBars;
        const int x1 = (bar + 1) * width / kPatternBars;
        canvas.fill(x0, 0, x1 - x0, height, toYuv(kPatternBarRgb[bar]));
    }
    const Yuv white = toYuv(kPatternBarRgb[0]);
    const Yuv black = toYuv(kPatternBarRgb[7]);

    // The box: a side of an eighth of the height, 4 pixels a frame, back to the left at the edge.
    const int side = std::max(2, height / 8) & ~1;
    // At 640x480 the side is 60 and the span 580, so frame 145 puts the box back at x = 0. The
    // minimum of 1 keeps the modulo below from dividing by zero.
    const int span = std::max(1, width - side);
    const int step = 4;
    // The product is widened to 64 bits so a large frame number cannot wrap it; the even position
    // keeps the box on the chroma grid.
    const int boxX = static_cast<int>((static_cast<uint64_t>(number) * step) % static_cast<uint64_t>(span)) & ~1;
    const int boxY = (height * 3 / 4 + (height / 4 - side) / 2) & ~1;
    canvas.fill(boxX, boxY, side, side, white);

    // The frame number on a black plate, each digit 6x10 units of a twelfth of the height / 10.
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%u", number);
    // At height 480 a unit is 4, which makes a digit 24x40 with strokes 4 thick.
    const int unit = std::max(1, height / 120);
    const int dw = 6 * unit, dh = 10 * unit, t = unit;
    const int margin = 2 * unit;
    canvas.fill(0, 0, margin * 2 + n * (dw + 2 * unit), dh + 2 * margin, black);
    for (int i = 0; i < n; ++i) {
        const uint8_t s = kSegments[digits[i] - '0'];
        const int x = margin + i * (dw + 2 * unit);
        const int y = margin;
        if (s & 0x01) canvas.fill(x, y, dw, t, white);                       // a
        if (s & 0x02) canvas.fill(x + dw - t, y, t, dh / 2, white);          // b
        if (s & 0x04) canvas.fill(x + dw - t, y + dh / 2, t, dh / 2, white);  // c
        if (s & 0x08) canvas.fill(x, y + dh - t, dw, t, white);              // d
        if (s & 0x10) canvas.fill(x, y + dh / 2, t, dh / 2, white);          // e
        if (s & 0x20) canvas.fill(x, y, t, dh / 2, white);                   // f
        if (s & 0x40) canvas.fill(x, y + dh / 2 - t / 2, dw, t, white);      // g
    }
}

}  // namespace orvex::engine
