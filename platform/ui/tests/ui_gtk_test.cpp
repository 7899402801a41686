// A real GTK window under Xvfb: shown, clicked through synthesized X input,
// and captured from the X server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "soui/controls.h"
#include "soui/soui.h"
#include "xvfb_server.h"

#if SUITE_UI_HAVE_XTST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>
#endif

extern char** environ;

using namespace SOUI;

namespace {

// Runs on its own Xvfb from the shared fixture.
class XvfbUi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
#if !SUITE_UI_HAVE_XTST
    GTEST_SKIP() << "built without libXtst";
#endif
    std::string error;
    ASSERT_TRUE(xvfb_.start(&error)) << error;
    display_ = xvfb_.display();
    setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override { xvfb_.stop(); }
  testsupport::XvfbServer xvfb_{"1024x768x24"};
  std::string display_;
};

class ClickDlg : public SHostWnd {
 public:
  ClickDlg() : SHostWnd(u"LAYOUT:main") {}
  int clicks = 0;
  void OnOk() { ++clicks; }
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_ok", OnOk)
  EVENT_MAP_END()
};

void PumpFor(int ms) {
  SMessageLoop loop;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    loop.PumpPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TEST_F(XvfbUi, RealWindowIsShownClickedAndCaptured) {
#if SUITE_UI_HAVE_XTST
  SApplication app(BackendKind::Gtk);
  ASSERT_EQ(app.Backend(), BackendKind::Gtk);
  auto* res = new SResProviderFiles;
  ASSERT_TRUE(res->Init(UI_TEST_RES));
  ASSERT_TRUE(app.AddResProvider(res));
  res->Release();
  ClickDlg dlg;
  ASSERT_NE(dlg.Create(nullptr, 50, 40, 0, 0), nullptr);
  dlg.ShowWindow(SW_SHOW);
  PumpFor(300);

  SWindow* ok = dlg.FindChildByName(u"btn_ok");
  CPoint target = ok->GetWindowRect().CenterPoint();
  ClientToScreen(dlg.m_hWnd, &target);
  Display* x = XOpenDisplay(display_.c_str());
  ASSERT_NE(x, nullptr);
  XTestFakeMotionEvent(x, 0, target.x, target.y, CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  for (int i = 0; i < 100 && dlg.clicks == 0; ++i) PumpFor(20);
  XCloseDisplay(x);
  EXPECT_EQ(dlg.clicks, 1);

  // What the X server shows: the green image control and the white root.
  CRect green = dlg.FindChildByName(u"img_green")->GetWindowRect();
  CPoint g = green.CenterPoint();
  ClientToScreen(dlg.m_hWnd, &g);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), g.x, g.y, 1, 1);
  ASSERT_NE(shot, nullptr);
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  EXPECT_EQ(p[0], 0x00);
  EXPECT_GT(p[1], 0xB0);  // the normal or hover green of the skin
  EXPECT_EQ(p[2], 0x00);
  g_object_unref(shot);
  dlg.DestroyWindow();
#endif
}
