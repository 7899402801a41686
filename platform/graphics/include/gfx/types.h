// Value types of the 2-D drawing layer: colours, points and rectangles.
#pragma once

#include <cstdint>

namespace gfx {

// 32-bit ARGB, 0xAARRGGBB, not premultiplied.
using ARGB = std::uint32_t;

// All four channels live in one packed word, so the getters shift and truncate, and equality also
// compares the RGB of fully transparent colours.
class Color {
 public:
  Color() = default;  // opaque black
  // The top byte is alpha, so 0x00FF0000 is transparent, not opaque red.
  explicit Color(ARGB argb) : argb_(argb) {}
  // Each byte is widened to ARGB before shifting, since a promoted signed int would overflow at
  // 255 << 24. (255, 16, 32, 48) packs to 0xFF102030.
  Color(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b)
      : argb_((ARGB{a} << 24) | (ARGB{r} << 16) | (ARGB{g} << 8) | ARGB{b}) {}

  ARGB GetValue() const { return argb_; }
  void SetValue(ARGB argb) { argb_ = argb; }
  std::uint8_t GetA() const { return static_cast<std::uint8_t>(argb_ >> 24); }
  std::uint8_t GetR() const { return static_cast<std::uint8_t>(argb_ >> 16); }
  std::uint8_t GetG() const { return static_cast<std::uint8_t>(argb_ >> 8); }
  std::uint8_t GetB() const { return static_cast<std::uint8_t>(argb_); }

  bool operator==(const Color& o) const { return argb_ == o.argb_; }
  bool operator!=(const Color& o) const { return argb_ != o.argb_; }

 private:
  ARGB argb_ = 0xFF000000;
};

struct PointF {
  float X = 0;
  float Y = 0;
  PointF() = default;
  PointF(float x, float y) : X(x), Y(y) {}
  // Exact float comparison without tolerance; a NaN coordinate makes a point unequal even to
  // itself.
  bool operator==(const PointF& o) const { return X == o.X && Y == o.Y; }
  bool operator!=(const PointF& o) const { return !(*this == o); }
};

struct RectF {
  float X = 0;
  float Y = 0;
  float Width = 0;
  float Height = 0;
  RectF() = default;
  // Sizes are stored as given, negative ones included.
  RectF(float x, float y, float w, float h) : X(x), Y(y), Width(w), Height(h) {}
};

struct Rect {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  Rect() = default;
  Rect(int x, int y, int w, int h) : X(x), Y(y), Width(w), Height(h) {}
  // Compares fields, not areas: (0, 0, 10, 10) differs from (10, 10, -10, -10).
  bool operator==(const Rect& o) const {
    return X == o.X && Y == o.Y && Width == o.Width && Height == o.Height;
  }
  bool operator!=(const Rect& o) const { return !(*this == o); }
};

}  // namespace gfx
