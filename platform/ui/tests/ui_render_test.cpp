// Rendering into a window's image, checked by pixels.
#include <fstream>

#include "test_support.h"
#include "ui_fixture.h"

using namespace SOUI;
using uitest::HeadlessUi;

namespace {

bool IsDark(COLORREF c) { return ((c >> 16) & 0xFF) < 100 && ((c >> 8) & 0xFF) < 100 && (c & 0xFF) < 100; }

// Rows of the rectangle that hold dark pixels.
int InkRows(HeadlessDriver& d, HWND h, const CRect& rc) {
  int rows = 0;
  for (int y = rc.top; y < rc.bottom; ++y) {
    for (int x = rc.left; x < rc.right; ++x) {
      if (IsDark(d.Pixel(h, x, y))) { ++rows; break; }
    }
  }
  return rows;
}

}  // namespace

TEST_F(HeadlessUi, WindowRendersToPngWithControlColourAndCjkText) {
  SHostWnd wnd(u"LAYOUT:render");
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  wnd.ShowWindow(SW_SHOW);
  driver->PumpUntilIdle();
  EXPECT_EQ(driver->Pixel(wnd.m_hWnd, 30, 30), RGBA(255, 0, 0));
  EXPECT_EQ(driver->Pixel(wnd.m_hWnd, 5, 5), RGBA(255, 255, 255));

  // "一" is one horizontal stroke: drawn from a CJK font it inks a thin band
  // of rows; a missing-glyph box would ink the box's full height.
  CRect text = wnd.FindChildByName(u"cjk")->GetWindowRect();
  int rows = InkRows(*driver, wnd.m_hWnd, text);
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 16) << "the CJK glyph did not render (is fonts-noto-cjk installed?)";

  testsupport::TempDir dir;
  std::string png = dir.path() + "/render.png";
  ASSERT_TRUE(driver->SavePng(wnd.m_hWnd, png));
  std::ifstream f(png, std::ios::binary);
  char sig[8] = {};
  f.read(sig, 8);
  EXPECT_EQ(std::string(sig + 1, 3), "PNG");
}

// A window makes its back buffer at its first paint: one laid out and
// resized while hidden paints whole, at its size then, once shown.
TEST_F(HeadlessUi, AWindowResizedWhileHiddenPaintsAtItsSizeWhenShown) {
  SHostWnd wnd(u"LAYOUT:render");
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  driver->PumpUntilIdle();
  CRect text = wnd.FindChildByName(u"cjk")->GetWindowRect();
  const CSize measured = wnd.FindChildByName(u"cjk")->GetDesiredSize(-1, -1);
  EXPECT_GT(measured.cx, 0);
  EXPECT_GT(measured.cy, 0);
  SetWindowPos(wnd.m_hWnd, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
  driver->PumpUntilIdle();
  wnd.ShowWindow(SW_SHOW);
  driver->PumpUntilIdle();
  EXPECT_EQ(driver->Pixel(wnd.m_hWnd, 30, 30), RGBA(255, 0, 0));
  EXPECT_EQ(driver->Pixel(wnd.m_hWnd, 290, 190), RGBA(255, 255, 255));
  EXPECT_GT(InkRows(*driver, wnd.m_hWnd, text), 0);
  // Measured on the buffer now: the same size as before it existed.
  EXPECT_EQ(wnd.FindChildByName(u"cjk")->GetDesiredSize(-1, -1), measured);
}

TEST_F(HeadlessUi, RenderTargetsBlitAndLockBgraPixels) {
  IRenderTarget* a = nullptr;
  IRenderTarget* b = nullptr;
  ASSERT_TRUE(GetRenderFactory()->CreateRenderTarget(&a, 20, 10));
  ASSERT_TRUE(GetRenderFactory()->CreateRenderTarget(&b, 20, 10));
  a->FillSolidRect(CRect(0, 0, 20, 10), RGBA(0, 0, 255));
  // With the viewport moved, drawing uses the shifted coordinates.
  b->SetViewportOrg(CPoint(-5, -5));
  b->BitBlt(CRect(5, 5, 15, 10), a, 0, 0, SRCCOPY);
  EXPECT_EQ(ReadPixel(b->GetCurrentBitmap(), 0, 0), RGBA(0, 0, 255));
  EXPECT_EQ(ReadPixel(b->GetCurrentBitmap(), 10, 0), 0u);  // outside the copied rectangle
  EXPECT_EQ(b->GetClipBox(), CRect(5, 5, 25, 15));

  IBitmap* bmp = nullptr;
  GetRenderFactory()->CreateBitmap(&bmp);
  std::uint32_t pixels[4] = {0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00};  // opaque green, BGRA in memory
  ASSERT_TRUE(bmp->Init(2, 2, pixels));
  auto* bits = static_cast<unsigned char*>(bmp->LockPixelBits());
  EXPECT_EQ(bits[0], 0x00);  // B
  EXPECT_EQ(bits[1], 0xFF);  // G
  EXPECT_EQ(bits[3], 0xFF);  // A
  bmp->UnlockPixelBits(bits);
  a->DrawBitmap(CRect(0, 0, 2, 2), bmp, 0, 0, 255);
  EXPECT_EQ(ReadPixel(a->GetCurrentBitmap(), 1, 1), RGBA(0, 255, 0));
  a->Resize(CSize(40, 40));
  EXPECT_EQ(a->GetSize(), CSize(40, 40));
  bmp->Release();
  a->Release();
  b->Release();
}

TEST_F(HeadlessUi, NativeChildWindowIsComposedAndGetsChildCoordinates) {
  SHostWnd wnd(u"LAYOUT:render");
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  CPoint got(-1, -1);
  HWND child = CreateChildWindow(wnd.m_hWnd, CRect(100, 60, 140, 100),
                                 [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
                                   if (msg == WM_LBUTTONDOWN) got = CPoint(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
                                   return DefWindowProc(h, msg, wp, lp);
                                 });
  ASSERT_NE(child, nullptr);
  GetWindowRenderTarget(child)->FillSolidRect(CRect(0, 0, 40, 40), RGBA(0, 0, 255));
  EXPECT_NE(driver->Pixel(wnd.m_hWnd, 110, 70), RGBA(0, 0, 255));  // hidden
  ShowWindow(child, SW_SHOW);
  InvalidateRect(child);
  EXPECT_EQ(driver->Pixel(wnd.m_hWnd, 110, 70), RGBA(0, 0, 255));
  driver->ClickAt(wnd.m_hWnd, CPoint(105, 65));
  EXPECT_EQ(got, CPoint(5, 5));
  // Subclassing: the new procedure sees messages first and can pass them on.
  int seen = 0;
  WNDPROC old = SetWindowProc(child, [&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == 1133) ++seen;
    return CallWindowProc(old, h, m, wp, lp);
  });
  SendMessage(child, 1133);
  driver->ClickAt(wnd.m_hWnd, CPoint(120, 90));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(got, CPoint(20, 30));
  EXPECT_TRUE(DestroyWindow(wnd.m_hWnd));
  EXPECT_FALSE(IsWindow(child));  // children go with their parent
}
