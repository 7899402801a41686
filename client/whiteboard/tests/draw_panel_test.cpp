// The drawing panel on the headless backend: fitting, page layout, the
// wheel and the peer's scroll, page reloads, the eye-care tint, resets, and
// the shapes the peer draws.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "draw_panel_fixture.h"

using namespace paneltest;

namespace {

constexpr gfx::ARGB kRed = 0xFFFF0000;
constexpr gfx::ARGB kBlue = 0xFF0000FF;
constexpr gfx::ARGB kGreen = 0xFF00FF00;
constexpr gfx::ARGB kWhite = 0xFFFFFFFF;

// Compares the four 8-bit channels one by one, alpha included, and the tolerance holds for each
// channel, not for their sum. With the default of 10, 0xFFF50000 is near 0xFFFF0000 (255 against
// 245) and 0xFFF40000 is not.
bool Near(gfx::ARGB a, gfx::ARGB b, int tolerance = 10) {
  for (int shift = 0; shift < 32; shift += 8) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
      return false;
  }
  return true;
}

}  // namespace

TEST_F(PanelTest, BoardIsA16By9BoxCentredInThePanel) {
  // The expected box is the largest whole multiple of 16 by 9 that fits. In 1000 x 500 the height
  // allows 55 units, giving 880 x 495; in 1000 x 600 the width allows 62, giving 992 x 558; in 400
  // x 800 it allows 25, giving 400 x 225.
  const struct {
    int wc, hc, w, h;
  } cases[] = {{1000, 500, 880, 495}, {1000, 600, 992, 558}, {400, 800, 400, 225}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wc) + " x " + std::to_string(c.hc));
    SizePanel(c.wc, c.hc);
    EXPECT_EQ(Board().nWidth, c.w);
    EXPECT_EQ(Board().nHeight, c.h);
    SOUI::CRect wnd, host;
    SOUI::GetWindowRect(Board().hDrawWnd, &wnd);
    SOUI::GetWindowRect(host_->m_hWnd, &host);
    EXPECT_EQ(wnd.Width(), c.w);
    EXPECT_EQ(wnd.Height(), c.h);
    // The panel sits at (20, 30) in the host and the space left over is halved with integer
    // division. For 1000 x 500 the box starts at 20 + 60 = 80 across and at 30 + 2 = 32 down.
    EXPECT_EQ(wnd.left - host.left, 20 + (c.wc - c.w) / 2);
    EXPECT_EQ(wnd.top - host.top, 30 + (c.hc - c.h) / 2);
    ASSERT_NE(Board().backBuffer, nullptr);
    EXPECT_EQ(Board().backBuffer->GetHeight(), c.h);
    EXPECT_EQ(WindowPixel(c.w / 2, c.h / 2), kWhite) << "the blank page";
  }
}

TEST_F(PanelTest, TallPageScrollsByWheelWithinThePage) {
  RecordSends();
  auto doc = ShowDocument("tall", 5, 0.75, MakeImage("tall.png", 600, 800, kRed, kBlue));
  SizePanel(800, 450);
  // A page of ratio 0.75 at 800 wide is 800 / 0.75 = 1066.67 rows high. The page height drops the
  // fraction while the image rectangle keeps it.
  ASSERT_EQ(Board().nPageHeight, 1066);
  EXPECT_NEAR(Board().rcImage.Height, 1066.67, 0.01);
  EXPECT_EQ(Board().rcImage.Y, 0);
  EXPECT_EQ(BufferPixel(400, 1060), kBlue);
  EXPECT_EQ(WindowPixel(400, 440), kRed) << "shown from the top";

  // Wheel messages arrive through the host, over the drawing window.
  auto wheel = [&](int notches) {
    // One message of 120, the standard wheel step, is posted for each notch, so every notch is
    // handled and sent by itself. The point is in host coordinates: (400, 200) in the drawing
    // window plus the panel's offset of (20, 30).
    for (int i = 0; i < std::abs(notches); ++i) {
      const SOUI::LPARAM at = SOUI::MAKELPARAM(20 + 400, 30 + 200);
      SOUI::PostMessage(host_->m_hWnd, SOUI::WM_MOUSEWHEEL, SOUI::MAKEWPARAM(0, notches > 0 ? 120 : -120), at);
    }
    driver_->PumpUntilIdle();
  };
  // The steps build on each other, 50 rows a notch. The lower limit is 1066 - 450 = 616, so the
  // first of the three notches from 600 already reaches it and the other two stay there; one notch
  // up then gives 566.
  const struct {
    const char* what;
    int notches;  // positive: up
    double scroll;
  } steps[] = {
      {"up at the top stays at the top", 1, 0},
      {"one notch down", -1, 50},
      {"twelve notches", -11, 600},
      {"past the bottom stops at the last slice", -3, 616},
      {"back up one notch", 1, 566},
  };
  size_t sends = 0;
  std::vector<double> expectSent;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    wheel(s.notches);
    EXPECT_DOUBLE_EQ(Board().dScroll, s.scroll);
    // The page stores the scroll negated, and the same sign is used in what goes to the peer.
    EXPECT_DOUBLE_EQ(doc->GetCurPageScroll(), -s.scroll);
    // A notch that is stopped at either end is still sent, so the count grows by the number of
    // notches, not by the number of moves: 1 + 1 + 11 + 3 + 1 = 17.
    sends += std::abs(s.notches);
  }
  const std::vector<double> sent = SentScrolls(sends);
  ASSERT_EQ(sent.size(), sends);
  EXPECT_DOUBLE_EQ(sent.front(), 0);
  // The last send belongs to the notch back up, so the one before it is the third notch past the
  // bottom, which repeats the limit.
  EXPECT_DOUBLE_EQ(sent[sends - 2], -616);
  EXPECT_DOUBLE_EQ(sent.back(), -566);
  // The image's red half ends at page row 533: the slice 566 down is all blue.
  EXPECT_EQ(WindowPixel(400, 0), kBlue);
  EXPECT_EQ(WindowPixel(400, 449), kBlue);

  // The peer's scroll is clamped the same way and sends nothing.
  const struct {
    double position;
    // Positions are negated scrolls, so 300 would lie above the page and becomes 0, and -5000
    // stops at 616. NaN fails every ordered comparison, so plain limits would let it through; it
    // has to end as 0.
    double scroll;
  } peer[] = {{-100, 100}, {-5000, 616}, {300, 0}, {-1e300, 616}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& p : peer) {
    double position = p.position;
    SOUI::SendMessage(Board().hDrawWnd, kMsgPageScroll, reinterpret_cast<SOUI::WPARAM>(&position));
    EXPECT_DOUBLE_EQ(Board().dScroll, p.scroll) << p.position;
    EXPECT_DOUBLE_EQ(doc->GetCurPageScroll(), -p.scroll);
  }
  EXPECT_EQ(SentCount(), sends);
  EXPECT_NE(ServiceLog().find("OnPageScrollProc:dScrollToPos is -5000"), std::string::npos);
  // 100 down: page rows 520 and 545 lie either side of the colour change.
  double position = -100;
  SOUI::SendMessage(Board().hDrawWnd, kMsgPageScroll, reinterpret_cast<SOUI::WPARAM>(&position));
  EXPECT_EQ(WindowPixel(400, 420), kRed);
  EXPECT_EQ(WindowPixel(400, 445), kBlue);

  // Without a send queue the wheel still scrolls here, and nothing goes out.
  SetNetMsgSend(nullptr);
  // The peer's last position left the scroll at 100, so two notches of 50 make 200.
  wheel(-2);
  EXPECT_DOUBLE_EQ(Board().dScroll, 200);
  EXPECT_EQ(SentCount(), sends);
  // Drawing switched off: the wheel does nothing.
  Board().bCanDraw = false;
  wheel(-1);
  EXPECT_DOUBLE_EQ(Board().dScroll, 200);
}

TEST_F(PanelTest, WidePageIsCentredAtTheViewsHeightAndDoesNotScroll) {
  RecordSends();
  ShowDocument("wide", 5, 1.33, MakeImage("wide.png", 400, 300, kGreen, kGreen));
  SizePanel(800, 450);
  // At the full width of 800 a page of ratio 1.33 would be 601 rows high and would scroll. It is
  // held to the view's 450 rows instead, which leaves margins at the sides.
  EXPECT_EQ(Board().nPageHeight, 450);
  // The width comes from the image's own 400 by 300: 450 * 4 / 3 = 600, with (800 - 600) / 2 = 100
  // left on either side. The document's rounded 1.33 would give 598.5.
  EXPECT_FLOAT_EQ(Board().rcImage.X, 100);
  EXPECT_FLOAT_EQ(Board().rcImage.Width, 600);
  EXPECT_EQ(WindowPixel(50, 200), kWhite);
  EXPECT_EQ(WindowPixel(400, 200), kGreen);
  EXPECT_EQ(WindowPixel(750, 200), kWhite);
  SOUI::PostMessage(host_->m_hWnd, SOUI::WM_MOUSEWHEEL, SOUI::MAKEWPARAM(0, -120), SOUI::MAKELPARAM(420, 230));
  driver_->PumpUntilIdle();
  EXPECT_EQ(Board().dScroll, 0);
  // Unlike a notch stopped at the end of a tall page, a notch on a page that cannot scroll sends
  // nothing.
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(PanelTest, PeerRatiosThatCannotBeLaidOutAreTamed) {
  const struct {
    double aspect;
    int pageHeight;
    const char* logged;
  } cases[] = {
      {0, 450, "taken as 1.78"},
      {-2, 450, "taken as 1.78"},
      {std::numeric_limits<double>::infinity(), 450, "taken as 1.78"},
      {std::numeric_limits<double>::quiet_NaN(), 450, "taken as 1.78"},
      {1e-9, kMaxPageHeightPx, "capped at 16384"},
  };
  SizePanel(800, 450);
  const std::string image = MakeImage("odd.png", 80, 60, kGreen, kGreen);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aspect);
    ShowDocument("odd", 5, c.aspect, image);
    RefreshBoard();
    // Zero, negative, infinite and NaN ratios fall back to 1.78, which fills the view's 450 rows.
    // 1e-9 is a valid positive number, but 800 / 1e-9 is 8e11 rows, more than an int can hold, so
    // the height is capped before a buffer of that size is asked for.
    EXPECT_EQ(Board().nPageHeight, c.pageHeight);
    ASSERT_NE(Board().backBuffer, nullptr);
    EXPECT_EQ(Board().backBuffer->GetHeight(), c.pageHeight);
  }
  const std::string log = ServiceLog();
  // One entry for each of the four unusable ratios: the rebuild that follows ShowDocument does not
  // log the same ratio a second time.
  EXPECT_EQ(Count(log, "taken as 1.78"), 4);
  EXPECT_EQ(Count(log, "capped at 16384"), 1);
}

TEST_F(PanelTest, ReloadingAPageWithACorruptStoredScrollShowsItFromTheTop) {
  RecordSends();
  SizePanel(800, 450);
  auto doc = ShowDocument("tall", 5, 0.75, MakeImage("tall.png", 600, 800, kRed, kBlue));
  // The limit on a stored scroll is a fixed range, not the page's height: -10000 is accepted
  // although the page has only 1066 rows, and 20000 is refused in either direction, as is NaN.
  const struct {
    double stored;  // as the page keeps it: negated
    double scroll;
    bool reset;
  } cases[] = {
      {-20000, 0, true},
      {20000, 0, true},
      {std::numeric_limits<double>::quiet_NaN(), 0, true},
      {-500, 500, false},
      {-10000, 10000, false},
  };
  size_t sends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    doc->SetCurPageScroll(c.stored);
    SOUI::SendMessage(Board().hDrawWnd, kMsgReloadPage);
    EXPECT_DOUBLE_EQ(Board().dScroll, c.scroll);
    // A refused scroll is set to 0 on the page as well as on the board, and the 0 is sent so that
    // the peer follows. An accepted one is only shown, so nothing goes out.
    if (c.reset) {
      ++sends;
      EXPECT_EQ(doc->GetCurPageScroll(), 0);
      EXPECT_EQ(WindowPixel(400, 440), kRed);
      const std::vector<double> sent = SentScrolls(sends);
      ASSERT_EQ(sent.size(), sends);
      EXPECT_EQ(sent.back(), 0);
    } else {
      EXPECT_EQ(SentCount(), sends);
    }
  }
  // A stored scroll past the page shows its last slice.
  EXPECT_EQ(WindowPixel(400, 0), kBlue);
}

TEST_F(PanelTest, EyeColourTintsThePageAndThePeersEraseRestoresTheTint) {
  Board().dwEyeColor = 0x3FB3A04A;
  ShowDocument("slides", 5, 1.78, MakeImage("red.png", 800, 450, kRed, kRed));
  SizePanel(800, 450);
  // The expected tint is mixed by the same graphics library on a single pixel, so the test does
  // not depend on how the library rounds a blend.
  gfx::Bitmap expected(1, 1);
  {
    gfx::Graphics g(&expected);
    g.Clear(gfx::Color(kRed));
    g.FillRectangle(gfx::SolidBrush(gfx::Color(0x3FB3A04A)), gfx::Rect(0, 0, 1, 1));
  }
  gfx::Color tint;
  ASSERT_TRUE(expected.GetPixel(0, 0, &tint));
  // Guards the checks below: were the tint within the tolerance of plain red, an erase that
  // restored the raw image would pass as well.
  ASSERT_FALSE(Near(tint.GetValue(), kRed));
  EXPECT_TRUE(Near(WindowPixel(300, 200), tint.GetValue()));

  // A black line of the peer across the page, then an erase block over part of it.
  auto line = std::make_shared<CWhiteBoardShapeFrame>(10, kShapeLine, 0xFF000000, 100, 200, 700, 200);
  // The line is 10 wide along row 200, so (300, 200) lies on it inside the later erase block, and
  // (600, 200) lies on it outside the block.
  Deliver(ShapeCmd(CMD_FLAG_END, line));
  EXPECT_TRUE(Near(WindowPixel(300, 200), 0xFF000000));
  auto block = [](float x2) {
    return std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, 0xFF000000, gfx::PointF(200, 150),
                                                   gfx::PointF(x2, 250));
  };
  Deliver(ShapeCmd(CMD_FLAG_START, block(300)));
  Deliver(ShapeCmd(CMD_FLAG_MIDDLE, block(400)));
  // The preview: semi-transparent yellow over the page, the back buffer untouched.
  const gfx::ARGB shown = WindowPixel(250, 160);
  // The tint alone gives the red page a green channel of only about 40 (0xA0 at an alpha of 0x3F).
  // A value above 0x60 therefore has to come from the yellow preview.
  EXPECT_GT((shown >> 8) & 0xFF, 0x60u) << std::hex << shown;
  EXPECT_TRUE(Near(BufferPixel(250, 160), tint.GetValue()));
  EXPECT_TRUE(Near(BufferPixel(300, 200), 0xFF000000));
  Deliver(ShapeCmd(CMD_FLAG_END, block(400)));
  EXPECT_TRUE(Near(WindowPixel(300, 200), tint.GetValue())) << "the tinted page, not the raw image";
  EXPECT_TRUE(Near(WindowPixel(250, 160), tint.GetValue()));
  EXPECT_TRUE(Near(WindowPixel(600, 200), 0xFF000000)) << "outside the block the line stays";
  // The erase block is stored as an item after the line instead of removing it, so the page can be
  // built again by replaying both in order.
  EXPECT_EQ(Board().ptrCurPPT->m_mapPages[0]->m_ptrItems->m_vecItems.size(), 2u);
  EXPECT_NE(ServiceLog().find("EraseFromNetRect:end"), std::string::npos);
}

// Erasing paints with the page as it was built, even when what it was built
// from changed before the first erase; a rebuild paints the stored erasers
// of the page the same way.
TEST_F(PanelTest, ErasingRestoresThePageAsBuiltWhateverChangedSince) {
  SizePanel(800, 450);
  const std::string red = MakeImage("red.png", 800, 450, kRed, kRed);
  const std::string blue = MakeImage("blue.png", 800, 450, kBlue, kBlue);
  const struct {
    const char* name;
    // Runs after the page has been built and the line drawn, but before the erase.
    std::function<void(CPowerPoint&)> change;
  } cases[] = {
      {"nothing", [](CPowerPoint&) {}},
      {"the tint", [](CPowerPoint&) { Board().dwEyeColor = 0xFF00FF00; }},
      {"the page image", [&](CPowerPoint& doc) { doc.SetPageImage(0, blue); }},
  };
  int id = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board().dwEyeColor = 0x3FB3A04A;
    std::shared_ptr<CPowerPoint> doc = ShowDocument("slides", id++, 1.78, red);
    RefreshBoard();
    // The reference is read at row 100, away from the line on row 200 and from the block over rows
    // 150 to 250. The page has one colour throughout, so an erased pixel must match it exactly,
    // not just nearly.
    const gfx::ARGB clean = BufferPixel(300, 100);
    // The wide tolerance leaves room for the tint, which moves the green channel by about 40 and
    // the others by about 20.
    ASSERT_TRUE(Near(clean, kRed, 0x50)) << std::hex << clean;
    Deliver(ShapeCmd(CMD_FLAG_END, std::make_shared<CWhiteBoardShapeFrame>(10, kShapeLine, 0xFF000000, 100, 200, 700, 200)));
    c.change(*doc);
    Deliver(ShapeCmd(CMD_FLAG_END, std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, 0xFF000000,
                                                                            gfx::PointF(200, 150), gfx::PointF(400, 250))));
    EXPECT_EQ(BufferPixel(300, 200), clean);
    EXPECT_EQ(WindowPixel(300, 200), clean);
    EXPECT_TRUE(Near(BufferPixel(600, 200), 0xFF000000));

    RefreshBoard();  // now from the changed page, the line and the block on it
    // The colour to expect differs from case to case, so the erased point is compared with an
    // untouched point of the same rebuilt page.
    EXPECT_EQ(BufferPixel(300, 200), BufferPixel(300, 100));
    EXPECT_TRUE(Near(BufferPixel(600, 200), 0xFF000000));
  }
}

// A rebuild at the same size paints over the last back buffer: nothing of
// the last page may show through, whatever the new page is.
TEST_F(PanelTest, ARebuiltPageKeepsNothingOfTheLastOne) {
  SizePanel(800, 450);
  const std::string red = MakeImage("red.png", 800, 450, kRed, kRed);
  const struct {
    const char* name;
    std::function<void()> show;
  } cases[] = {
      {"a page without an image yet", [&] { ShowDocument("plain", 6, 1.78, ""); }},
      {"the blank board", [&] { ShowDocument(kDraftboardName, kDraftboardId, 1.78, ""); }},
  };
  auto unlike = [](gfx::ARGB colour) {
    int n = 0;
    for (int y = 0; y < Board().backBuffer->GetHeight(); y += 3)
      for (int x = 0; x < Board().backBuffer->GetWidth(); x += 3) {
        gfx::Color c;
        n += !Board().backBuffer->GetPixel(x, y, &c) || c.GetValue() != colour;
      }
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShowDocument("slides", 5, 1.78, red);
    RefreshBoard();
    Deliver(ShapeCmd(CMD_FLAG_END, std::make_shared<CWhiteBoardShapeFrame>(10, kShapeLine, 0xFF000000, 100, 200, 700, 200)));
    // The line must really be in the buffer first, or finding no trace of it after the rebuild
    // would prove nothing.
    ASSERT_NE(unlike(kRed), 0);
    // Kept only to compare addresses: the rebuild has to reuse this very bitmap, as a new one
    // could not show leftovers.
    const gfx::Bitmap* before = Board().backBuffer.get();
    c.show();
    RefreshBoard();
    driver_->PumpUntilIdle();  // the rebuilt page painted
    ASSERT_TRUE(Board().backBuffer);
    EXPECT_EQ(Board().backBuffer.get(), before) << "the same size paints over the last buffer";
    EXPECT_EQ(unlike(kWhite), 0);
    EXPECT_EQ(WindowPixel(300, 200), kWhite);
  }
  SizePanel(640, 360);
  ASSERT_TRUE(Board().backBuffer);
  EXPECT_EQ(Board().backBuffer->GetWidth(), 640);
  EXPECT_EQ(unlike(kWhite), 0);
}

TEST_F(PanelTest, SwitchingWithAnEmptyDocumentOnlyLogs) {
  RecordSends();
  SizePanel(800, 450);
  auto doc = ShowDocument("slides", 5, 1.78, "");
  std::shared_ptr<CPowerPoint> empty;
  SOUI::SendMessage(Board().hDrawWnd, kMsgSwitchPPT, reinterpret_cast<SOUI::WPARAM>(&empty));
  // A null argument is a different case from a pointer to an empty shared_ptr. Both have to be
  // caught before the document is used, and each leaves one log entry.
  SOUI::SendMessage(Board().hDrawWnd, kMsgSwitchPPT, 0);
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "OnSwitchPPT"), 2);
  EXPECT_EQ(Board().ptrCurPPT, doc);
  EXPECT_EQ(SentCount(), 0u);

  // The blank board: page made, shown at once, scroll 0 sent.
  auto board = Board().ptrSlideMgr->CreatePowerPoint(kDraftboardName, "", kDraftboardId, 1.78);
  // The index points to a page that does not exist yet, so the switch has to create page 2 itself
  // before showing it.
  board->m_nCurPageIndex = 2;
  SOUI::SendMessage(Board().hDrawWnd, kMsgSwitchPPT, reinterpret_cast<SOUI::WPARAM>(&board));
  EXPECT_EQ(Board().ptrCurPPT, board);
  EXPECT_TRUE(board->HasPage(2));
  EXPECT_EQ(board->m_nPageCount, 2);
  EXPECT_NE(ServiceLog().find("OnSwitchPPT:the index is 2"), std::string::npos);
  EXPECT_EQ(SentScrolls(1), std::vector<double>{0});
  EXPECT_EQ(WindowPixel(400, 200), kWhite);
}

TEST_F(PanelTest, ResetRestoresTheDefaults) {
  SizePanel(800, 450);
  ShowDocument("tall", 5, 0.75, MakeImage("tall.png", 600, 800, kRed, kBlue));
  RefreshBoard();
  BoardState& b = Board();
  b.nDrawType = 5;
  b.dwDrawColor = 0xFF123456;
  b.fPenWidth = 9;
  b.nTextSize = 30;
  b.fEraserSize = 40;
  b.dwEyeColor = 0x3FB3A04A;
  b.dScroll = 100;
  // Two strokes left open occupy both slots, so the reset has to clear the second as well as the
  // first.
  Deliver(StrokeCmd(CMD_FLAG_START, 7, 10, 10));
  Deliver(StrokeCmd(CMD_FLAG_START, 8, 10, 10));
  ASSERT_NE(b.objTmpShape2.m_nActID, 0);

  ResetDrawBoard();
  EXPECT_EQ(b.nDrawType, 1);
  EXPECT_EQ(b.dwDrawColor, 0xFF000000u);
  EXPECT_EQ(b.fPenWidth, 3);
  EXPECT_EQ(b.nTextSize, 14);
  EXPECT_EQ(b.fEraserSize, 20);
  EXPECT_EQ(b.dwEyeColor, 0u);
  EXPECT_EQ(b.dScroll, 0);
  EXPECT_EQ(b.ptrCurPPT, nullptr);
  EXPECT_TRUE(b.ptrSlideMgr->m_mapPPT.empty());
  EXPECT_EQ(b.objTmpShape1.m_nActID, 0);
  EXPECT_EQ(b.objTmpShape2.m_nActID, 0);
  EXPECT_EQ(b.objTmpShape1.m_ptrShape, nullptr);
  EXPECT_FALSE(SOUI::IsWindowVisible(b.hDrawWnd));
  EXPECT_EQ(b.pen.GetWidth(), 3);
  // The window size outlives the reset, but the page height does not: the tall page's 1066 rows go
  // back to the view's 450 and the back buffer is painted blank.
  EXPECT_EQ(b.nWidth, 800);
  EXPECT_EQ(b.nPageHeight, 450);
  EXPECT_EQ(BufferPixel(400, 200), kWhite);
}

TEST_F(PanelTest, PanelLogAppendsDatedEntriesCutAt1023Characters) {
  PanelLog("first %d", 1);
  PanelLog("%s", std::string(2000, 'x').c_str());
  const std::vector<std::string> lines = testsupport::readLines(folder_.path() + "/TaviraData/CPanel.log");
  ASSERT_EQ(lines.size(), 2u);
  // The date differs from run to run, so only its shape of six numbers is checked and the text is
  // compared from the dashes on.
  const size_t mark = lines[0].find("---");
  ASSERT_NE(mark, std::string::npos);
  int y, mo, d, h, mi, s;
  EXPECT_EQ(std::sscanf(lines[0].c_str(), "%d-%d-%d-%d:%d:%d---", &y, &mo, &d, &h, &mi, &s), 6);
  EXPECT_EQ(lines[0].substr(mark), "---first 1");
  // The limit applies to the formatted message alone: 1023 characters remain after the dashes, and
  // the date in front of them is not counted.
  EXPECT_EQ(lines[1].substr(lines[1].find("---") + 3), std::string(1023, 'x'));
}

// ---- shapes from the peer

TEST_F(PanelTest, PeerPenStrokeIsDrawnLiveThenKept) {
  SizePanel(800, 450);
  ShowDocument("slides", 5, 1.78, "");
  Board().ptrCurPPT->AddPage(0);
  auto items = [] { return Board().ptrCurPPT->m_mapPages[0]->m_ptrItems->m_vecItems.size(); };
  Deliver(StrokeCmd(CMD_FLAG_START, 7, 100, 100));
  EXPECT_EQ(WindowPixel(100, 100), kWhite) << "nothing is drawn at the start";
  EXPECT_EQ(Board().objTmpShape1.m_nActID, 7);
  // The points lie 20 apart, from 120 to 500, and the checks sample x = 110, 130 and so on up to
  // 490, the middle of each segment.
  for (int i = 1; i <= 20; ++i) Deliver(StrokeCmd(CMD_FLAG_MIDDLE, 7, 100.0f + 20 * i, 100));
  // 20 live segments on the window, none in the back buffer yet.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Near(WindowPixel(110 + 20 * i, 100), kBlue)) << i;
  EXPECT_EQ(BufferPixel(300, 100), kWhite);
  EXPECT_EQ(items(), 0u);
  Deliver(StrokeCmd(CMD_FLAG_END, 7, 520, 100));
  EXPECT_TRUE(Near(BufferPixel(300, 100), kBlue));
  // x = 515 lies between the last middle point at 500 and the end at 520, so the segment added by
  // the end command is drawn too.
  EXPECT_TRUE(Near(BufferPixel(515, 100), kBlue));
  ASSERT_EQ(items(), 1u);
  auto* stroke = dynamic_cast<CWhiteBoardShapeFrame*>(Board().ptrCurPPT->m_mapPages[0]->m_ptrItems->m_vecItems[0].get());
  ASSERT_NE(stroke, nullptr);
  // One start, 20 middle and one end command leave 23 points, one more than the number of
  // commands. The shorter strokes in the next test show the same: 6 points from 5 commands.
  EXPECT_EQ(stroke->m_vecPoints.size(), 23u);
  EXPECT_EQ(Board().objTmpShape1.m_nActID, 0);
  EXPECT_EQ(Board().objTmpShape1.m_ptrShape, nullptr);
}

TEST_F(PanelTest, TwoStrokesAssembleInTheirSlotsAndAThirdEvictsTheOlder) {
  SizePanel(800, 450);
  ShowDocument("slides", 5, 1.78, "");
  Board().ptrCurPPT->AddPage(0);
  auto& page = Board().ptrCurPPT->m_mapPages[0]->m_ptrItems->m_vecItems;
  // 7 and 8 interleaved both complete.
  Deliver(StrokeCmd(CMD_FLAG_START, 7, 100, 50));
  Deliver(StrokeCmd(CMD_FLAG_START, 8, 100, 150));
  for (int i = 1; i <= 3; ++i) {
    Deliver(StrokeCmd(CMD_FLAG_MIDDLE, 7, 100.0f + 50 * i, 50));
    Deliver(StrokeCmd(CMD_FLAG_MIDDLE, 8, 100.0f + 50 * i, 150));
  }
  // The strokes end in the opposite order to their starts, so each end has to find its slot by
  // action id and not by position.
  Deliver(StrokeCmd(CMD_FLAG_END, 8, 300, 150));
  Deliver(StrokeCmd(CMD_FLAG_END, 7, 300, 50));
  ASSERT_EQ(page.size(), 2u);
  for (auto& shape : page) EXPECT_EQ(dynamic_cast<CWhiteBoardShapeFrame&>(*shape).m_vecPoints.size(), 6u);
  EXPECT_EQ(Board().objTmpShape1.m_nActID, 0);
  EXPECT_EQ(Board().objTmpShape2.m_nActID, 0);

  // 9 starts while 7 and 8 are open: 7, the older, is dropped.
  page.clear();
  // 7 takes the first slot and 8 the second. 9 then replaces 7 in the first slot, which leaves the
  // newer stroke in front of the older one, so slot order says nothing about age.
  Deliver(StrokeCmd(CMD_FLAG_START, 7, 100, 250));
  Deliver(StrokeCmd(CMD_FLAG_START, 8, 100, 300));
  Deliver(StrokeCmd(CMD_FLAG_START, 9, 100, 350));
  EXPECT_EQ(Board().objTmpShape1.m_nActID, 9);
  EXPECT_EQ(Board().objTmpShape2.m_nActID, 8);
  // These two commands of 7 match neither slot any more. They are dropped with one log line each,
  // which is the count of 2 checked at the end, and they do not start the stroke again.
  Deliver(StrokeCmd(CMD_FLAG_MIDDLE, 7, 200, 250));
  Deliver(StrokeCmd(CMD_FLAG_END, 7, 300, 250));
  Deliver(StrokeCmd(CMD_FLAG_END, 8, 300, 300));
  Deliver(StrokeCmd(CMD_FLAG_END, 9, 300, 350));
  ASSERT_EQ(page.size(), 2u);
  // Strokes are added to the page as they finish, so 8 comes before 9 although 9 is in the first
  // slot.
  EXPECT_EQ(page[0]->m_nActID, 8);
  EXPECT_EQ(page[1]->m_nActID, 9);
  EXPECT_EQ(BufferPixel(250, 250), kWhite) << "the dropped stroke never reaches the back buffer";
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "g_objTmpShape1.m_nActID=7,g_objTmpShape2=8,RcvShapeActionID=9."), 1);
  EXPECT_EQ(Count(log, "DrawFromNetCurveWithActID nActionID not equal with both actionID"), 2);
}

TEST_F(PanelTest, PeerFilledRectanglePreviewsThenIsAddedOnce) {
  SizePanel(800, 450);
  ShowDocument("slides", 5, 1.78, "");
  Board().ptrCurPPT->AddPage(0);
  auto rect = [](float x1, float x2) {
    return std::make_shared<CWhiteBoardShapeFrame>(2, kShapeFilledRectangle, kGreen, x1, 100, x2, 200);
  };
  Deliver(ShapeCmd(CMD_FLAG_START, rect(100, 200)));
  EXPECT_EQ(WindowPixel(150, 150), kGreen);
  Deliver(ShapeCmd(CMD_FLAG_MIDDLE, rect(300, 400)));
  EXPECT_EQ(WindowPixel(150, 150), kWhite) << "only the newest stage shows";
  EXPECT_EQ(WindowPixel(350, 150), kGreen);
  EXPECT_EQ(BufferPixel(350, 150), kWhite);
  // The start and middle stages are drawn on the window only. The end stage alone adds the shape,
  // otherwise one rectangle would be stored three times.
  EXPECT_TRUE(Board().ptrCurPPT->m_mapPages[0]->m_ptrItems->m_vecItems.empty());
  Deliver(ShapeCmd(CMD_FLAG_END, rect(300, 400)));
  EXPECT_EQ(BufferPixel(350, 150), kGreen);
  EXPECT_EQ(Board().ptrCurPPT->m_mapPages[0]->m_ptrItems->m_vecItems.size(), 1u);
  EXPECT_NE(ServiceLog().find("DrawFromNetShape:end type is 6"), std::string::npos);
}

TEST_F(PanelTest, PeerTextIsDrawnAtOnce) {
  SizePanel(800, 450);
  ShowDocument("slides", 5, 1.78, "");
  Board().ptrCurPPT->AddPage(0);
  Deliver(ShapeCmd(CMD_FLAG_END, std::make_shared<CWhiteBoardShapeFrame>(40, kShapeText, 0xFF000000, 100, 100,
                                                                          std::u16string(u"HH"))));
  EXPECT_EQ(Board().ptrCurPPT->m_mapPages[0]->m_ptrItems->m_vecItems.size(), 1u);
  // Counts dark pixels on the white page instead of comparing exact ones, because the shape of the
  // letters depends on the font in use.
  int ink = 0;
  for (int y = 100; y < 150; ++y)
    for (int x = 100; x < 160; ++x) ink += (WindowPixel(x, y) & 0xFF) < 0x40;
  EXPECT_GT(ink, 50);
  EXPECT_NE(ServiceLog().find("ExecNetShapeCmd: draw text"), std::string::npos);
}

TEST_F(PanelTest, CommandForAnotherPageSwitchesDocumentAndPageWithoutRepainting) {
  SizePanel(800, 450);
  ShowDocument("first", 5, 1.78, MakeImage("red.png", 800, 450, kRed, kRed));
  RefreshBoard();
  auto second = Board().ptrSlideMgr->CreatePowerPoint("second", "", 6, 1.78);
  second->AddPage(2);
  // The document is on page 0 while the command names page 2, so both the document and the page
  // within it have to change.
  second->m_nCurPageIndex = 0;
  auto line = std::make_shared<CWhiteBoardShapeFrame>(6, kShapeLine, kBlue, 100, 300, 700, 300);
  Deliver(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_END, line, "second", 6, 2));
  EXPECT_EQ(Board().ptrCurPPT, second);
  EXPECT_EQ(second->m_nCurPageIndex, 2);
  EXPECT_EQ(second->m_mapPages[2]->m_ptrItems->m_vecItems.size(), 1u);
  EXPECT_EQ(WindowPixel(400, 100), kRed) << "the page image is not repainted";
  EXPECT_TRUE(Near(WindowPixel(400, 300), kBlue));

  // Missing pieces end the command with their log line.
  Deliver(nullptr);
  Deliver(std::make_shared<CWhiteBoardPicCommand>(4, "x", 0, 0, 0, 0.0, 1.0, false));
  Deliver(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_END, line, "gone", 99, 0));
  Board().ptrCurPPT.reset();
  Board().ptrSlideMgr.reset();
  // Each command stops at a different check: no command, a command that is not a shape, a document
  // id that is unknown, and no slide manager. That is why each log line is expected once. The
  // manager is removed last, since the search for the unknown document needs it.
  Deliver(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_END, line, "second", 6, 2));
  const std::string log = ServiceLog();
  for (const char* line : {"ExecNetShapeCmd:ptrCmd is null", "ExecNetShapeCmd:pShapeCmd is null",
                           "ExecNetShapeCmd:ptrTmpPPT is null", "ExecNetShapeCmd:g_ptrSlideMgr is null"})
    EXPECT_EQ(Count(log, line), 1) << line;
}

TEST_F(PanelTest, PeerEraserStrokeRestoresTheCleanPageOfTheScrolledSlice) {
  SizePanel(800, 450);
  ShowDocument("tall", 5, 0.75, MakeImage("tall.png", 600, 800, kRed, kBlue));
  RefreshBoard();
  double position = -100;  // rows 100 to 549 of the page in view
  SOUI::SendMessage(Board().hDrawWnd, kMsgPageScroll, reinterpret_cast<SOUI::WPARAM>(&position));
  // A black line across page row 540 (blue page), window row 440.
  Deliver(ShapeCmd(CMD_FLAG_END, std::make_shared<CWhiteBoardShapeFrame>(10, kShapeLine, 0xFF000000, 100, 540, 700, 540)));
  ASSERT_TRUE(Near(WindowPixel(400, 440), 0xFF000000));
  // The eraser is 20 wide around page row 540 and covers rows 530 to 550, which takes in the whole
  // 10-wide line.
  Deliver(StrokeCmd(CMD_FLAG_START, 4, 300, 540, kShapeEraser, 0xFF000000, 20));
  Deliver(StrokeCmd(CMD_FLAG_MIDDLE, 4, 500, 540, kShapeEraser, 0xFF000000, 20));
  // Window row 440 shows page row 440 + 100 = 540, which is blue. Restoring from page row 440
  // would give red, as the image changes colour near row 533, so a forgotten scroll offset shows
  // up here.
  EXPECT_EQ(WindowPixel(400, 440), kBlue) << "the clean page of the row in view, not of the window's row";
  EXPECT_TRUE(Near(BufferPixel(400, 540), 0xFF000000));
  Deliver(StrokeCmd(CMD_FLAG_END, 4, 500, 540, kShapeEraser, 0xFF000000, 20));
  EXPECT_EQ(BufferPixel(400, 540), kBlue);
  // The eraser stroke ends at x = 500, so the line further right must remain.
  EXPECT_TRUE(Near(BufferPixel(650, 540), 0xFF000000));
  EXPECT_EQ(Board().ptrCurPPT->m_mapPages[0]->m_ptrItems->m_vecItems.size(), 2u);
}

// The rows of the window that differ from the back buffer's view (an integer
// scroll offset): none right after any shape of the peer is finished.
static int RowsUnlikeTheBackBuffer() {
  SOUI::IRenderTarget* rt = SOUI::GetWindowRenderTarget(Board().hDrawWnd);
  // -1 tells "could not compare" apart from "no rows differ", so a missing target or buffer fails
  // the caller's check for 0.
  if (!rt || !Board().backBuffer) return -1;
  cairo_surface_t* window = cairo_get_target(rt->GetCairo());
  cairo_surface_t* buffer = Board().backBuffer->GetSurface();
  // Cairo may hold back drawing, so both surfaces are flushed before their memory is read
  // directly.
  cairo_surface_flush(window);
  cairo_surface_flush(buffer);
  // The scroll counts rows of a view 450 high and is scaled to the real height: at 450 rows, a
  // scroll of 100 starts at buffer row 100. The buffer must hold top plus the window's rows, as
  // the 1066-row page does with 100 + 450.
  const int top = static_cast<int>(Board().nHeight / 450.0 * Board().dScroll);
  const int width = std::min(cairo_image_surface_get_width(window), cairo_image_surface_get_width(buffer));
  const int height = std::min(cairo_image_surface_get_height(window), Board().nHeight);
  int rows = 0;
  for (int y = 0; y < height; ++y) {
    // A row starts at a multiple of the surface's stride, which can be larger than the width times
    // 4, and the two surfaces need not have the same one.
    const unsigned char* w = cairo_image_surface_get_data(window) + y * cairo_image_surface_get_stride(window);
    const unsigned char* b = cairo_image_surface_get_data(buffer) + (y + top) * cairo_image_surface_get_stride(buffer);
    rows += std::memcmp(w, b, static_cast<size_t>(width) * 4) != 0;
  }
  return rows;
}

// A finished stroke repaints only part of the window; what is left of other
// ink drawn straight on the window (a stroke pushed out of its slot, a
// figure's preview) must go as a whole repaint would take it.
TEST_F(PanelTest, AFinishedStrokeLeavesTheWindowShowingExactlyTheBackBuffer) {
  // Draws a zigzag of five segments, with every other point 7 rows lower. With end false the
  // stroke stays open in its slot and its ink is on the window only.
  auto stroke = [this](int id, float y, bool end) {
    Deliver(StrokeCmd(CMD_FLAG_START, id, 100, y));
    for (int i = 1; i <= 5; ++i) Deliver(StrokeCmd(CMD_FLAG_MIDDLE, id, 100.0f + 40 * i, y + 7 * (i % 2)));
    if (end) Deliver(StrokeCmd(CMD_FLAG_END, id, 400, y));
  };
  const struct {
    const char* name;
    std::function<void()> draw;
  } cases[] = {
      {"a lone stroke", [&] { stroke(7, 200, true); }},
      {"a stroke pushed out of its slot",
       [&] {
         stroke(7, 100, false);
         stroke(8, 200, false);
         Deliver(StrokeCmd(CMD_FLAG_START, 9, 300, 300));  // 7 goes, its segments stay on the window
         // Finishing 8 repaints around row 200, but the ink left by 7 is near row 100, outside the
         // area of the finished stroke. The repaint has to reach it all the same.
         Deliver(StrokeCmd(CMD_FLAG_END, 8, 400, 200));
       }},
      {"a stroke after a figure's preview",
       [&] {
         // The preview is never finished, so the back buffer does not have it. It covers x from
         // 500 to 700 while the stroke stays between 100 and 400, so repainting the stroke's own
         // area alone would leave it standing.
         Deliver(ShapeCmd(CMD_FLAG_START,
                          std::make_shared<CWhiteBoardShapeFrame>(2, kShapeFilledRectangle, kGreen, 500, 50, 700, 400)));
         stroke(7, 200, true);
       }},
      {"a stroke on a scrolled page",
       [&] {
         double position = -100;
         SOUI::SendMessage(Board().hDrawWnd, kMsgPageScroll, reinterpret_cast<SOUI::WPARAM>(&position));
         // With the page scrolled by 100, the stroke at page row 400 appears at window row 300, so
         // the repainted part must be shifted by the scroll.
         stroke(7, 400, true);
       }},
  };
  SizePanel(800, 450);
  const std::string tall = MakeImage("tall.png", 600, 800, kRed, kBlue);
  int id = 10;
  for (const auto& c : cases) {
    ShowDocument("tall", id++, 0.75, tall);
    RefreshBoard();
    driver_->PumpUntilIdle();  // the rebuilt page painted
    // Window and buffer must agree before anything is drawn, so that a difference found afterwards
    // comes from the strokes.
    ASSERT_EQ(RowsUnlikeTheBackBuffer(), 0) << c.name;
    c.draw();
    EXPECT_EQ(RowsUnlikeTheBackBuffer(), 0) << c.name;
    // Window and buffer would also agree if no stroke had been drawn at all, so at least one must
    // have been stored on the page.
    EXPECT_FALSE(Board().ptrCurPPT->m_mapPages[0]->m_ptrItems->m_vecItems.empty()) << c.name;
  }
}
