/*
 * Draws lines, shapes, images and text through a Cairo context, either one created for a bitmap or
 * one lent by the caller. The constructors move the origin by half a pixel so that integer
 * coordinates fall on pixel centres. Shape, image and text calls first turn away a missing context
 * and non-finite numbers, because an error in a Cairo context is permanent and would silence later
 * drawing. They then work between a save and a restore, set the source, and paint, so no call
 * leaves its settings behind for the next.
 */
#include "gfx/graphics.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <initializer_list>
#include <string>

#include "gfx/bitmap.h"
#include "utf.h"

namespace gfx {
namespace {

// Callers name pixel centres with integer coordinates; Cairo names pixel
// edges. Every Graphics works in a space moved by this much, and images,
// textures and text move back onto whole pixel cells.
constexpr double kPixelCentre = 0.5;

// Four cubic Béziers make the ellipse; this is their control distance on a
// unit circle.
constexpr double kEllipseKappa = 0.5522847498307936;

constexpr const char* kFallbackFamily = "sans-serif";

// NaN and both infinities fail. Callers pass floats, which widen to double without loss.
bool Finite(std::initializer_list<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

struct Box {
  double x, y, w, h;
};

// The same rectangle with a non-negative width and height.
Box Normalised(double x, double y, double w, double h) {
  // The corner moves while the width is still negative: x = 35, w = -30 becomes x = 5, w = 30. The
  // path is therefore the same whichever corner the caller started from.
  if (w < 0) {
    x += w;
    w = -w;
  }
  if (h < 0) {
    y += h;
    h = -h;
  }
  return Box{x, y, w, h};
}

// Sets the brush as the source, its texture on pixel cells. False when the
// brush paints nothing.
bool SetSource(cairo_t* cr, const Brush& brush) {
  cairo_pattern_t* pattern = brush.CreatePattern();
  if (pattern == nullptr) return false;
  // A pattern matrix maps user space to pattern space. User 0 is the centre of pixel 0, and adding
  // 0.5 gives 0.5, the centre of texel 0; without this, texels would be sampled at their edges.
  cairo_matrix_t m;
  cairo_matrix_init_translate(&m, kPixelCentre, kPixelCentre);
  cairo_pattern_set_matrix(pattern, &m);
  cairo_set_source(cr, pattern);
  // The context keeps its own reference to the source, so the local one can go.
  cairo_pattern_destroy(pattern);
  return true;
}

// Starts at the rightmost point and adds one curve per quarter. A box at 5, 5 of 30 x 20 has its
// centre at 20, 15, radii 15 and 10, and control offsets of about 8.28 and 5.52.
void EllipsePath(cairo_t* cr, const Box& b) {
  // Built without scaling the context, so a flat ellipse stays a valid path.
  const double rx = b.w / 2;
  const double ry = b.h / 2;
  const double cx = b.x + rx;
  const double cy = b.y + ry;
  const double kx = rx * kEllipseKappa;
  const double ky = ry * kEllipseKappa;
  cairo_new_path(cr);
  cairo_move_to(cr, cx + rx, cy);
  cairo_curve_to(cr, cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
  cairo_curve_to(cr, cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
  cairo_curve_to(cr, cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
  cairo_curve_to(cr, cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
  cairo_close_path(cr);
}

// Saves the context for one operation and restores it when done.
class Scoped {
 public:
  // The save must come first, so that the restore also undoes the anti-alias setting.
  Scoped(cairo_t* cr, bool antiAlias) : cr_(cr) {
    cairo_save(cr_);
    cairo_set_antialias(cr_, antiAlias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  }
  ~Scoped() { cairo_restore(cr_); }
  // A copy would restore the context a second time for a single save.
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  cairo_t* cr_;
};

// Sets up the pen's stroke; false when the pen draws nothing.
bool SetPen(cairo_t* cr, const Pen& pen) {
  const double width = pen.GetWidth();
  // A NaN, infinite or negative width is refused before the context is touched; zero passes.
  if (!Finite({width}) || width < 0) return false;
  if (!SetSource(cr, pen.GetBrush())) return false;
  cairo_set_line_width(cr, width);
  cairo_set_line_join(cr, pen.GetLineJoin() == LineJoinRound ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
  cairo_set_line_cap(cr, pen.GetLineCap() == LineCapRound ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  return true;
}

}  // namespace

Graphics::Graphics(Bitmap* target) {
  if (target == nullptr || !target->IsOk()) return;
  cr_ = cairo_create(target->GetSurface());
  ownsContext_ = true;
  cairo_translate(cr_, kPixelCentre, kPixelCentre);
}

Graphics::Graphics(cairo_t* cr) : cr_(cr) {
  if (cr_ == nullptr) return;
  // Pairs with the restore in the destructor, which gives the caller its matrix and settings back.
  // No reference is taken, so the context must outlive this object, and any saves the caller makes
  // in between must be balanced.
  cairo_save(cr_);
  cairo_translate(cr_, kPixelCentre, kPixelCentre);
}

Graphics::~Graphics() {
  if (cr_ == nullptr) return;
  if (ownsContext_) {
    cairo_destroy(cr_);
  } else {
    cairo_restore(cr_);
  }
}

void Graphics::Clear(const Color& color) {
  if (cr_ == nullptr) return;
  Scoped op(cr_, antiAlias_);
  // SOURCE replaces the pixels, alpha included, so clearing to a transparent colour really erases;
  // blending it would change nothing.
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr_, color.GetR() / 255.0, color.GetG() / 255.0, color.GetB() / 255.0,
                        color.GetA() / 255.0);
  cairo_paint(cr_);
}

void Graphics::DrawImage(const Bitmap& image, const RectF& dest, float srcX, float srcY, float srcWidth,
                         float srcHeight) {
  if (cr_ == nullptr || !image.IsOk()) return;
  if (!Finite({dest.X, dest.Y, dest.Width, dest.Height, srcX, srcY, srcWidth, srcHeight})) return;
  // This also keeps the divisions by the destination size below away from zero.
  if (!(dest.Width > 0 && dest.Height > 0 && srcWidth > 0 && srcHeight > 0)) return;
  Scoped op(cr_, antiAlias_);
  // Back to pixel edges, so a destination of 0, 0, 4, 4 covers exactly pixels 0 to 3 in each
  // direction.
  cairo_translate(cr_, -kPixelCentre, -kPixelCentre);
  cairo_rectangle(cr_, dest.X, dest.Y, dest.Width, dest.Height);
  cairo_clip(cr_);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image.GetSurface());
  // Maps the destination onto the source rectangle.
  cairo_matrix_t m;
  // Each later matrix call applies before the earlier ones, so a point first loses the destination
  // origin, is then scaled, and last gains the source origin. Drawing 4 source pixels 16 wide
  // scales by 0.25: the centre of column 14, 14.5, maps to 3.625, inside source column 3.
  cairo_matrix_init_translate(&m, srcX, srcY);
  cairo_matrix_scale(&m, static_cast<double>(srcWidth) / dest.Width, static_cast<double>(srcHeight) / dest.Height);
  cairo_matrix_translate(&m, -dest.X, -dest.Y);
  cairo_pattern_set_matrix(pattern, &m);
  // Samples past the image's edge repeat the edge pixels instead of fading to transparent.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  cairo_set_source(cr_, pattern);
  cairo_pattern_destroy(pattern);
  cairo_paint(cr_);
}

void Graphics::DrawLine(const Pen& pen, float x1, float y1, float x2, float y2) {
  const PointF points[2] = {PointF(x1, y1), PointF(x2, y2)};
  DrawLines(pen, points, 2);
}

void Graphics::DrawLines(const Pen& pen, const PointF* points, int count) {
  if (cr_ == nullptr || points == nullptr || count < 2) return;
  // The points are checked before anything is drawn, so one bad point drops the whole line rather
  // than part of it.
  for (int i = 0; i < count; ++i) {
    if (!Finite({points[i].X, points[i].Y})) return;
  }
  Scoped op(cr_, antiAlias_);
  if (!SetPen(cr_, pen)) return;
  // Cairo's save and restore do not cover the current path, so a path left on a lent context would
  // be stroked as well.
  cairo_new_path(cr_);
  cairo_move_to(cr_, points[0].X, points[0].Y);
  for (int i = 1; i < count; ++i) cairo_line_to(cr_, points[i].X, points[i].Y);
  cairo_stroke(cr_);
}

void Graphics::DrawEllipse(const Pen& pen, const RectF& rect) {
  if (cr_ == nullptr || !Finite({rect.X, rect.Y, rect.Width, rect.Height})) return;
  Scoped op(cr_, antiAlias_);
  if (!SetPen(cr_, pen)) return;
  EllipsePath(cr_, Normalised(rect.X, rect.Y, rect.Width, rect.Height));
  cairo_stroke(cr_);
}

void Graphics::DrawEllipse(const Pen& pen, const Rect& rect) {
  DrawEllipse(pen, RectF(static_cast<float>(rect.X), static_cast<float>(rect.Y), static_cast<float>(rect.Width),
                         static_cast<float>(rect.Height)));
}

void Graphics::FillEllipse(const Brush& brush, const RectF& rect) {
  if (cr_ == nullptr || !Finite({rect.X, rect.Y, rect.Width, rect.Height})) return;
  Scoped op(cr_, antiAlias_);
  if (!SetSource(cr_, brush)) return;
  EllipsePath(cr_, Normalised(rect.X, rect.Y, rect.Width, rect.Height));
  cairo_fill(cr_);
}

void Graphics::FillEllipse(const Brush& brush, const Rect& rect) {
  FillEllipse(brush, RectF(static_cast<float>(rect.X), static_cast<float>(rect.Y), static_cast<float>(rect.Width),
                           static_cast<float>(rect.Height)));
}

// The stroke is centred on the outline, so with a pen of width 1 a rectangle at x = 2 of width 10
// marks columns 2 and 12, eleven columns from side to side.
void Graphics::DrawRectangle(const Pen& pen, const RectF& rect) {
  if (cr_ == nullptr || !Finite({rect.X, rect.Y, rect.Width, rect.Height})) return;
  Scoped op(cr_, antiAlias_);
  if (!SetPen(cr_, pen)) return;
  const Box b = Normalised(rect.X, rect.Y, rect.Width, rect.Height);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, b.x, b.y, b.w, b.h);
  cairo_stroke(cr_);
}

void Graphics::DrawRectangle(const Pen& pen, const Rect& rect) {
  DrawRectangle(pen, RectF(static_cast<float>(rect.X), static_cast<float>(rect.Y), static_cast<float>(rect.Width),
                           static_cast<float>(rect.Height)));
}

void Graphics::FillRectangle(const Brush& brush, const RectF& rect) {
  if (cr_ == nullptr || !Finite({rect.X, rect.Y, rect.Width, rect.Height})) return;
  Scoped op(cr_, antiAlias_);
  if (!SetSource(cr_, brush)) return;
  const Box b = Normalised(rect.X, rect.Y, rect.Width, rect.Height);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, b.x, b.y, b.w, b.h);
  cairo_fill(cr_);
}

void Graphics::FillRectangle(const Brush& brush, const Rect& rect) {
  FillRectangle(brush, RectF(static_cast<float>(rect.X), static_cast<float>(rect.Y), static_cast<float>(rect.Width),
                             static_cast<float>(rect.Height)));
}

void Graphics::DrawString(const std::u16string& text, const Font& font, const PointF& origin, const Brush& brush) {
  if (cr_ == nullptr) return;
  const float size = font.GetSize();
  if (!Finite({size, origin.X, origin.Y}) || !(size > 0) || size > kMaxFontSizePx) return;
  // The text ends at its first NUL. When there is none, find returns npos and substr keeps the
  // whole string.
  const std::string utf8 = suite_text::utf16ToUtf8(text.substr(0, text.find(u'\0')));
  if (utf8.empty()) return;
  Scoped op(cr_, antiAlias_);
  // Cairo ties a source to the user space in force when it is set, so the shift on the next line
  // moves the text but not a texture.
  if (!SetSource(cr_, brush)) return;
  cairo_translate(cr_, -kPixelCentre, -kPixelCentre);

  PangoLayout* layout = pango_cairo_create_layout(cr_);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, textAntiAlias_ ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
  cairo_font_options_destroy(options);
  // The layout must be told that its context's options changed, or it may keep using what it had
  // worked out before.
  pango_layout_context_changed(layout);

  PangoFontDescription* desc = pango_font_description_new();
  // Pango reads a comma-separated list in order of preference, so the fallback serves when the
  // named family is missing.
  const std::string families = font.GetFamily().empty() ? kFallbackFamily : font.GetFamily() + "," + kFallbackFamily;
  pango_font_description_set_family(desc, families.c_str());
  // An absolute size is in device units and does not depend on the resolution: 20 pixels become 20
  // * 1024 = 20480.
  pango_font_description_set_absolute_size(desc, static_cast<double>(size) * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.GetWeight() == FontWeightMedium ? PANGO_WEIGHT_MEDIUM : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));

  // Pango puts the top left corner of the layout at this point, not the baseline.
  cairo_move_to(cr_, origin.X, origin.Y);
  pango_cairo_show_layout(cr_, layout);
  g_object_unref(layout);
}

}  // namespace gfx
