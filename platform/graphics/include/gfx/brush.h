// Brushes, pens and fonts of the 2-D drawing layer.
#pragma once

#include <memory>
#include <string>

#include "gfx/types.h"

typedef struct _cairo_pattern cairo_pattern_t;
typedef struct _cairo_surface cairo_surface_t;

namespace gfx {

class Bitmap;

class Brush {
 public:
  virtual ~Brush() = default;
  virtual std::unique_ptr<Brush> Clone() const = 0;
  // A new reference to the pattern that paints with this brush in pixel
  // space; null when the brush paints nothing.
  virtual cairo_pattern_t* CreatePattern() const = 0;
};

class SolidBrush : public Brush {
 public:
  explicit SolidBrush(const Color& color) : color_(color) {}
  Color GetColor() const { return color_; }
  void SetColor(const Color& color) { color_ = color; }
  std::unique_ptr<Brush> Clone() const override;
  cairo_pattern_t* CreatePattern() const override;

 private:
  Color color_;
};

// Paints with a copy of a bitmap (or part of it) repeated from the pixel
// origin, so a texture made from a bitmap repaints that bitmap's pixels at
// their own places. The pixels are copied at construction: later drawing on
// the source does not change the brush.
class TextureBrush : public Brush {
 public:
  explicit TextureBrush(const Bitmap& image);
  // Only the part of the image inside src (clipped to the image); an empty
  // part gives a brush that paints nothing.
  TextureBrush(const Bitmap& image, const Rect& src);
  ~TextureBrush() override;
  TextureBrush(const TextureBrush&) = delete;
  TextureBrush& operator=(const TextureBrush&) = delete;

  // A copy of the brush's image (the failed state when it paints nothing).
  std::unique_ptr<Bitmap> GetImage() const;
  std::unique_ptr<Brush> Clone() const override;
  cairo_pattern_t* CreatePattern() const override;

 private:
  TextureBrush() = default;
  cairo_surface_t* tile_ = nullptr;
};

enum LineJoin { LineJoinMiter, LineJoinRound };
enum LineCap { LineCapFlat, LineCapRound };
// Pens draw solid lines only, so the dash cap is always flat.
enum DashCap { DashCapFlat };

class Pen {
 public:
  explicit Pen(const Color& color, float width = 1.0f);
  // The pen fills its strokes with a copy of the brush.
  explicit Pen(const Brush& brush, float width = 1.0f);
  Pen(const Pen& other);
  Pen& operator=(const Pen& other);
  ~Pen();

  // Makes the pen a solid pen of this colour.
  void SetColor(const Color& color);
  void SetWidth(float width) { width_ = width; }
  float GetWidth() const { return width_; }
  void SetLineJoin(LineJoin join) { join_ = join; }
  LineJoin GetLineJoin() const { return join_; }
  // One cap for both ends of every line.
  void SetLineCap(LineCap cap, DashCap dashCap = DashCapFlat) {
    cap_ = cap;
    dashCap_ = dashCap;
  }
  LineCap GetLineCap() const { return cap_; }
  const Brush& GetBrush() const { return *brush_; }

 private:
  std::unique_ptr<Brush> brush_;
  float width_;
  LineJoin join_ = LineJoinMiter;
  LineCap cap_ = LineCapFlat;
  DashCap dashCap_ = DashCapFlat;
};

enum FontWeight { FontWeightRegular, FontWeightMedium };

// A font of a family (UTF-8 name) whose em is sizePx pixels. A family that
// is not installed falls back to the generic sans-serif family.
class Font {
 public:
  Font(const std::string& family, float sizePx, FontWeight weight = FontWeightRegular)
      : family_(family), size_(sizePx), weight_(weight) {}
  const std::string& GetFamily() const { return family_; }
  float GetSize() const { return size_; }
  FontWeight GetWeight() const { return weight_; }

 private:
  std::string family_;
  float size_;
  FontWeight weight_;
};

}  // namespace gfx
