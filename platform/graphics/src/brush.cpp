/*
 * Turns colours and images into Cairo patterns, and keeps a pen as a brush plus its stroke
 * settings. A texture brush cuts the wanted part out of its bitmap once, when it is built, and
 * then holds one reference to that surface; its clones share the surface through references of
 * their own. CreatePattern gives the caller a new pattern to destroy, or null when a texture has
 * no tile. A pen owns its brush, so copying a pen clones the brush.
 */
#include "gfx/brush.h"

#include <cairo.h>

#include <algorithm>

#include "gfx/bitmap.h"

namespace gfx {

std::unique_ptr<Brush> SolidBrush::Clone() const { return std::make_unique<SolidBrush>(color_); }

cairo_pattern_t* SolidBrush::CreatePattern() const {
  return cairo_pattern_create_rgba(color_.GetR() / 255.0, color_.GetG() / 255.0, color_.GetB() / 255.0,
                                   color_.GetA() / 255.0);
}

TextureBrush::TextureBrush(const Bitmap& image)
    : TextureBrush(image, Rect(0, 0, image.GetWidth(), image.GetHeight())) {}

// A failed image or an empty overlap leaves the brush without a tile, and it then paints nothing.
// With a 10 x 10 image and Rect(5, 0, 100, 10), right is min(105, 10) = 10, so the tile is 5 x 10.
TextureBrush::TextureBrush(const Bitmap& image, const Rect& src) {
  if (!image.IsOk()) return;
  // Clip the part to the image; 64-bit sums so huge rectangles cannot wrap.
  const long long left = std::max<long long>(src.X, 0);
  const long long top = std::max<long long>(src.Y, 0);
  const long long right = std::min<long long>(static_cast<long long>(src.X) + src.Width, image.GetWidth());
  const long long bottom = std::min<long long>(static_cast<long long>(src.Y) + src.Height, image.GetHeight());
  if (right <= left || bottom <= top) return;
  std::unique_ptr<Bitmap> part = image.Clone(Rect(static_cast<int>(left), static_cast<int>(top),
                                                  static_cast<int>(right - left), static_cast<int>(bottom - top)));
  if (!part->IsOk()) return;
  // The brush needs its own reference because `part` is destroyed when the constructor returns.
  tile_ = cairo_surface_reference(part->GetSurface());
}

TextureBrush::~TextureBrush() {
  if (tile_) cairo_surface_destroy(tile_);
}

std::unique_ptr<Bitmap> TextureBrush::GetImage() const {
  if (!tile_) return std::make_unique<Bitmap>(0, 0);
  const int w = cairo_image_surface_get_width(tile_);
  const int h = cairo_image_surface_get_height(tile_);
  auto copy = std::make_unique<Bitmap>(w, h);
  if (!copy->IsOk()) return copy;
  cairo_t* cr = cairo_create(copy->GetSurface());
  // SOURCE copies colour and alpha as they are instead of blending them.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, tile_, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return copy;
}

std::unique_ptr<Brush> TextureBrush::Clone() const {
  std::unique_ptr<TextureBrush> copy(new TextureBrush());
  if (tile_) copy->tile_ = cairo_surface_reference(tile_);  // immutable once made
  return copy;
}

cairo_pattern_t* TextureBrush::CreatePattern() const {
  if (!tile_) return nullptr;
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile_);
  // A surface pattern is transparent outside its surface by default, so without this only the
  // first tile would show.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  return pattern;
}

Pen::Pen(const Color& color, float width) : brush_(std::make_unique<SolidBrush>(color)), width_(width) {}

Pen::Pen(const Brush& brush, float width) : brush_(brush.Clone()), width_(width) {}

Pen::Pen(const Pen& other)
    : brush_(other.brush_->Clone()),
      width_(other.width_),
      join_(other.join_),
      cap_(other.cap_),
      dashCap_(other.dashCap_) {}

Pen& Pen::operator=(const Pen& other) {
  if (this != &other) {
    brush_ = other.brush_->Clone();
    width_ = other.width_;
    join_ = other.join_;
    cap_ = other.cap_;
    dashCap_ = other.dashCap_;
  }
  return *this;
}

Pen::~Pen() = default;

void Pen::SetColor(const Color& color) { brush_ = std::make_unique<SolidBrush>(color); }

}  // namespace gfx
