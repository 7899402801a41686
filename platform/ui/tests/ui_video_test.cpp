// Video frames posted to native windows, checked by the host's pixels.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ui_fixture.h"

using namespace SOUI;
using uitest::HeadlessUi;

namespace {

// A BGRA picture of vertical bars of equal width, in the given colours.
struct Bars {
  Bars(int w, int h, std::vector<COLORREF> colours, int pad = 0) : stride(w * 4 + pad), bytes(stride * h, 0xEE) {
    const int bar = w / static_cast<int>(colours.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const COLORREF c = colours[std::min<size_t>(x / bar, colours.size() - 1)];
        std::uint8_t* p = &bytes[y * stride + x * 4];
        p[0] = c & 0xFF;
        p[1] = (c >> 8) & 0xFF;
        p[2] = (c >> 16) & 0xFF;
        p[3] = 0;  // alpha is ignored
      }
    frame = VideoFrameBgra{w, h, stride, bytes.data()};
  }
  int stride;
  std::vector<std::uint8_t> bytes;
  VideoFrameBgra frame;
};

const COLORREF kRed = RGBA(255, 0, 0), kGreen = RGBA(0, 255, 0), kBlue = RGBA(0, 0, 255),
               kWhite = RGBA(255, 255, 255), kBlack = RGBA(0, 0, 0), kYellow = RGBA(255, 255, 0);

::testing::AssertionResult Near(COLORREF got, COLORREF want) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 8)
      return ::testing::AssertionFailure() << std::hex << "0x" << got << " is not near 0x" << want;
  return ::testing::AssertionSuccess();
}

// A 40 x 40 child at (100, 60) of a host, whose procedure fills its
// background yellow at every paint, as the classroom's video panels do.
struct VideoPanel {
  explicit VideoPanel(HeadlessDriver& d) : driver(d) {
    host.Create(nullptr);
    child = CreateChildWindow(host.m_hWnd, CRect(100, 60, 140, 100), [this](HWND h, UINT m, WPARAM wp, LPARAM lp) {
      if (m == WM_PAINT) {
        ++paints;
        reinterpret_cast<IRenderTarget*>(wp)->FillSolidRect(CRect(0, 0, 40, 40), kYellow);
        return LRESULT(0);
      }
      return DefWindowProc(h, m, wp, lp);
    });
    host.ShowWindow(SW_SHOW);
    ShowWindow(child, SW_SHOW);
    driver.PumpUntilIdle();
  }
  COLORREF At(int x, int y) { return driver.Pixel(host.m_hWnd, 100 + x, 60 + y); }
  HeadlessDriver& driver;
  SHostWnd host{u"LAYOUT:render"};
  HWND child = nullptr;
  int paints = 0;
};

}  // namespace

TEST_F(HeadlessUi, VideoFrameFillsOrFitsTheWindowOverWhatItsProcedurePaints) {
  // A 2:1 frame of four bars in a square window: filling crops the outer
  // bars, fitting shows all four between black bars above and below.
  struct Case {
    int mode;
    std::vector<std::pair<CPoint, COLORREF>> probes;
  } cases[] = {
      {kVideoRenderFill, {{{5, 20}, kGreen}, {{35, 20}, kBlue}, {{5, 2}, kGreen}, {{35, 37}, kBlue}}},
      {kVideoRenderFit,
       {{{5, 20}, kRed}, {{15, 20}, kGreen}, {{25, 20}, kBlue}, {{35, 20}, kWhite}, {{20, 3}, kBlack}, {{20, 36}, kBlack}}},
      {0, {{{5, 20}, kRed}, {{20, 3}, kBlack}}},  // an unknown mode fits
  };
  Bars bars(40, 20, {kRed, kGreen, kBlue, kWhite}, /*pad=*/12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    VideoPanel panel(*driver);
    const COLORREF beside = driver->Pixel(panel.host.m_hWnd, 98, 80);
    EXPECT_TRUE(Near(panel.At(20, 20), kYellow));
    ASSERT_TRUE(PostVideoFrame(panel.child, bars.frame, c.mode));
    driver->PumpUntilIdle();
    for (const auto& [pt, colour] : c.probes) EXPECT_TRUE(Near(panel.At(pt.x, pt.y), colour)) << pt.x << "," << pt.y;
    // A repaint runs the procedure again; the frame stays on top.
    const int paints = panel.paints;
    InvalidateRect(panel.child);
    driver->PumpUntilIdle();
    EXPECT_GT(panel.paints, paints);
    for (const auto& [pt, colour] : c.probes) EXPECT_TRUE(Near(panel.At(pt.x, pt.y), colour)) << pt.x << "," << pt.y;
    EXPECT_EQ(driver->Pixel(panel.host.m_hWnd, 98, 80), beside);  // nothing outside the window
  }
}

TEST_F(HeadlessUi, NewestPostedVideoFrameIsShownAndFollowsTheWindowsSize) {
  VideoPanel panel(*driver);
  Bars red(16, 16, {kRed}), blue(16, 16, {kBlue}), green(16, 16, {kGreen});
  ASSERT_TRUE(PostVideoFrame(panel.child, red.frame, kVideoRenderFill));
  driver->PumpUntilIdle();
  EXPECT_TRUE(Near(panel.At(20, 20), kRed));
  // Two frames before the window's thread runs: the later one wins. The
  // caller's memory is copied, so changing it afterwards shows nothing.
  ASSERT_TRUE(PostVideoFrame(panel.child, blue.frame, kVideoRenderFill));
  ASSERT_TRUE(PostVideoFrame(panel.child, green.frame, kVideoRenderFill));
  green.bytes.assign(green.bytes.size(), 0);
  driver->PumpUntilIdle();
  EXPECT_TRUE(Near(panel.At(20, 20), kGreen));
  // Grown, the window is covered again from the same frame.
  MoveWindow(panel.child, 100, 60, 80, 50);
  driver->PumpUntilIdle();
  EXPECT_TRUE(Near(panel.At(75, 45), kGreen));
}

TEST_F(HeadlessUi, VideoFrameIsShownInAHostAndBelowItsChildren) {
  SHostWnd host(u"LAYOUT:render");
  ASSERT_NE(host.Create(nullptr), nullptr);
  HWND child = CreateChildWindow(host.m_hWnd, CRect(0, 0, 20, 20), nullptr);
  GetWindowRenderTarget(child)->FillSolidRect(CRect(0, 0, 20, 20), kYellow);
  ShowWindow(child, SW_SHOW);
  host.ShowWindow(SW_SHOW);
  Bars blue(20, 12, {kBlue});
  ASSERT_TRUE(PostVideoFrame(host.m_hWnd, blue.frame, kVideoRenderFill));
  driver->PumpUntilIdle();
  EXPECT_TRUE(Near(driver->Pixel(host.m_hWnd, 30, 30), kBlue));  // over the red control
  EXPECT_TRUE(Near(driver->Pixel(host.m_hWnd, 10, 10), kYellow));
}

TEST_F(HeadlessUi, VideoFrameIsRefusedForWhatIsNoWindowAndDroppedWithItsWindow) {
  VideoPanel panel(*driver);
  Bars red(8, 8, {kRed});
  EXPECT_FALSE(PostVideoFrame(nullptr, red.frame, kVideoRenderFit));
  EXPECT_FALSE(PostVideoFrame(reinterpret_cast<HWND>(0x7777), red.frame, kVideoRenderFit));
  VideoFrameBgra bad[] = {
      {8, 8, 32, nullptr}, {0, 8, 32, red.bytes.data()}, {8, -1, 32, red.bytes.data()},
      {8, 8, 31, red.bytes.data()}, {20000, 1, 80000, red.bytes.data()},
  };
  for (const VideoFrameBgra& f : bad) EXPECT_FALSE(PostVideoFrame(panel.child, f, kVideoRenderFit));

  // Destroyed before its thread took the frame: the frame goes with it.
  ASSERT_TRUE(PostVideoFrame(panel.child, red.frame, kVideoRenderFill));
  ASSERT_TRUE(DestroyWindow(panel.child));
  driver->PumpUntilIdle();
  EXPECT_FALSE(Near(panel.At(20, 20), kRed));
  EXPECT_FALSE(PostVideoFrame(panel.child, red.frame, kVideoRenderFill));
}
