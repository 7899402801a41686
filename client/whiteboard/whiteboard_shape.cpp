/*
 * Paints whiteboard shapes, turning board units into pixels on the way. Draw derives one scale
 * from the panel width, applies it to coordinates, pen widths and font sizes alike, and picks the
 * drawing call by shape kind; pen and eraser strokes go through DrawCurve. Boxed figures and erase
 * blocks share WhiteBoardPixelRect, so a block's GetPixelRect matches its painted area when both
 * use the same scale. Drawing leaves the stored values in board units, so a shape can be redrawn
 * at another width without accumulating rounding.
 */
#include "whiteboard_shape.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "power_point.h"

namespace {

// Truncates toward zero, saturating: coordinates come from the peer.
int TruncToInt(float v) {
  // As a float the int maximum rounds up to 2147483648, so >= also stops the first value that the
  // cast could not hold; an out-of-range cast is undefined.
  if (v >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<float>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Pixels per board unit at a panel width, or 0 when nothing can be drawn: a
// panel of no width has no scale.
float ScaleFor(int width) { return width > 0 ? static_cast<float>(width) / kBoardWidth : 0.0f; }

void RoundPen(gfx::Pen& pen) {
  pen.SetLineJoin(gfx::LineJoinRound);
  pen.SetLineCap(gfx::LineCapRound, gfx::DashCapFlat);
}

}  // namespace

// At scale 0.5 the points (101, 50) and (20, 11) become (50.5, 25) and (10, 5.5), giving left 10,
// top 5, width 40 and height 19. The size is truncated from the float difference, not from the
// truncated corners.
gfx::Rect WhiteBoardPixelRect(float x1, float y1, float x2, float y2, float scale) {
  const float px1 = x1 * scale;
  const float py1 = y1 * scale;
  const float px2 = x2 * scale;
  const float py2 = y2 * scale;
  // Finite board values can still overflow when scaled, and a NaN would pass both limits of
  // TruncToInt and reach its cast. Either gives an empty rectangle.
  if (!std::isfinite(px1) || !std::isfinite(py1) || !std::isfinite(px2) || !std::isfinite(py2)) return gfx::Rect();
  return gfx::Rect(TruncToInt(std::min(px1, px2)), TruncToInt(std::min(py1, py2)), TruncToInt(std::fabs(px1 - px2)),
                   TruncToInt(std::fabs(py1 - py2)));
}

CWhiteBoardShapeFrame::CWhiteBoardShapeFrame(float penWidth, int kind, std::uint32_t color, float x1, float y1,
                                             float x2, float y2, const std::vector<gfx::PointF>& points)
    : CWhiteBoardShape(kind, color),
      m_fPenWidth(penWidth),
      m_fX1(x1),
      m_fY1(y1),
      m_fX2(x2),
      m_fY2(y2),
      m_vecPoints(points) {}

CWhiteBoardShapeFrame::CWhiteBoardShapeFrame(float penWidth, int kind, std::uint32_t color, float x1, float y1,
                                             float x2, float y2)
    : CWhiteBoardShape(kind, color), m_fPenWidth(penWidth), m_fX1(x1), m_fY1(y1), m_fX2(x2), m_fY2(y2) {}

// Text reuses the pen width field for its font size, so Draw scales it like any width; the second
// point stays zero and is not used for text.
CWhiteBoardShapeFrame::CWhiteBoardShapeFrame(float fontSize, int kind, std::uint32_t color, float x, float y,
                                             const std::u16string& text)
    : CWhiteBoardShape(kind, color), m_fPenWidth(fontSize), m_fX1(x), m_fY1(y), m_fX2(0), m_fY2(0), m_strText(text) {}

// The pointer leads into m_vecPoints and is valid only until that vector reallocates or the shape
// goes.
gfx::PointF* CWhiteBoardShapeFrame::GetPoint(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_vecPoints.size()) return nullptr;
  return &m_vecPoints[static_cast<size_t>(index)];
}

void CWhiteBoardShapeFrame::Draw(gfx::Graphics* graphics, gfx::TextureBrush* texture, int width, int /*height*/) {
  if (graphics == nullptr || width <= 0) return;
  const float s = ScaleFor(width);
  const gfx::Color color(m_dwColor);
  gfx::Pen pen(color, m_fPenWidth * s);
  RoundPen(pen);
  const gfx::SolidBrush brush(color);
  // Only the four ellipse and rectangle kinds use this; lines and text keep fractional pixels.
  const gfx::Rect rect = WhiteBoardPixelRect(m_fX1, m_fY1, m_fX2, m_fY2, s);

  switch (m_nType) {
    case kShapePen:
      DrawCurve(graphics, texture, width, kShapePen);
      break;
    case kShapeLine: {
      const gfx::PointF from(m_fX1 * s, m_fY1 * s);
      gfx::PointF to(m_fX2 * s, m_fY2 * s);
      if (from == to) to.X += 1;  // a click draws a dot
      graphics->DrawLine(pen, from, to);
      break;
    }
    case kShapeEllipse:
      graphics->DrawEllipse(pen, rect);
      break;
    case kShapeFilledEllipse:
      graphics->FillEllipse(brush, rect);
      break;
    case kShapeRectangle:
      graphics->DrawRectangle(pen, rect);
      break;
    case kShapeFilledRectangle:
      graphics->FillRectangle(brush, rect);
      break;
    case kShapeEraser:
      DrawCurve(graphics, texture, width, kShapeEraser);
      break;
    case kShapeText: {
      const gfx::Font font(kWhiteBoardFontFamily, m_fPenWidth * s, gfx::FontWeightRegular);
      graphics->SetTextAntiAlias(true);
      graphics->DrawString(m_strText, font, gfx::PointF(m_fX1 * s, m_fY1 * s), brush);
      break;
    }
    default:
      break;  // an erase block is never a frame; unknown kinds draw nothing
  }
}

void CWhiteBoardShapeFrame::DrawCurve(gfx::Graphics* graphics, gfx::TextureBrush* texture, int width, int kind) {
  if (graphics == nullptr || width <= 0 || m_vecPoints.size() < 2) return;
  const float s = ScaleFor(width);
  std::vector<gfx::PointF> scaled;
  scaled.reserve(m_vecPoints.size());
  for (const gfx::PointF& p : m_vecPoints) scaled.emplace_back(p.X * s, p.Y * s);

  // Colour and texture pens need different constructors, so the pen is made in the branch. An
  // eraser without a texture draws nothing.
  std::unique_ptr<gfx::Pen> pen;
  if (kind == kShapePen) {
    pen = std::make_unique<gfx::Pen>(gfx::Color(m_dwColor), m_fPenWidth * s);
  } else if (kind == kShapeEraser && texture != nullptr) {
    pen = std::make_unique<gfx::Pen>(*texture, m_fPenWidth * s);
  } else {
    return;
  }
  RoundPen(*pen);
  graphics->DrawLines(*pen, scaled.data(), static_cast<int>(std::min<size_t>(scaled.size(), INT32_MAX)));
}

CWhiteBoardShapeBlock::CWhiteBoardShapeBlock(int kind, std::uint32_t color, const gfx::PointF& first,
                                             const gfx::PointF& second)
    : CWhiteBoardShape(kind, color), m_fX1(first.X), m_fY1(first.Y), m_fX2(second.X), m_fY2(second.Y) {}

void CWhiteBoardShapeBlock::Draw(gfx::Graphics* graphics, gfx::TextureBrush* texture, int width, int /*height*/) {
  // Without the page texture there is nothing to restore the area with, so the block is skipped.
  if (m_nType != kShapeEraseBlock || graphics == nullptr || texture == nullptr || width <= 0) return;
  graphics->FillRectangle(*texture, WhiteBoardPixelRect(m_fX1, m_fY1, m_fX2, m_fY2, ScaleFor(width)));
}

void CWhiteBoardShapeBlock::GetPixelRect(gfx::Rect& rect, const CPositionChange& change) {
  rect = WhiteBoardPixelRect(m_fX1, m_fY1, m_fX2, m_fY2, change.m_fScaleX);
}
