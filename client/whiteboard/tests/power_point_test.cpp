// Courseware documents and pages, and slide images read from files made at
// test time (gdk-pixbuf and ffmpeg).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gfx/log.h"
#include "pixel_probe.h"
#include "power_point.h"
#include "test_support.h"
#include "whiteboard_shape.h"

using wbtest::Near;

namespace {

// Checks the courseware model, in which a manager holds documents by id and a document holds pages
// with shapes, scroll and an image, and the reading of those images from disk. The first test is a
// table of closures that each build their own manager or document, so no state passes between
// cases. The second paints a page into a bitmap and probes pixels, and the third sends good and
// broken files through SetPageImage and GetCurPageImage. The files are made at run time in a
// temporary folder, so the ffmpeg program must be on the path.
constexpr double kAspect = 1.78;

// Captures the drawing layer's log lines while it lives.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so lines must be logged on the test's thread and the
  // object must stay where it was made.
  LogCapture() {
    gfx::SetLogSink([this](const std::string& line) { lines.push_back(line); });
  }
  // Without this a later log line would be appended to a destroyed vector.
  ~LogCapture() { gfx::SetLogSink(nullptr); }
  std::vector<std::string> lines;
};

// The page count is just a declared number and adds no pages: Doc("set", 3, 10) says 10 and holds
// none until AddPage, AppendPage or SetPageImage.
std::shared_ptr<CPowerPoint> Doc(const std::string& name, int id, int pageCount = 0) {
  return std::make_shared<CPowerPoint>(name, id, pageCount, kAspect);
}

std::shared_ptr<CWhiteBoardShape> AnyShape() {
  return std::make_shared<CWhiteBoardShapeFrame>(3, kShapeLine, 0xFF000000, 1, 1, 5, 5);
}

// Writes a w x h image of gdk-pixbuf's format `type`: one colour (RRGGBBAA),
// or noise when noisy (so its compressed data is long enough to cut).
std::string MakePixbufImage(const std::string& path, const char* type, int w, int h, guint32 rgba, bool noisy = false) {
  // Decides between 4 and 3 bytes a pixel. Without an alpha channel the last byte of rgba has no
  // effect.
  const bool alpha = std::string(type) == "png";
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  gdk_pixbuf_fill(pixbuf, rgba);
  if (noisy) {
    // The fixed seed gives the same noise, and so the same file, on each run.
    std::mt19937 random(7);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    // Counts whole rows by their stride, which may include padding. A 64 x 48 image with alpha has
    // rows of at least 64 x 4 = 256 bytes, so 12288 bytes in all.
    const size_t bytes = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf)) * static_cast<size_t>(h);
    for (size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<guchar>(random());
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, nullptr);
  EXPECT_TRUE(saved) << type << ": " << (error ? error->message : "");
  // Accepts a null error, so the successful path needs no branch.
  g_clear_error(&error);
  g_object_unref(pixbuf);
  return path;
}

std::string MakeFfmpegImage(const std::string& path, const std::string& color, int w, int h) {
  // The colour source has no end of its own, so -frames:v 1 is what makes ffmpeg stop. The path
  // stands in single quotes for the shell and must not contain one.
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=" + color + ":s=" + std::to_string(w) +
                              "x" + std::to_string(h) + " -frames:v 1 '" + path + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return path;
}

std::string Truncated(const std::string& source, const std::string& path) {
  const std::string bytes = testsupport::readFile(source);
  // The first half keeps the file's signature, so the format is still recognised and the loader
  // fails later, when the data runs out.
  testsupport::writeFile(path, bytes.substr(0, bytes.size() / 2));
  return path;
}

}  // namespace

TEST(CoursewareDocuments, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"draftboard has page 0 and the white blank image",
       [] {
         CPowerPointMgr mgr;
         auto ppt = mgr.CreatePowerPoint(kDraftboardName, "any address", kDraftboardId, kAspect);
         // The literal 51 pins the value of kDraftboardId, so changing the constant fails here.
         EXPECT_EQ(mgr.GetPowerPoint(51), ppt);
         EXPECT_EQ(ppt->m_nPageCount, 1);
         EXPECT_EQ(ppt->m_mapPages.size(), 1u);
         EXPECT_TRUE(ppt->HasPage(0));
         EXPECT_EQ(ppt->m_nCurPageIndex, 0);
         EXPECT_EQ(ppt->GetAddr(), "any address");
         auto image = ppt->GetCurPageImage();
         ASSERT_NE(image, nullptr);
         EXPECT_EQ(image, ppt->m_ptrBlankImage);
         EXPECT_EQ(image->GetWidth(), 800);
         EXPECT_EQ(image->GetHeight(), 450);
         EXPECT_TRUE(wbtest::IsBlank(*image, 0xFFFFFFFF));
         ppt->m_nCurPageIndex = 7;  // the blank image stands for every page
         EXPECT_EQ(ppt->GetCurPageImage(), image);
       }},
      {"no document shows the blank image without pages",
       [] {
         CPowerPointMgr mgr;
         auto ppt = mgr.CreatePowerPoint(kNoDocumentName, "", kNoDocumentId, kAspect);
         EXPECT_EQ(ppt->m_nPageCount, 0);
         EXPECT_TRUE(ppt->m_mapPages.empty());
         EXPECT_EQ(ppt->GetCurPageImage(), ppt->m_ptrBlankImage);
       }},
      {"AddPage selects the page and keeps the count",
       [] {
         auto ppt = Doc("set", 3, 10);
         ppt->AddPage(3);
         EXPECT_TRUE(ppt->HasPage(3));
         EXPECT_EQ(ppt->m_nCurPageIndex, 3);
         // Still the declared 10, though one page is held; AppendPage below behaves differently.
         EXPECT_EQ(ppt->m_nPageCount, 10);
         ppt->AddShapeToCurPage(AnyShape());
         ppt->AddPage(3);  // replaces the page: its shapes are gone
         EXPECT_TRUE(ppt->m_mapPages[3]->m_ptrItems->m_vecItems.empty());
       }},
      {"AppendPage sets the count to the pages held",
       [] {
         auto ppt = Doc("set", 3, 0);
         ppt->AppendPage(3);
         // The count is the number of pages held, not the highest index plus one: page 3 alone
         // gives 1, and adding page 0 gives 2.
         EXPECT_EQ(ppt->m_nPageCount, 1);
         EXPECT_EQ(ppt->m_nCurPageIndex, 3);
         ppt->AppendPage(0);
         EXPECT_EQ(ppt->m_nPageCount, 2);
         EXPECT_EQ(ppt->m_nCurPageIndex, 0);
       }},
      {"SetPageImage creates and selects its page",
       [] {
         testsupport::TempDir dir;
         // The space and the non-ASCII letters check that the name survives both the file access
         // and the conversion to the UTF-16 path stored in the page.
         const std::string path = MakePixbufImage(dir.file("幻灯片 5.png"), "png", 16, 9, 0x3366CCFF);
         auto ppt = Doc("set", 3, 10);
         ppt->AddPage(0);
         ppt->SetPageImage(5, path);
         EXPECT_TRUE(ppt->HasPage(5));
         EXPECT_EQ(ppt->m_nCurPageIndex, 5);
         EXPECT_EQ(ppt->m_nPageCount, 10);
         // The offset is the folder's length in bytes plus 1 for the slash, but it is applied to a
         // UTF-16 string. The two agree only while the folder's path is plain ASCII.
         EXPECT_EQ(ppt->m_mapPages[5]->m_strImagePath.substr(dir.path().size() + 1), u"幻灯片 5.png");
         auto image = ppt->GetCurPageImage();
         ASSERT_NE(image, nullptr);
         EXPECT_EQ(image->GetWidth(), 16);
         // An existing page keeps its shapes and scroll when its image is replaced.
         ppt->AddShapeToCurPage(AnyShape());
         ppt->SetCurPageScroll(-30);
         // Moves away from page 5 first, so the check below can tell that replacing an existing
         // page's image does not select it, unlike creating the page.
         ppt->m_nCurPageIndex = 0;
         ppt->SetPageImage(5, path);
         EXPECT_EQ(ppt->m_nCurPageIndex, 0);
         EXPECT_EQ(ppt->m_mapPages[5]->m_ptrItems->m_vecItems.size(), 1u);
         EXPECT_EQ(ppt->m_mapPages[5]->m_dScroll, -30);
       }},
      {"AddPowerPoint keeps and CreatePowerPoint replaces",
       [] {
         CPowerPointMgr mgr;
         auto first = Doc("first", 8);
         mgr.AddPowerPoint(first);
         // Has the same id as the first document and is dropped, because AddPowerPoint does not
         // overwrite.
         mgr.AddPowerPoint(Doc("second", 8));
         EXPECT_EQ(mgr.GetPowerPoint(8), first);
         auto created = mgr.CreatePowerPoint("third", "addr", 8, kAspect);
         EXPECT_EQ(mgr.GetPowerPoint(8), created);
         EXPECT_EQ(created->m_nPageCount, 0);
         EXPECT_TRUE(created->m_mapPages.empty());
         mgr.AddPowerPoint(nullptr);
         EXPECT_EQ(mgr.m_mapPPT.size(), 1u);
       }},
      {"GetOrCreatePowerPoint leaves a stored document untouched",
       [] {
         CPowerPointMgr mgr;
         auto made = mgr.GetOrCreatePowerPoint("set", "addr", 4, 12, 1.33);
         EXPECT_EQ(made->m_nPageCount, 12);
         EXPECT_TRUE(made->m_mapPages.empty());
         EXPECT_EQ(made->GetAddr(), "addr");
         // All arguments but the id differ from the first call, which shows that the id alone
         // decides the lookup and that the rest is ignored for a stored document.
         auto again = mgr.GetOrCreatePowerPoint("other", "elsewhere", 4, 99, 2.0);
         EXPECT_EQ(again, made);
         EXPECT_EQ(again->GetName(), "set");
         EXPECT_EQ(again->m_nPageCount, 12);
         // The draftboard gets its page 0 on this path too, where an ordinary document starts
         // without pages.
         auto board = mgr.GetOrCreatePowerPoint(kDraftboardName, "", kDraftboardId, 1, kAspect);
         EXPECT_TRUE(board->HasPage(0));
         EXPECT_EQ(board->m_nPageCount, 1);
       }},
      {"FindByName takes the lowest id",
       [] {
         CPowerPointMgr mgr;
         mgr.AddPowerPoint(Doc("twin", 9));
         // Added after id 9, so a search that returned the first one added would fail.
         mgr.AddPowerPoint(Doc("twin", 4));
         mgr.AddPowerPoint(Doc("other", 2));
         ASSERT_NE(mgr.FindByName("twin"), nullptr);
         EXPECT_EQ(mgr.FindByName("twin")->m_nId, 4);
         EXPECT_EQ(mgr.FindByName("Twin"), nullptr);
         EXPECT_EQ(mgr.FindByName(""), nullptr);
       }},
      {"current document and Clear",
       [] {
         CPowerPointMgr mgr;
         mgr.m_strName = "lesson";
         auto ppt = mgr.CreatePowerPoint("set", "", 6, kAspect);
         // Creating a document does not make it current; the caller sets m_nCurPPTId.
         EXPECT_EQ(mgr.GetCurPowerPoint(), nullptr);
         mgr.m_nCurPPTId = 6;
         EXPECT_EQ(mgr.GetCurPowerPoint(), ppt);
         mgr.Clear();
         EXPECT_EQ(mgr.m_strName, "");
         EXPECT_EQ(mgr.m_nCurPPTId, 0);
         EXPECT_TRUE(mgr.m_mapPPT.empty());
       }},
      {"a missing current page: scroll 0, no image, shapes ignored",
       [] {
         auto ppt = Doc("set", 3, 10);
         EXPECT_EQ(ppt->GetCurPageScroll(), 0);
         // With no page to hold it the value is lost, and no page is created for it, so the scroll
         // reads 0 afterwards.
         ppt->SetCurPageScroll(-12);
         EXPECT_FALSE(ppt->HasPage(0));
         EXPECT_EQ(ppt->GetCurPageScroll(), 0);
         // An ordinary document gives null here, where the draftboard and the no-document entry
         // give their blank image. Callers must handle both.
         EXPECT_EQ(ppt->GetCurPageImage(), nullptr);
         ppt->AddShapeToCurPage(AnyShape());
         EXPECT_TRUE(ppt->m_mapPages.empty());
         ppt->AddPage(0);
         EXPECT_EQ(ppt->GetCurPageImage(), nullptr);  // a page without an image yet
         ppt->AddShapeToCurPage(nullptr);
         EXPECT_TRUE(ppt->m_mapPages[0]->m_ptrItems->m_vecItems.empty());
         ppt->SetCurPageScroll(-12);
         EXPECT_EQ(ppt->GetCurPageScroll(), -12);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT returns from the closure only, so the remaining cases still run, and the
    // trace above names the case in its messages.
    c.run();
  }
}

TEST(CoursewareDocuments, DrawCurPageDrawsTheCurrentPageInOrder) {
  auto ppt = Doc("set", 3, 2);
  ppt->AddPage(1);
  ppt->AddShapeToCurPage(
      std::make_shared<CWhiteBoardShapeFrame>(1, kShapeFilledRectangle, 0xFFE02020, 100, 100, 300, 200));
  // Erasing goes on top: the block repaints part of the red fill from the texture.
  ppt->AddShapeToCurPage(std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, 0x7FFFE600,
                                                                 gfx::PointF(200, 50), gfx::PointF(400, 250)));
  // AddPage also selects page 0, so the blue fill that follows goes there and not onto page 1.
  ppt->AddPage(0);
  ppt->AddShapeToCurPage(
      std::make_shared<CWhiteBoardShapeFrame>(1, kShapeFilledRectangle, 0xFF2040E0, 0, 0, 800, 450));

  // The texture is white and the buffer is cleared to light grey. An erased spot can thus be told
  // from one that was never painted.
  gfx::Bitmap clean(800, 450);
  gfx::Graphics(&clean).Clear(gfx::Color(0xFFFFFFFF));
  gfx::TextureBrush texture(clean);
  gfx::Bitmap buffer(800, 450);
  {
    gfx::Graphics g(&buffer);
    g.SetAntiAlias(true);
    g.Clear(gfx::Color(0xFFF0F0F0));
    ppt->m_nCurPageIndex = 1;
    ppt->DrawCurPage(&g, &texture, 800, 450);
    ppt->m_nCurPageIndex = 5;  // no such page: nothing
    ppt->DrawCurPage(&g, &texture, 800, 450);
  }
  wbtest::SavePng(buffer, "page-1");
  // The red fill spans x 100 to 300 and the eraser x 200 to 400. So x 150 is still red, 250 was
  // red and is erased, and 350 was touched by the eraser alone.
  EXPECT_TRUE(Near(buffer, 150, 150, 0xFFE02020));
  EXPECT_TRUE(Near(buffer, 250, 150, 0xFFFFFFFF));  // erased to the clean page
  EXPECT_TRUE(Near(buffer, 350, 150, 0xFFFFFFFF));
  EXPECT_TRUE(Near(buffer, 50, 50, 0xFFF0F0F0));    // page 0's shape was not drawn
}

TEST(SlideImages, LoadFromStorageOrFailSafely) {
  testsupport::TempDir dir;
  const std::string png = MakePixbufImage(dir.file("slide.png"), "png", 64, 48, 0x3366CCFF);
  const std::string noisyPng = MakePixbufImage(dir.file("noisy.png"), "png", 64, 48, 0, true);
  const std::string noisyJpeg = MakePixbufImage(dir.file("noisy.jpg"), "jpeg", 64, 48, 0, true);

  struct Case {
    const char* name;
    std::string path;
    int width, height;  // 0 x 0: the failed state
    gfx::ARGB colour;
    int tolerance;
  };
  // The table is built, and its files written, before the loop starts. Where a path is preceded by
  // writeFile, the comma operator writes the file first and then yields its path. The pair 8192
  // and 8193 fixes the largest accepted side, tested for width and for height. Tolerances follow
  // the format: 0 for lossless PNG, more where compression, colour conversion or a palette may
  // shift a channel.
  const Case cases[] = {
      {"png", png, 64, 48, 0xFF3366CC, 0},
      {"jpeg", MakePixbufImage(dir.file("slide.jpg"), "jpeg", 40, 30, 0x3366CCFF), 40, 30, 0xFF3366CC, 12},
      {"bmp", MakeFfmpegImage(dir.file("slide.bmp"), "0x3366CC", 32, 24), 32, 24, 0xFF3366CC, 8},
      {"gif", MakeFfmpegImage(dir.file("slide.gif"), "red", 20, 10), 20, 10, 0xFFFF0000, 40},
      {"8192 pixels wide", MakePixbufImage(dir.file("wide.png"), "png", 8192, 2, 0x3366CCFF), 8192, 2, 0xFF3366CC, 0},
      {"8193 pixels wide", MakePixbufImage(dir.file("wider.png"), "png", 8193, 2, 0x3366CCFF), 0, 0, 0, 0},
      {"8193 pixels high", MakePixbufImage(dir.file("taller.png"), "png", 1, 8193, 0x3366CCFF), 0, 0, 0, 0},
      {"truncated png", Truncated(noisyPng, dir.file("cut.png")), 0, 0, 0, 0},
      {"truncated jpeg", Truncated(noisyJpeg, dir.file("cut.jpg")), 0, 0, 0, 0},
      {"empty file", (testsupport::writeFile(dir.file("empty.png"), ""), dir.file("empty.png")), 0, 0, 0, 0},
      {"text file", (testsupport::writeFile(dir.file("text.png"), "not an image\n"), dir.file("text.png")), 0, 0, 0,
       0},
      {"format not taken", MakePixbufImage(dir.file("slide.tiff"), "tiff", 8, 8, 0x3366CCFF), 0, 0, 0, 0},
      {"missing file", dir.file("missing.png"), 0, 0, 0, 0},
      {"folder", dir.path(), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, made before the image is set, so the count below belongs to
    // this file alone.
    LogCapture log;
    auto ppt = Doc("set", 3, 1);
    ppt->SetPageImage(0, c.path);
    std::shared_ptr<gfx::Bitmap> image = ppt->GetCurPageImage();
    ASSERT_NE(image, nullptr);  // a failed image is still an image that draws nothing
    const bool loaded = c.width > 0;
    EXPECT_EQ(image->IsOk(), loaded);
    EXPECT_EQ(image->GetWidth(), c.width);
    EXPECT_EQ(image->GetHeight(), c.height);
    // A failure must leave exactly one line, neither silence nor a repeat from the later calls.
    EXPECT_EQ(log.lines.size(), loaded ? 0u : 1u);

    gfx::Bitmap target(100, 100);
    {
      gfx::Graphics g(&target);
      g.SetAntiAlias(true);
      g.Clear(gfx::Color(wbtest::kPaper));
      // Stretches the whole source over the 100 x 100 target, so the centre probe works for any
      // size, even 8192 x 2. A failed image has no size, so 100 x 100 serves as its source
      // rectangle and the draw call is still exercised.
      g.DrawImage(*image, gfx::RectF(0, 0, 100, 100), 0, 0, loaded ? c.width : 100, loaded ? c.height : 100);
    }
    wbtest::SavePng(target, c.name);
    if (loaded) {
      EXPECT_TRUE(Near(target, 50, 50, c.colour, c.tolerance));
    } else {
      // Drawing the failed image must leave the paper untouched.
      EXPECT_TRUE(wbtest::IsBlank(target));
    }
  }
}
