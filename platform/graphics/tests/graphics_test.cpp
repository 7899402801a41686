// The drawing layer checked by pixels. Every drawing test saves its bitmap as
// PNG in the build folder's test-output so a person can look at it.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "gfx/bitmap.h"
#include "gfx/brush.h"
#include "gfx/graphics.h"
#include "pixel_check.h"

using gfx::Bitmap;
using gfx::Color;
using gfx::Graphics;
using gfx::PointF;
using gfx::Rect;
using gfx::RectF;

namespace {

// The channels run alpha, red, green, blue from the highest byte down. kClear is what an untouched
// pixel of a new bitmap holds.
constexpr gfx::ARGB kRed = 0xFFFF0000;
constexpr gfx::ARGB kGreen = 0xFF00FF00;
constexpr gfx::ARGB kBlue = 0xFF0000FF;
constexpr gfx::ARGB kBlack = 0xFF000000;
constexpr gfx::ARGB kClear = 0x00000000;

// Anti-aliased edges and resampling may move a channel by this much.
constexpr int kTolerance = 8;

using gfxtest::Pixel;

::testing::AssertionResult Near(const Bitmap& b, int x, int y, gfx::ARGB want, int tolerance = kTolerance) {
  return gfxtest::NearWithin(b, x, y, want, tolerance);
}

// Works only while a test is running, since there is no current test otherwise. A slash in a name
// would be taken for a folder in the path, so it becomes an underscore.
std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

// The file is named after the running test plus the suffix, so a test that saves several bitmaps
// needs a different suffix for each, or the last one overwrites the others. A case name such as
// "empty source" ends up as "empty-source". The result of mkdir is ignored because the folder
// normally exists already; a folder that is really missing shows up as a failed save.
void SavePng(const Bitmap& b, const std::string& suffix = "") {
  ::mkdir(GFX_TEST_OUTPUT_DIR, 0755);
  std::string name = TestName() + suffix;
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  const std::string path = std::string(GFX_TEST_OUTPUT_DIR) + "/" + name + ".png";
  EXPECT_TRUE(b.SavePng(path)) << path;
}

// Clear replaces what was there, so a half-transparent colour arrives unblended.
void Fill(Bitmap& b, gfx::ARGB color) {
  Graphics g(&b);
  g.Clear(Color(color));
}

// Columns [x0, x1) with any pixel of the row range darker than mid-grey.
int InkColumns(const Bitmap& b, int y0, int y1) {
  int columns = 0;
  for (int x = 0; x < b.GetWidth(); ++x) {
    for (int y = y0; y < y1; ++y) {
      const gfx::ARGB p = Pixel(b, x, y);
      // The alpha test matters because a transparent pixel has a red value of 0 and would
      // otherwise count as ink. Looking at red alone is enough for the black on white text
      // measured here.
      if ((p >> 24) > 0x80 && ((p >> 16) & 0xFF) < 0x80) {
        ++columns;
        break;
      }
    }
  }
  return columns;
}

// Uses the same ink test as InkColumns but over the full width, so for a single horizontal stroke
// the count is its thickness.
int InkRows(const Bitmap& b) {
  int rows = 0;
  for (int y = 0; y < b.GetHeight(); ++y) {
    for (int x = 0; x < b.GetWidth(); ++x) {
      const gfx::ARGB p = Pixel(b, x, y);
      if ((p >> 24) > 0x80 && ((p >> 16) & 0xFF) < 0x80) {
        ++rows;
        break;
      }
    }
  }
  return rows;
}

}  // namespace

// A line of width 1 along y = 10 reaches from 9.5 to 10.5, which the half-pixel shift turns into
// device 10 to 11. That is exactly row 10, so the probes on and beside the line allow no tolerance
// even with anti-aliasing.
TEST(GfxPixelGrid, IntegerCoordinatesArePixelCentres) {
  struct Case {
    const char* name;
    bool antiAlias;
  } cases[] = {{"aliased", false}, {"antialiased", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap b(24, 24);
    Graphics g(&b);
    g.SetAntiAlias(c.antiAlias);
    gfx::Pen pen(Color(kBlack), 1);
    g.DrawLine(pen, 2, 10, 20, 10);  // row 10
    g.DrawLine(pen, 7, 14, 7, 22);   // column 7
    // Without anti-aliasing an integer rectangle fills exactly its pixels.
    if (!c.antiAlias) g.FillRectangle(gfx::SolidBrush(Color(kRed)), Rect(12, 14, 5, 4));
    SavePng(b, std::string("_") + c.name);

    // The end pixels 2 and 20 are not probed, because how much of them is covered depends on the
    // line cap.
    for (int x : {3, 10, 19}) {
      EXPECT_TRUE(Near(b, x, 10, kBlack, 0));
      EXPECT_TRUE(Near(b, x, 9, kClear, 0));
      EXPECT_TRUE(Near(b, x, 11, kClear, 0));
    }
    for (int y : {15, 21}) {
      EXPECT_TRUE(Near(b, 7, y, kBlack, 0));
      EXPECT_TRUE(Near(b, 6, y, kClear, 0));
      EXPECT_TRUE(Near(b, 8, y, kClear, 0));
    }
    if (!c.antiAlias) {
      // The rectangle starts at 12, 14 and is 5 x 4, so it owns columns 12 to 16 and rows 14 to
      // 17. The first two probes are its opposite corners, and the other four lie just outside
      // each side.
      EXPECT_TRUE(Near(b, 12, 14, kRed, 0));
      EXPECT_TRUE(Near(b, 16, 17, kRed, 0));
      EXPECT_TRUE(Near(b, 11, 14, kClear, 0));
      EXPECT_TRUE(Near(b, 17, 14, kClear, 0));
      EXPECT_TRUE(Near(b, 12, 13, kClear, 0));
      EXPECT_TRUE(Near(b, 12, 18, kClear, 0));
    }
  }
}

TEST(GfxBitmap, CreatedClonedReadAndSaved) {
  Bitmap b(8, 6);
  ASSERT_TRUE(b.IsOk());
  EXPECT_EQ(b.GetWidth(), 8);
  EXPECT_EQ(b.GetHeight(), 6);
  EXPECT_TRUE(Near(b, 0, 0, kClear, 0));  // new bitmaps are transparent

  // Colours keep their value through the premultiplied surface.
  Fill(b, 0x80FF4020);
  // Alpha 0x80 costs precision: green 64 is stored as about 64 * 128 / 255 = 32 and reads back as
  // about 63.75, hence the small tolerance.
  EXPECT_TRUE(Near(b, 3, 3, 0x80FF4020, 2));
  {
    Graphics g(&b);
    g.FillRectangle(gfx::SolidBrush(Color(kBlue)), Rect(4, 3, 4, 3));
  }
  std::unique_ptr<Bitmap> part = b.Clone(Rect(4, 3, 4, 3));
  ASSERT_TRUE(part->IsOk());
  EXPECT_EQ(part->GetWidth(), 4);
  // Pixel 1, 1 of the clone is pixel 5, 4 of the source, well inside the blue rectangle.
  EXPECT_TRUE(Near(*part, 1, 1, kBlue, 0));

  struct Bad {
    const char* name;
    Rect rect;
  } bad[] = {{"outside right", Rect(5, 0, 4, 1)}, {"outside below", Rect(0, 5, 1, 2)}, {"negative", Rect(-1, 0, 2, 2)},
             {"empty", Rect(0, 0, 0, 3)},         {"huge", Rect(1, 1, 0x7FFFFFFF, 0x7FFFFFFF)}};
  // Clone refuses a rectangle that leaves the bitmap, while TextureBrush clips one. The first case
  // needs 5 + 4 = 9 of 8 columns and the second 5 + 2 = 7 of 6 rows. In the huge case 1 +
  // 0x7FFFFFFF does not fit in a 32-bit int, so a plain sum could wrap and look valid.
  for (const Bad& c : bad) {
    std::unique_ptr<Bitmap> clone = b.Clone(c.rect);
    EXPECT_FALSE(clone->IsOk()) << c.name;
    EXPECT_EQ(clone->GetWidth(), 0) << c.name;
  }

  Color out;
  // Column 8 is one past the last column of an 8 wide bitmap.
  EXPECT_FALSE(b.GetPixel(8, 0, &out));
  EXPECT_FALSE(b.GetPixel(0, -1, &out));

  Bitmap failed(0, 5);
  EXPECT_FALSE(failed.IsOk());
  // A failed bitmap reports 0 for both sides, not the height of 5 it was asked for.
  EXPECT_EQ(failed.GetHeight(), 0);
  EXPECT_FALSE(failed.SavePng(std::string(GFX_TEST_OUTPUT_DIR) + "/never.png"));
  EXPECT_FALSE(b.SavePng("/nonexistent-folder/b.png"));
  SavePng(b);
}

TEST(GfxImages, DrawImageCopiesScalesAndCropsOnPixelCells) {
  // A 4 x 4 image of four 2 x 2 quadrants.
  Bitmap src(4, 4);
  {
    Graphics g(&src);
    // Starting at -0.5 cancels the half-pixel shift, so each quadrant runs along pixel edges from
    // 0 to 2 or from 2 to 4. Its pixels are then fully covered with or without anti-aliasing.
    g.FillRectangle(gfx::SolidBrush(Color(kRed)), RectF(-0.5f, -0.5f, 2, 2));
    g.FillRectangle(gfx::SolidBrush(Color(kGreen)), RectF(1.5f, -0.5f, 2, 2));
    g.FillRectangle(gfx::SolidBrush(Color(kBlue)), RectF(-0.5f, 1.5f, 2, 2));
    g.FillRectangle(gfx::SolidBrush(Color(kBlack)), RectF(1.5f, 1.5f, 2, 2));
  }
  ASSERT_TRUE(Near(src, 1, 1, kRed, 0));
  ASSERT_TRUE(Near(src, 2, 2, kBlack, 0));

  struct Probe {
    int x, y;
    gfx::ARGB color;
  };
  // The probes sit near the corners of the drawn image and just outside it. In the scaled case
  // each source pixel becomes 4 x 4, and resampling mixes colours around the middle, so the probes
  // keep away from there. The empty source has zero width, which DrawImage turns away before it
  // divides or paints.
  struct Case {
    const char* name;
    RectF dest;
    RectF source;
    std::vector<Probe> probes;
  } cases[] = {
      {"copy", RectF(3, 3, 4, 4), RectF(0, 0, 4, 4),
       {{3, 3, kRed}, {6, 3, kGreen}, {3, 6, kBlue}, {6, 6, kBlack}, {2, 2, kClear}, {7, 7, kClear}}},
      {"scaled", RectF(0, 0, 16, 16), RectF(0, 0, 4, 4),
       {{1, 1, kRed}, {14, 1, kGreen}, {1, 14, kBlue}, {14, 14, kBlack}, {16, 16, kClear}}},
      {"cropped", RectF(0, 0, 2, 2), RectF(2, 2, 2, 2), {{0, 0, kBlack}, {1, 1, kBlack}, {2, 2, kClear}}},
      {"empty source", RectF(0, 0, 4, 4), RectF(0, 0, 0, 4), {{1, 1, kClear}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap target(20, 20);
    {
      Graphics g(&target);
      g.SetAntiAlias(true);
      g.DrawImage(src, c.dest, c.source.X, c.source.Y, c.source.Width, c.source.Height);
    }
    for (const Probe& p : c.probes) EXPECT_TRUE(Near(target, p.x, p.y, p.color));
    SavePng(target, std::string("_") + c.name);
  }

  Bitmap failed(0, 0);
  Bitmap target(4, 4);
  // A failed image must be ignored even when the source rectangle has a proper size.
  Graphics(&target).DrawImage(failed, RectF(0, 0, 4, 4), 0, 0, 4, 4);
  EXPECT_TRUE(Near(target, 1, 1, kClear, 0));
}

TEST(GfxTexture, RepaintsItsSourceAsItWasWhenMade) {
  // Left half red, right half blue.
  Bitmap page(10, 10);
  Fill(page, kRed);
  // From 4.5 with a width of 5, the shifted rectangle spans device 5 to 10, which is columns 5 to
  // 9.
  Graphics(&page).FillRectangle(gfx::SolidBrush(Color(kBlue)), RectF(4.5f, -0.5f, 5, 10));
  gfx::TextureBrush texture(page);
  gfx::TextureBrush lowerHalf(page, Rect(5, 0, 100, 10));  // clipped to the image: the blue half
  Fill(page, kGreen);  // later drawing on the source does not reach the brushes

  Bitmap target(20, 10);
  {
    Graphics g(&target);
    g.SetAntiAlias(true);
    g.FillRectangle(texture, Rect(0, 0, 20, 5));  // tiled across 20 columns
    // The pen holds a clone of the texture, which stays anchored to the target's origin and not to
    // the start of the line. Column 16 therefore shows texel 16 - 10 = 6, which is blue.
    gfx::Pen eraser(texture, 4);
    eraser.SetLineCap(gfx::LineCapRound);
    g.DrawLine(eraser, 1, 8, 18, 8);
  }
  SavePng(target, "_full");
  EXPECT_TRUE(Near(target, 2, 2, kRed));
  EXPECT_TRUE(Near(target, 7, 2, kBlue));
  EXPECT_TRUE(Near(target, 12, 2, kRed));  // the second tile
  EXPECT_TRUE(Near(target, 17, 2, kBlue));
  EXPECT_TRUE(Near(target, 3, 8, kRed));   // the pen paints with the texture too
  EXPECT_TRUE(Near(target, 16, 8, kBlue));

  Bitmap part(5, 5);
  // The temporary Graphics lives until the end of this statement, so its context is gone before
  // the pixels are read.
  Graphics(&part).FillRectangle(lowerHalf, Rect(0, 0, 5, 5));
  SavePng(part, "_part");
  // The rectangle starts at the centre of pixel 0, 0. An exact match there needs anti-aliasing to
  // be off, as an anti-aliased corner would be only partly covered.
  EXPECT_TRUE(Near(part, 0, 0, kBlue, 0));
  EXPECT_TRUE(Near(part, 4, 4, kBlue, 0));
  std::unique_ptr<Bitmap> image = lowerHalf.GetImage();
  EXPECT_EQ(image->GetWidth(), 5);
  EXPECT_EQ(image->GetHeight(), 10);

  // A part outside the image paints nothing.
  gfx::TextureBrush nothing(page, Rect(20, 20, 5, 5));
  Bitmap untouched(5, 5);
  Graphics(&untouched).FillRectangle(nothing, Rect(0, 0, 5, 5));
  EXPECT_TRUE(Near(untouched, 2, 2, kClear, 0));
  EXPECT_FALSE(nothing.GetImage()->IsOk());
}

TEST(GfxShapes, EllipsesAndRectanglesFromEitherCorner) {
  Bitmap a(40, 40);
  Bitmap b(40, 40);
  {
    Graphics ga(&a);
    Graphics gb(&b);
    ga.SetAntiAlias(true);
    gb.SetAntiAlias(true);
    gfx::Pen pen(Color(kBlack), 2);
    gfx::SolidBrush red((Color(kRed)));
    ga.DrawEllipse(pen, RectF(5, 5, 30, 20));
    // The same box as on the line above, named from its opposite corner: 35 - 30 = 5 and 25 - 20 =
    // 5. The other pairs work the same way.
    gb.DrawEllipse(pen, RectF(35, 25, -30, -20));
    ga.FillEllipse(red, Rect(10, 10, 10, 10));
    gb.FillEllipse(red, Rect(20, 20, -10, -10));
    ga.DrawRectangle(pen, Rect(2, 30, 10, 6));
    gb.DrawRectangle(pen, Rect(12, 36, -10, -6));
  }
  SavePng(a, "_forward");
  SavePng(b, "_backward");
  // Both calls reduce to the same numbers before a path is built, so the bitmaps must match
  // exactly, with no tolerance.
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) ASSERT_EQ(Pixel(a, x, y), Pixel(b, x, y)) << x << "," << y;
  }
  EXPECT_TRUE(Near(a, 15, 15, kRed));
  // A stroke of width 2 centred on x = 5 covers device 4.5 to 6.5, so pixel 5 is inside it. The
  // wide tolerance leaves room for the curve and for edge smoothing.
  EXPECT_TRUE(Near(a, 5, 15, kBlack, 0x60));  // the ellipse's left edge
  EXPECT_TRUE(Near(a, 2, 33, kBlack, 0x60));  // the rectangle's left edge
}

TEST(GfxGraphics, CallerContextKeepsItsStateAndSurvivesBadInput) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, 5, 5);  // a viewport origin, as render targets set one
  {
    Graphics g(cr);
    gfx::Pen pen(Color(kBlack), 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    g.DrawLine(pen, nan, 0, 10, 0);
    g.DrawEllipse(pen, RectF(0, 0, inf, 4));
    g.DrawEllipse(pen, RectF(2, 2, 0, 6));  // flat: a line, not a broken context
    gfx::Pen nanPen(Color(kBlack), nan);
    g.DrawLine(nanPen, 0, 3, 10, 3);
    // NaN fails the finite check and the other two sizes exceed the limit, the last by a single
    // pixel.
    for (float size : {nan, 1e9f, gfx::kMaxFontSizePx + 1}) {
      g.DrawString(u"x", gfx::Font("sans-serif", size), PointF(0, 0), gfx::SolidBrush(Color(kBlack)));
    }
    // A Cairo error stays with its context, so one bad value getting through above would still
    // show here and would also suppress the line drawn next.
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    g.DrawLine(pen, 0, 0, 10, 0);  // device row 5
  }
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // Without the restore in the destructor the offset would still include the half pixel and be
  // 5.5.
  EXPECT_EQ(m.x0, 5);
  EXPECT_EQ(m.y0, 5);
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cr);

  // Read the surface back through a bitmap drawn 1:1 from it.
  Bitmap view(20, 20);
  {
    cairo_t* vc = cairo_create(view.GetSurface());
    cairo_set_source_surface(vc, surface, 0, 0);
    cairo_paint(vc);
    cairo_destroy(vc);
  }
  cairo_surface_destroy(surface);
  SavePng(view);
  EXPECT_TRUE(Near(view, 8, 5, kBlack, 0));
  EXPECT_TRUE(Near(view, 8, 4, kClear, 0));
  EXPECT_TRUE(Near(view, 8, 6, kClear, 0));
  EXPECT_TRUE(Near(view, 7, 10, kBlack, 0));  // the flat ellipse at x = 2
  // Nothing else: the bad calls drew nothing.
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      // Row 5 holds the valid line and column 7 the flat ellipse, at 2 plus the offset of 5, so
      // the scan leaves both out.
      if (y != 5 && x != 7) {
        ASSERT_TRUE(Near(view, x, y, kClear, 0));
      }
    }
  }

  // The cast chooses the cairo_t constructor; a bare nullptr would fit the Bitmap one equally
  // well.
  Graphics none(static_cast<cairo_t*>(nullptr));
  none.Clear(Color(kRed));  // a missing target draws nothing and does not crash
}

TEST(GfxText, DrawsCjkFallsBackAndStopsAtNul) {
  gfx::SolidBrush black((Color(kBlack)));
  // The nul case passes its length of 6 because a string built from the pointer alone would
  // already stop at the NUL, and DrawString would never see the letters behind it.
  struct Case {
    const char* name;
    std::u16string text;
    std::string family;
  } cases[] = {
      {"cjk", u"一", "Noto Sans CJK SC"},
      {"missing family", u"H", "No Such Family 42"},
      {"nul", std::u16string(u"H\0HHHH", 6), "Noto Sans CJK SC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap b(80, 30);
    Fill(b, 0xFFFFFFFF);
    {
      Graphics g(&b);
      g.DrawString(c.text, gfx::Font(c.family, 20), PointF(10, 2), black);
    }
    SavePng(b, std::string("_") + c.name);
    const int rows = InkRows(b);
    const int columns = InkColumns(b, 0, 30);
    EXPECT_GT(rows, 0);
    // Converting to std::string compares the text; two char pointers would compare addresses.
    if (c.name == std::string("cjk")) {
      // "一" is one horizontal stroke: a thin band, not a missing-glyph box.
      EXPECT_LT(rows, 6) << "the CJK glyph did not render (is fonts-noto-cjk installed?)";
      EXPECT_GT(columns, 12);
    } else {
      EXPECT_GT(rows, 10);
      EXPECT_LT(columns, 20);  // one letter: the text ended at the NUL
    }
    // The text starts at x = 10, so columns 0 to 8 must stay pure white. Column 9, right beside
    // the origin, is not checked.
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 9; ++x) ASSERT_EQ(Pixel(b, x, y), 0xFFFFFFFFu) << "ink left of the origin";
    }
  }

  // Without text anti-aliasing every pixel is either ink or page.
  Bitmap b(60, 30);
  Fill(b, 0xFFFFFFFF);
  {
    Graphics g(&b);
    g.SetTextAntiAlias(false);
    g.DrawString(u"Ag", gfx::Font("Noto Sans CJK SC", 20), PointF(2, 2), black);
  }
  SavePng(b, "_aliased");
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 60; ++x) {
      const gfx::ARGB p = Pixel(b, x, y);
      ASSERT_TRUE(p == 0xFFFFFFFFu || p == kBlack) << x << "," << y;
    }
  }
}

namespace {

// A GIF of a 1 x 1 screen whose frames have the given sizes, each carrying
// the data of one pixel and each preceded by `before`.
std::string GifOfFrames(std::initializer_list<std::pair<int, int>> frames, const std::string& before = "") {
  std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19);
  for (const auto& [w, h] : frames) {
    gif += before;
    // Sizes go low byte first and must fit in 16 bits: a height of 2000, or 0x07D0, becomes D0
    // then 07. The literal contains zero bytes, so it is appended with an explicit length.
    const char descriptor[] = {',', 0, 0, 0, 0, char(w & 0xFF), char(w >> 8), char(h & 0xFF), char(h >> 8), 0};
    gif.append(descriptor, sizeof descriptor);
    gif.append("\x02\x02\x44\x01\x00", 5);
  }
  return gif + ";";
}

}  // namespace

// The screen is 1 x 1 in each file, so only the frame sizes can give a file away. A few bytes can
// claim 65535 x 2000 pixels, which at 4 bytes each is about 524 MB. The limit itself is allowed,
// one more is not, and a later frame counts as much as the first.
TEST(GfxImageFiles, AGifFrameLargerThanTheLimitIsRefusedWhateverTheScreenSays) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"one pixel", GifOfFrames({{1, 1}}), true},
      {"frame of the limit's width", GifOfFrames({{gfx::kMaxImageSidePx, 1}}), true},
      {"frame one wider", GifOfFrames({{gfx::kMaxImageSidePx + 1, 1}}), false},
      {"frame of half a gigabyte", GifOfFrames({{65535, 2000}}), false},
      {"second frame over the limit", GifOfFrames({{1, 1}, {1, 65535}}), false},
      // The decoder skips stray bytes between blocks; so must the check.
      {"stray byte before a small frame", GifOfFrames({{1, 1}}, "x"), true},
      {"stray byte before a frame over the limit", GifOfFrames({{65535, 2000}}, "x"), false},
      {"stray bytes before the second frame", GifOfFrames({{1, 1}, {1, 65535}}, std::string("\0\xff", 2)), false},
  };
  ::mkdir(GFX_TEST_OUTPUT_DIR, 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(GFX_TEST_OUTPUT_DIR) + "/frames.gif";
    // The cases share one path, and opening with "wb" empties the previous file. Closing it
    // flushes the bytes before the bitmap reads them.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
    const Bitmap image(path);
    EXPECT_EQ(image.IsOk(), c.ok);
    if (c.ok) {
      // The width is that of the 1 x 1 screen, even when the frame itself is as wide as the limit.
      EXPECT_EQ(image.GetWidth(), 1);
    }
  }
}
