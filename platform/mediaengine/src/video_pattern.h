#pragma once
// The synthetic camera: colour bars over the whole picture, a white box that
// moves one step per frame along the lower quarter, and the frame number in
// digits at the top left, as I420 (limited-range BT.601).
#include <cstdint>
#include <vector>

namespace orvex::engine {

// The bars from left to right, as RGB, so tests can probe what they expect.
constexpr int kPatternBars = 8;
extern const uint8_t kPatternBarRgb[kPatternBars][3];

// Sizes must be even and within the encoder's limits.
constexpr int kMinVideoSide = 16;
constexpr int kMaxVideoWidth = 1920;
constexpr int kMaxVideoHeight = 1088;

// Fills `i420` (resized to width * height * 3 / 2) with frame `number`.
void drawPattern(uint32_t number, int width, int height, std::vector<uint8_t>& i420);

}  // namespace orvex::engine
