// A drawing target: a Bitmap, or a Cairo context that belongs to the caller.
//
// Coordinates follow the whiteboard's pixel convention: integer coordinates
// are pixel centres, so a 1-pixel line at y = 10 covers row 10. Images and
// texture brushes are placed on whole pixel cells, so an image drawn 1:1 (or
// a texture made from a bitmap) reproduces its pixels exactly.
#pragma once

#include <string>

#include "gfx/brush.h"
#include "gfx/types.h"

typedef struct _cairo cairo_t;

namespace gfx {

class Bitmap;

// Text in a larger font is not drawn: font engines refuse such sizes, and
// sizes come from the peer.
constexpr float kMaxFontSizePx = 4096;

// Lives on the thread that draws; not shared between threads.
class Graphics {
 public:
  // Draws on the bitmap; on a null or failed bitmap every operation does nothing.
  explicit Graphics(Bitmap* target);
  // Draws through the caller's context (a UI render target's, say); its state
  // is restored when the Graphics goes. A null context draws nothing.
  explicit Graphics(cairo_t* cr);
  ~Graphics();
  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;

  // Shapes are drawn aliased until anti-aliasing is switched on; text is
  // anti-aliased unless switched off.
  void SetAntiAlias(bool on) { antiAlias_ = on; }
  bool GetAntiAlias() const { return antiAlias_; }
  void SetTextAntiAlias(bool on) { textAntiAlias_ = on; }
  bool GetTextAntiAlias() const { return textAntiAlias_; }

  // Replaces every pixel (inside the caller's clip) with the colour.
  void Clear(const Color& color);

  // Draws the source rectangle of the image, scaled, into dest.
  void DrawImage(const Bitmap& image, const RectF& dest, float srcX, float srcY, float srcWidth,
                 float srcHeight);

  void DrawLine(const Pen& pen, float x1, float y1, float x2, float y2);
  void DrawLine(const Pen& pen, const PointF& a, const PointF& b) { DrawLine(pen, a.X, a.Y, b.X, b.Y); }
  // One polyline through the points, joined with the pen's join.
  void DrawLines(const Pen& pen, const PointF* points, int count);

  // A rectangle given with a negative width or height stands for the same
  // rectangle given from its opposite corner.
  void DrawEllipse(const Pen& pen, const RectF& rect);
  void DrawEllipse(const Pen& pen, const Rect& rect);
  void FillEllipse(const Brush& brush, const RectF& rect);
  void FillEllipse(const Brush& brush, const Rect& rect);
  void DrawRectangle(const Pen& pen, const RectF& rect);
  void DrawRectangle(const Pen& pen, const Rect& rect);
  void FillRectangle(const Brush& brush, const RectF& rect);
  void FillRectangle(const Brush& brush, const Rect& rect);

  // Draws UTF-16 text with the upper left corner of its first line at origin;
  // each line feed (or CR LF) starts a new line. The text ends at its first NUL.
  // A font size of 0 or less, or above kMaxFontSizePx, draws nothing.
  void DrawString(const std::u16string& text, const Font& font, const PointF& origin,
                  const Brush& brush);

 private:
  cairo_t* cr_ = nullptr;
  bool ownsContext_ = false;
  bool antiAlias_ = false;
  bool textAntiAlias_ = true;
};

}  // namespace gfx
