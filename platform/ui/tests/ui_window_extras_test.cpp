// Styles changed after creation, a control's screen rectangle and image
// skins from files: headless, and the styles under GTK on Xvfb.
#include <cairo.h>
#include <gtk/gtk.h>

#include "soui/window_extras.h"
#include "test_support.h"
#include "ui_fixture.h"
#include "xvfb_server.h"

using namespace SOUI;
using uitest::HeadlessUi;

TEST_F(HeadlessUi, StylesAreRecordedPerHostWindow) {
  SHostWnd host(u"LAYOUT:main");
  ASSERT_NE(host.Create(nullptr, 100, 50, 0, 0), nullptr);
  EXPECT_EQ(GetWindowStyle(host.m_hWnd), 0u);
  // The second argument is the bits to clear, the third the bits to set. Starting from 0, this
  // call sets three bits and the next clears WS_MAXIMIZEBOX, so the other two must remain.
  EXPECT_TRUE(ModifyStyle(host.m_hWnd, 0, WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
  EXPECT_TRUE(ModifyStyle(host.m_hWnd, WS_MAXIMIZEBOX, 0));
  EXPECT_EQ(GetWindowStyle(host.m_hWnd), WS_THICKFRAME | WS_MINIMIZEBOX);
  HWND child = CreateChildWindow(host.m_hWnd, CRect(0, 0, 10, 10), nullptr);
  EXPECT_FALSE(ModifyStyle(child, 0, WS_THICKFRAME)) << "only host windows";
  EXPECT_EQ(GetWindowStyle(child), 0u);

  // A control's rectangle on the screen: its place in the host moved by the host's.
  host.ShowWindow(SW_SHOW);
  driver->PumpUntilIdle();
  SWindow* ok = host.FindChildByName(u"btn_ok");
  CRect rc;
  ASSERT_TRUE(GetControlScreenRect(ok, &rc));
  CRect inHost = ok->GetWindowRect();
  // The host was created at (100, 50), so left and right both move by 100 and top and bottom by
  // 50; the control's size stays the same.
  EXPECT_EQ(rc, CRect(inHost.left + 100, inHost.top + 50, inHost.right + 100, inHost.bottom + 50));
  EXPECT_FALSE(GetControlScreenRect(nullptr, &rc));
  host.DestroyWindow();
  // The handle is read again after the destroy: it must report no style, not the two bits left set
  // above.
  EXPECT_EQ(GetWindowStyle(host.m_hWnd), 0u);
}

TEST_F(HeadlessUi, AnImageSkinComesFromAFile) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/two.png";
  {
    // A 20 x 10 strip, red on the left half and blue on the right. Loaded as two states, each is
    // 20 / 2 = 10 wide, which gives the 10 x 10 skin size expected below.
    IRenderTarget* rt = nullptr;
    GetRenderFactory()->CreateRenderTarget(&rt, 20, 10);
    rt->FillSolidRect(CRect(0, 0, 10, 10), RGBA(255, 0, 0));
    rt->FillSolidRect(CRect(10, 0, 20, 10), RGBA(0, 0, 255));
    ASSERT_TRUE(SavePng(rt->GetCurrentBitmap(), path));
    rt->Release();
  }
  ISkinObj* skin = CreateImageSkinFromFile(path, 2);
  ASSERT_NE(skin, nullptr);
  EXPECT_EQ(skin->GetSkinSize(), CSize(10, 10));
  EXPECT_EQ(skin->GetStates(), 2);
  IRenderTarget* out = nullptr;
  GetRenderFactory()->CreateRenderTarget(&out, 40, 40);
  // States count from 0, so 1 picks the blue half. The probe at (20, 20) is the middle of the
  // target, away from edges where stretching could blend colours.
  skin->Draw(out, CRect(0, 0, 40, 40), 1);
  EXPECT_EQ(ReadPixel(out->GetCurrentBitmap(), 20, 20), RGBA(0, 0, 255)) << "the second state, stretched";
  out->Release();
  skin->Release();
  EXPECT_EQ(CreateImageSkinFromFile(dir.path() + "/missing.png"), nullptr);
}

TEST_F(HeadlessUi, ImagesOverTheSizeLimitOrOfOtherKindsAreRefusedFromFileAndMemory) {
  testsupport::TempDir dir;
  // Checks with EXPECT because the lambda returns a value, and a gtest ASSERT needs a void
  // function.
  auto pngOf = [&](int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    const std::string path = dir.path() + "/" + std::to_string(w) + "x" + std::to_string(h) + ".png";
    EXPECT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    return path;
  };
  // Each side is tried at the limit or one past it. The other side is 1 pixel, so a refusal comes
  // from the side's length and not from a large area.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {pngOf(8192, 1), true},
      {pngOf(8193, 1), false},
      {pngOf(1, 8193), false},
      {dir.path() + "/big.svg", false},
  };
  // The table holds just the path, so the file can be written after it, as long as that is before
  // the loop. At 30 x 30 it is well within the size limit, which leaves its kind as the ground for
  // refusal.
  testsupport::writeFile(dir.path() + "/big.svg",
                         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"30\" height=\"30\"/>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ISkinObj* skin = CreateImageSkinFromFile(c.path);
    EXPECT_EQ(skin != nullptr, c.ok);
    if (skin) skin->Release();
    const std::string bytes = testsupport::readFile(c.path);
    IBitmap* bmp = nullptr;
    GetRenderFactory()->CreateBitmap(&bmp);
    EXPECT_EQ(bmp->LoadFromMemory(bytes.data(), bytes.size()), c.ok);
    // The one accepted case is 8192 wide; a refused load must leave the bitmap with no width.
    EXPECT_EQ(bmp->Width(), c.ok ? 8192 : 0);
    bmp->Release();
  }
}

#if SUITE_UI_HAVE_XTST
TEST(XvfbWindowStyle, TheSizingFrameMakesTheWindowResizable) {
  if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
  testsupport::XvfbServer xvfb("800x600x24");
  std::string error;
  ASSERT_TRUE(xvfb.start(&error)) << error;
  // Set before the application is made, since GTK takes its display from the environment when it
  // initialises.
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  SApplication app(BackendKind::Gtk);
  ASSERT_EQ(app.Backend(), BackendKind::Gtk);
  auto* res = new SResProviderFiles;
  ASSERT_TRUE(res->Init(UI_TEST_RES));
  ASSERT_TRUE(app.AddResProvider(res));
  res->Release();
  SHostWnd host(u"LAYOUT:main");
  ASSERT_NE(host.Create(nullptr, 0, 0, 0, 0), nullptr);
  GtkWindow* window = nullptr;  // ours is the one toplevel with the layout's title
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && std::string(title) == "课堂测试") window = GTK_WINDOW(l->data);
  }
  // Frees the list alone; the windows in it belong to GTK, so the pointer found stays usable.
  g_list_free(all);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(ModifyStyle(host.m_hWnd, 0, WS_THICKFRAME | WS_MAXIMIZEBOX));
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_TRUE(ModifyStyle(host.m_hWnd, WS_THICKFRAME, 0));
  EXPECT_FALSE(gtk_window_get_resizable(window));
  // Clearing the sizing frame must leave the maximize bit, set in the same call, in place.
  EXPECT_EQ(GetWindowStyle(host.m_hWnd), WS_MAXIMIZEBOX);
  host.DestroyWindow();
}
#endif
