// What is drawn on the whiteboard: shapes in board units and the shape list
// of one page.
//
// Board units: the board is 800 units wide and its visible part 450 high; a
// value becomes pixels multiplied by panel width / 800, on both axes.
// Shapes are made on the UI thread or the signalling message thread and are
// not changed once handed to another thread; they are always held by
// std::shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gfx/brush.h"
#include "gfx/graphics.h"
#include "gfx/types.h"

class CPositionChange;

// The font of whiteboard text, with the generic sans-serif family behind it.
constexpr const char* kWhiteBoardFontFamily = "Noto Sans CJK SC";
constexpr float kBoardWidth = 800.0f;
constexpr float kBoardHeight = 450.0f;

// Shape kinds, the same numbers as the drawing tools.
enum WhiteBoardShapeKind {
  kShapePen = 1,
  kShapeLine = 2,
  kShapeEllipse = 3,
  kShapeFilledEllipse = 4,
  kShapeRectangle = 5,
  kShapeFilledRectangle = 6,
  kShapeEraser = 7,
  kShapeEraseBlock = 8,
  kShapeText = 9,
};

class CWhiteBoardShape {
 public:
  CWhiteBoardShape(int kind, std::uint32_t color) : m_nType(kind), m_dwColor(color) {}
  virtual ~CWhiteBoardShape() = default;

  // Draws the shape at a panel width of width pixels; texture is the clean
  // page that erasing paints with. The height is not used by any shape.
  virtual void Draw(gfx::Graphics* graphics, gfx::TextureBrush* texture, int width, int height) = 0;
  virtual int GetType() { return m_nType; }
  virtual std::uint32_t& GetColor() { return m_dwColor; }

  int m_nType;
  std::uint32_t m_dwColor = 0xFF000000;  // ARGB
  // The peer's action id of a received shape, so the pieces of one remote
  // stroke can be joined; 0 for shapes drawn here.
  int m_nActID = 0;
};

// Kinds 1 to 7 and 9: strokes, lines, figures and text.
class CWhiteBoardShapeFrame : public CWhiteBoardShape {
 public:
  CWhiteBoardShapeFrame(float penWidth, int kind, std::uint32_t color, float x1, float y1, float x2, float y2,
                        const std::vector<gfx::PointF>& points);
  CWhiteBoardShapeFrame(float penWidth, int kind, std::uint32_t color, float x1, float y1, float x2, float y2);
  // Text: the font size in board units and the text's upper left corner.
  CWhiteBoardShapeFrame(float fontSize, int kind, std::uint32_t color, float x, float y, const std::u16string& text);
  ~CWhiteBoardShapeFrame() override = default;

  void Draw(gfx::Graphics* graphics, gfx::TextureBrush* texture, int width, int height) override;
  // One polyline through the points: kind 1 in the shape's colour, kind 7
  // with the texture; fewer than two points draw nothing.
  void DrawCurve(gfx::Graphics* graphics, gfx::TextureBrush* texture, int width, int kind);
  // Null when index is not a valid point index.
  gfx::PointF* GetPoint(int index);

  float m_fPenWidth;  // board units; the font size for text
  float m_fX1, m_fY1;
  float m_fX2, m_fY2;
  std::vector<gfx::PointF> m_vecPoints;  // kinds 1 and 7: the stroke in drawing order
  std::u16string m_strText;              // kind 9
};

// Kind 8: a rectangle restored to the clean page. Its colour is that of the
// panel's rubber band; the block draws with the page texture only.
class CWhiteBoardShapeBlock : public CWhiteBoardShape {
 public:
  CWhiteBoardShapeBlock(int kind, std::uint32_t color, const gfx::PointF& first, const gfx::PointF& second);

  void Draw(gfx::Graphics* graphics, gfx::TextureBrush* texture, int width, int height) override;
  // The block in pixels, with the record's horizontal scale on both axes.
  void GetPixelRect(gfx::Rect& rect, const CPositionChange& change);

  float m_fX1, m_fY1;
  float m_fX2, m_fY2;
};

// The shapes of one page in drawing order; erasing adds shapes on top and
// nothing removes one.
class CWhiteBoardItems {
 public:
  virtual ~CWhiteBoardItems() = default;
  std::vector<std::shared_ptr<CWhiteBoardShape>> m_vecItems;
};

// The pixel rectangle spanned by two points in board units at scale s: either
// point may be the upper left one; coordinates truncate toward zero.
gfx::Rect WhiteBoardPixelRect(float x1, float y1, float x2, float y2, float scale);
