// Shapes drawn onto a white back buffer, as the drawing panel has it, checked
// by pixel probes; commands and the shape model.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "pixel_probe.h"
#include "power_point.h"
#include "whiteboard_command.h"
#include "whiteboard_shape.h"

using wbtest::Coverage;
using wbtest::IsInk;
using wbtest::Near;

namespace {

constexpr gfx::ARGB kBlack = 0xFF000000;
constexpr gfx::ARGB kRed = 0xFFE02020;
constexpr gfx::ARGB kBlue = 0xFF2040E0;
// The clean page the eraser repaints with: one colour, so it shows as that colour.
constexpr gfx::ARGB kTexture = 0xFF3CB371;
// Half-transparent, and given to each block as its colour. The erase block's probes expect the
// pure texture, so a trace of this colour would fail them.
constexpr gfx::ARGB kRubberBand = 0x7FFFE600;

using ShapePtr = std::shared_ptr<CWhiteBoardShape>;
using PointList = std::vector<gfx::PointF>;

// Pen and eraser strokes are drawn from `points`; the other figures use only the two corners and
// leave the list empty.
ShapePtr Frame(float pen, int kind, gfx::ARGB color, float x1, float y1, float x2, float y2, PointList points = {}) {
  return std::make_shared<CWhiteBoardShapeFrame>(pen, kind, color, x1, y1, x2, y2, points);
}

// The font size goes in the place of the pen width, and like a pen width it grows with the panel.
ShapePtr Text(float size, float x, float y, const std::u16string& text) {
  return std::make_shared<CWhiteBoardShapeFrame>(size, kShapeText, kBlack, x, y, text);
}

ShapePtr Block(int kind, float x1, float y1, float x2, float y2) {
  return std::make_shared<CWhiteBoardShapeBlock>(kind, kRubberBand, gfx::PointF(x1, y1), gfx::PointF(x2, y2));
}

// `color` counts for kColor only. kInk accepts what IsInk takes for ink, which suits thin or
// anti-aliased edges.
struct Probe {
  enum Kind { kInk, kPaper, kColor } kind;
  int x, y;
  gfx::ARGB color = 0;
};
Probe Ink(int x, int y) { return Probe{Probe::kInk, x, y}; }
Probe Paper(int x, int y) { return Probe{Probe::kPaper, x, y}; }
Probe Colour(int x, int y, gfx::ARGB c) { return Probe{Probe::kColor, x, y, c}; }

// A back buffer of the panel's size (800 x 450 when the width is unusable),
// white, with the shape drawn anti-aliased over it and a one-colour texture.
std::unique_ptr<gfx::Bitmap> Render(const ShapePtr& shape, int width, bool withTexture = true) {
  // A bitmap needs a positive size even when the case tests a width of 0 or -800. The height keeps
  // 16:9, so 800 gives 450 and 1600 gives 900.
  const int w = width > 0 ? width : 800;
  const int h = w * 9 / 16;
  auto buffer = std::make_unique<gfx::Bitmap>(w, h);
  // Filled with the texture colour before the brush is made from it, and kept alive until drawing
  // is done.
  gfx::Bitmap clean(w, h);
  gfx::Graphics(&clean).Clear(gfx::Color(kTexture));
  gfx::TextureBrush texture(clean);
  gfx::Graphics g(buffer.get());
  g.SetAntiAlias(true);
  g.Clear(gfx::Color(wbtest::kPaper));
  // Passes the width as given, not the corrected w, so the shape itself has to cope with 0 and
  // negative values.
  shape->Draw(&g, withTexture ? &texture : nullptr, width, h);
  return buffer;
}

// Rows holding ink, as bands of consecutive rows: {first row, last row}.
std::vector<std::pair<int, int>> InkBands(const gfx::Bitmap& b) {
  // Ink in rows 52 to 61 and 72 to 81 gives {52,61} and {72,81}. One empty row is enough to split
  // a band, which is how lines of text are told apart.
  std::vector<std::pair<int, int>> bands;
  for (int y = 0; y < b.GetHeight(); ++y) {
    bool ink = false;
    for (int x = 0; x < b.GetWidth() && !ink; ++x) ink = IsInk(b, x, y);
    if (!ink) continue;
    // Rows are visited from the top, so a row can only extend the last band, and only when it
    // follows directly.
    if (!bands.empty() && bands.back().second == y - 1) {
      bands.back().second = y;
    } else {
      bands.emplace_back(y, y);
    }
  }
  return bands;
}

// Scans column by column from the left, so the first hit is the leftmost ink at whatever height. A
// blank bitmap gives -1.
int FirstInkColumn(const gfx::Bitmap& b) {
  for (int x = 0; x < b.GetWidth(); ++x) {
    for (int y = 0; y < b.GetHeight(); ++y) {
      if (IsInk(b, x, y)) return x;
    }
  }
  return -1;
}

}  // namespace

// Each row of the table is one drawing with its own probes. Coordinates are given for a panel 800
// wide, while probes are in real pixels, so at width 1600 they lie at twice the shape's
// coordinates.
TEST(ShapeDrawing, EdgeCasesByPixelProbes) {
  struct Case {
    const char* name;
    int width;
    ShapePtr shape;
    ShapePtr twin;  // when set, must draw exactly the same pixels
    bool drawsNothing;
    std::vector<Probe> probes;
    // For measurements that single probes cannot make, such as stroke width or line spacing.
    std::function<void(const gfx::Bitmap&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {"line-click-is-a-dot-to-the-right", 800, Frame(1, kShapeLine, kBlack, 100, 100, 100, 100), nullptr, false,
       {Ink(100, 100), Ink(101, 100), Paper(99, 100), Paper(102, 100), Paper(100, 99), Paper(100, 101)}},
      {"line", 800, Frame(3, kShapeLine, kRed, 100, 50, 300, 50), nullptr, false,
       {Colour(100, 50, kRed), Colour(200, 49, kRed), Colour(200, 51, kRed), Paper(200, 47), Paper(200, 53),
        Paper(305, 50)}},
      {"pen-one-point", 800, Frame(3, kShapePen, kBlack, 100, 100, 100, 100, {{100, 100}}), nullptr, true, {}},
      {"eraser-one-point", 800, Frame(20, kShapeEraser, kBlack, 100, 100, 100, 100, {{100, 100}}), nullptr, true, {}},
      {"frame-of-kind-8", 800, Frame(3, kShapeEraseBlock, kBlack, 100, 100, 200, 200), nullptr, true, {}},
      {"block-of-kind-5", 800, Block(kShapeRectangle, 100, 100, 200, 200), nullptr, true, {}},
      {"unknown-kind", 800, Frame(3, 10, kBlack, 100, 100, 200, 200, {{100, 100}, {200, 200}}), nullptr, true, {}},
      {"rectangle-swapped-corners", 800, Frame(2, kShapeRectangle, kBlue, 300, 200, 100, 100),
       Frame(2, kShapeRectangle, kBlue, 100, 100, 300, 200), false,
       {Colour(100, 150, kBlue), Colour(300, 150, kBlue), Colour(200, 100, kBlue), Colour(200, 200, kBlue),
        Paper(200, 150), Paper(97, 150)}},
      {"ellipse-swapped-corners", 800, Frame(2, kShapeEllipse, kBlue, 300, 200, 100, 100),
       Frame(2, kShapeEllipse, kBlue, 100, 100, 300, 200), false,
       {Colour(100, 150, kBlue), Colour(200, 100, kBlue), Colour(300, 150, kBlue), Paper(200, 150), Paper(102, 102)}},
      {"filled-ellipse", 800, Frame(1, kShapeFilledEllipse, kRed, 100, 100, 300, 200), nullptr, false,
       {Colour(200, 150, kRed), Colour(110, 150, kRed), Paper(104, 104), Paper(200, 205)}},
      {"filled-rectangle-swapped-corners", 800, Frame(1, kShapeFilledRectangle, kRed, 300, 200, 100, 100),
       Frame(1, kShapeFilledRectangle, kRed, 100, 100, 300, 200), false,
       {Colour(101, 101, kRed), Colour(200, 150, kRed), Colour(298, 198, kRed), Paper(98, 150), Paper(200, 202)}},
      {"erase-block-repaints-from-texture-swapped-corners", 800, Block(kShapeEraseBlock, 300, 200, 100, 100),
       Block(kShapeEraseBlock, 100, 100, 300, 200), false,
       {Colour(101, 101, kTexture), Colour(200, 150, kTexture), Colour(298, 198, kTexture), Paper(98, 150),
        Paper(200, 202)}},
      {"eraser-stroke-repaints-from-texture", 800,
       Frame(20, kShapeEraser, kBlack, 100, 100, 300, 100, {{100, 100}, {300, 100}}), nullptr, false,
       {Colour(200, 100, kTexture), Colour(200, 108, kTexture), Colour(92, 100, kTexture), Paper(200, 113),
        Paper(87, 100)}},
      {"pen-stroke-at-width-1600", 1600,
       Frame(3, kShapePen, kBlack, 300, 225, 400, 125, {{300, 225}, {400, 225}, {400, 125}}), nullptr, false,
       {Ink(800, 450), Ink(700, 450), Ink(800, 300), Paper(700, 445), Paper(805, 300), Paper(806, 450)},
       [](const gfx::Bitmap& b) {
         // Pen width 3 becomes 6 pixels on both axes.
         double across = 0;
         double down = 0;
         // The points double to (600,450), (800,450) and (800,250). Column 700 therefore cuts the
         // horizontal arm and row 300 the vertical one. Adding up the coverage of 21 pixels gives
         // the width even when an edge falls inside a pixel.
         for (int i = -10; i <= 10; ++i) {
           across += Coverage(b, 700, 450 + i);
           down += Coverage(b, 800 + i, 300);
         }
         EXPECT_NEAR(across, 6.0, 0.3);
         EXPECT_NEAR(down, 6.0, 0.3);
       }},
      {"text-14-at-its-first-point", 800, Text(14, 100, 50, u"H"), nullptr, false, {},
       [](const gfx::Bitmap& b) {
         const auto bands = InkBands(b);
         ASSERT_EQ(bands.size(), 1u);
         // The cap height of a 14-pixel font is about 10 pixels, below the line's ascent.
         EXPECT_GE(bands[0].first, 51);
         EXPECT_LE(bands[0].first, 58);
         EXPECT_NEAR(bands[0].second - bands[0].first + 1, 10, 1);
         // The letter may start up to three pixels right of x = 100, as glyphs have a margin of
         // their own.
         const int left = FirstInkColumn(b);
         EXPECT_GE(left, 100);
         EXPECT_LE(left, 103);
       }},
      {"text-with-line-feed-on-two-lines", 800, Text(14, 100, 50, u"H\nH"), nullptr, false, {},
       [](const gfx::Bitmap& b) {
         const auto bands = InkBands(b);
         ASSERT_EQ(bands.size(), 2u);
         // One line of a 14-pixel font apart.
         EXPECT_NEAR(bands[1].first - bands[0].first, 20, 2);
         // The second line has to start at the same left edge as the first, so the leftmost ink is
         // that of a single H.
         EXPECT_EQ(FirstInkColumn(b), FirstInkColumn(*Render(Text(14, 100, 50, u"H"), 800)));
       }},
      {"text-14-at-width-1600-is-28-pixels", 1600, Text(14, 100, 50, u"H\nH"), nullptr, false, {},
       [](const gfx::Bitmap& b) {
         // Everything doubles against the 800 case: line distance 20 to 40, cap height 10 to 20,
         // left edge 100 to 200. The tolerances are wider as well.
         const auto bands = InkBands(b);
         ASSERT_EQ(bands.size(), 2u);
         EXPECT_NEAR(bands[1].first - bands[0].first, 40, 3);
         EXPECT_NEAR(bands[0].second - bands[0].first + 1, 20, 2);
         EXPECT_GE(FirstInkColumn(b), 200);
         EXPECT_LE(FirstInkColumn(b), 206);
       }},
      {"panel-width-0", 0, Frame(1, kShapeFilledRectangle, kRed, 100, 100, 300, 200), nullptr, true, {}},
      {"panel-width-negative", -800, Frame(3, kShapeLine, kRed, 100, 50, 300, 50), nullptr, true, {}},
      {"block-width-0", 0, Block(kShapeEraseBlock, 100, 100, 300, 200), nullptr, true, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<gfx::Bitmap> b = Render(c.shape, c.width);
    // Saved before the checks, so a failing case leaves its picture too.
    wbtest::SavePng(*b, c.name);
    if (c.drawsNothing) {
      EXPECT_TRUE(wbtest::IsBlank(*b)) << "drew something";
    }
    for (const Probe& p : c.probes) {
      switch (p.kind) {
        case Probe::kInk:
          EXPECT_TRUE(IsInk(*b, p.x, p.y)) << "no ink at " << p.x << "," << p.y;
          break;
        case Probe::kPaper:
          EXPECT_TRUE(Near(*b, p.x, p.y, wbtest::kPaper));
          break;
        case Probe::kColor:
          EXPECT_TRUE(Near(*b, p.x, p.y, p.color));
          break;
      }
    }
    if (c.twin) {
      // Swapped corners must match pixel for pixel, with no tolerance, so the corners have to be
      // put in order before anything is drawn.
      EXPECT_TRUE(wbtest::SameImage(*b, *Render(c.twin, c.width))) << "differs from the swapped twin";
    }
    // An ASSERT inside a check leaves only that lambda; the loop goes on with the next case.
    if (c.check) c.check(*b);
  }
}

TEST(ShapeDrawing, MissingTargetOrTextureDrawsNothing) {
  const ShapePtr eraser = Frame(20, kShapeEraser, kBlack, 0, 0, 0, 0, {{100, 100}, {300, 100}});
  const ShapePtr block = Block(kShapeEraseBlock, 100, 100, 300, 200);
  for (const ShapePtr& shape : {eraser, block, Frame(3, kShapeLine, kBlack, 1, 1, 9, 9)}) {
    shape->Draw(nullptr, nullptr, 800, 450);  // no target: nothing, no crash
  }
  // Without the texture, eraser and block have nothing to repaint with and must leave the paper
  // white; falling back to their own colour would be wrong.
  EXPECT_TRUE(wbtest::IsBlank(*Render(eraser, 800, false)));
  EXPECT_TRUE(wbtest::IsBlank(*Render(block, 800, false)));
  auto frame = std::static_pointer_cast<CWhiteBoardShapeFrame>(eraser);
  // Not cleared to white as in Render, so untouched pixels read 0.
  gfx::Bitmap b(800, 450);
  gfx::Graphics g(&b);
  // The shape was made as an eraser, which draws nothing without a texture. Drawn as a pen it
  // leaves black ink, which shows that the kind passed in wins over the stored one.
  frame->DrawCurve(&g, nullptr, 800, kShapePen);  // the curve's own kind decides
  frame->DrawCurve(&g, nullptr, 800, kShapeLine);
  EXPECT_EQ(wbtest::Pixel(b, 200, 100), kBlack);
  // The stroke is 20 wide around y = 100, so row 150 lies well outside it.
  EXPECT_EQ(wbtest::Pixel(b, 200, 150), 0u);
}

TEST(ShapeModel, ConstructorsPointsAndPixelRect) {
  const PointList points = {{1, 2}, {3, 4}, {5, 6}};
  CWhiteBoardShapeFrame stroke(3, kShapePen, 0xFF112233, 1, 2, 5, 6, points);
  EXPECT_EQ(stroke.GetType(), kShapePen);
  EXPECT_EQ(stroke.GetColor(), 0xFF112233u);
  EXPECT_EQ(stroke.m_nActID, 0);
  EXPECT_EQ(stroke.m_vecPoints, points);
  stroke.GetColor() = 0xFF445566;  // a reference to the field
  EXPECT_EQ(stroke.m_dwColor, 0xFF445566u);

  struct PointCase {
    int index;
    bool found;
  } pointCases[] = {{0, true}, {2, true}, {3, false}, {-1, false}, {1000, false}};
  // Three points allow the indexes 0 to 2. Index 3 is the first past the end, and -1 must give
  // null too instead of turning into a huge unsigned index.
  for (const PointCase& c : pointCases) {
    gfx::PointF* p = stroke.GetPoint(c.index);
    EXPECT_EQ(p != nullptr, c.found) << c.index;
    if (p) {
      EXPECT_EQ(*p, points[static_cast<size_t>(c.index)]);
    }
  }

  // The text constructor stores the size as pen width and leaves the second corner at 0, since
  // text has only a starting point.
  CWhiteBoardShapeFrame text(14, kShapeText, kBlack, 10, 20, u"hi");
  EXPECT_EQ(text.m_fPenWidth, 14);
  EXPECT_EQ(text.m_fX1, 10);
  EXPECT_EQ(text.m_fY1, 20);
  EXPECT_EQ(text.m_fX2, 0);
  EXPECT_EQ(text.m_fY2, 0);
  EXPECT_EQ(text.m_strText, u"hi");
  EXPECT_TRUE(CWhiteBoardShapeFrame(3, kShapeLine, kBlack, 1, 2, 3, 4).m_vecPoints.empty());

  // The block's pixel rectangle uses the horizontal scale on both axes.
  CWhiteBoardShapeBlock block(kShapeEraseBlock, kRubberBand, gfx::PointF(300.7f, 200), gfx::PointF(100, 100.5f));
  // The scales are measured against 800 x 450: 1600 / 800 = 2 and 1350 / 450 = 3.
  CPositionChange change(1600, 1350);  // vertical scale 3, never used
  EXPECT_EQ(change.m_fScaleX, 2.0f);
  EXPECT_EQ(change.m_fScaleY, 3.0f);
  gfx::Rect rect;
  block.GetPixelRect(rect, change);
  // The smaller corner comes first: left 100 * 2 = 200 and top 100.5 * 2 = 201. The width is 200.7
  // * 2 = 401.4, cut to 401, and the height 99.5 * 2 = 199. With the vertical scale, top and
  // height would be larger.
  EXPECT_EQ(rect, gfx::Rect(200, 201, 401, 199));

  // Coordinates from the peer that do not fit an int saturate instead of overflowing.
  CWhiteBoardShapeBlock huge(kShapeEraseBlock, kRubberBand, gfx::PointF(-1e30f, 0), gfx::PointF(1e30f, 1e30f));
  huge.GetPixelRect(rect, change);
  // The largest int. Converting a float beyond it is undefined behaviour in C++, so the limit has
  // to be applied before the cast.
  EXPECT_EQ(rect.Width, 0x7FFFFFFF);
  EXPECT_EQ(rect.Height, 0x7FFFFFFF);
}

TEST(ShapeModel, CommandsCarryWhatTheyWereGiven) {
  const ShapePtr shape = Frame(3, kShapeLine, kBlack, 1, 2, 3, 4);
  // Held through the base class, as the queues hold it; the type number and the casts must still
  // find the real kind.
  std::shared_ptr<CWhiteBoardCommand> command =
      std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_END, shape, "draftboard", 7, 2);
  EXPECT_EQ(command->GetType(), 1);
  auto* shapeCmd = dynamic_cast<CWhiteBoardShapeCommand*>(command.get());
  ASSERT_NE(shapeCmd, nullptr);
  EXPECT_EQ(shapeCmd->m_nCmdFlag, 3);
  EXPECT_EQ(shapeCmd->m_ptrShape, shape);
  EXPECT_EQ(shapeCmd->m_strDocName, "draftboard");
  EXPECT_EQ(shapeCmd->m_nDocId, 7);
  EXPECT_EQ(shapeCmd->m_nPageIndex, 2);
  EXPECT_EQ(dynamic_cast<CWhiteBoardPicCommand*>(command.get()), nullptr);
  EXPECT_EQ(CMD_FLAG_START, 1);
  EXPECT_EQ(CMD_FLAG_MIDDLE, 2);

  // This constructor takes no address, so the -1 after the name is the document id and the address
  // stays empty.
  CWhiteBoardPicCommand scroll(4, "doc", -1, 12, 3, -40.5, 1.33, true);
  EXPECT_EQ(scroll.GetType(), 2);
  EXPECT_EQ(scroll.m_nSubType, 4);
  EXPECT_EQ(scroll.m_strAddr, "");
  EXPECT_EQ(scroll.m_nDocId, -1);
  EXPECT_EQ(scroll.m_nPageCount, 12);
  EXPECT_EQ(scroll.m_nPageIndex, 3);
  EXPECT_EQ(scroll.m_dScrollPos, -40.5);
  EXPECT_EQ(scroll.m_dAspectRatio, 1.33);
  EXPECT_TRUE(scroll.m_bFlag);
  CWhiteBoardPicCommand page(3, "doc", "https://storage/set", 9, 12, 5, 0, 1.78);
  EXPECT_EQ(page.m_strAddr, "https://storage/set");
  EXPECT_EQ(page.m_nDocId, 9);
  EXPECT_EQ(page.m_nPageCount, 12);
  EXPECT_EQ(page.m_nPageIndex, 5);
  // The flag was left out of this call, so it takes its default of false.
  EXPECT_FALSE(page.m_bFlag);

  CWhiteBoardSlideCmd slide(3, "set-key", "https://storage/set", 9, 20, 1.33);
  EXPECT_EQ(slide.GetType(), 3);
  // The command creates its own document from the arguments. The ratio is stored twice, on the
  // command and on the document, and both have to agree.
  ASSERT_NE(slide.m_ptrPPT, nullptr);
  EXPECT_EQ(slide.m_ptrPPT->GetName(), "set-key");
  EXPECT_EQ(slide.m_ptrPPT->GetAddr(), "https://storage/set");
  EXPECT_EQ(slide.m_ptrPPT->m_nId, 9);
  EXPECT_EQ(slide.m_ptrPPT->m_nPageCount, 20);
  EXPECT_EQ(slide.m_ptrPPT->m_dAspectRatio, 1.33);
  EXPECT_EQ(slide.m_dAspectRatio, 1.33);
  EXPECT_EQ(slide.m_nKind, 3);
  // Starts out false; whoever builds the slide for the document on show has to set it.
  EXPECT_FALSE(slide.m_bIsCurrent);
}
