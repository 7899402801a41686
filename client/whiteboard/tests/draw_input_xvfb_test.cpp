// The drawing window under GTK on Xvfb: a drag made of synthesized X input
// draws a stroke that the X server shows, and Shift held makes a line
// horizontal.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>

#include "draw_panel.h"
#include "file.h"
#include "test_support.h"
#include "websocket_log.h"
#include "xvfb_server.h"

#if WB_HAVE_XTST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "file_testing.h"
#include "websocket_log_testing.h"
#include "draw_panel_testing.h"
#endif

using namespace SOUI;

namespace {

// The condition is tested before anything is pumped, so one that already holds returns at once
// with events still waiting. Pending messages are handled without blocking, and the short sleep
// keeps the loop from spinning. The limit only matters when a test fails.
bool PumpUntil(const std::function<bool()>& pred, int seconds = 60) {
  SMessageLoop loop;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    loop.PumpPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

#if WB_HAVE_XTST
// The X server's pixel on the screen, 0xRRGGBB.
unsigned long ScreenPixel(CPoint p) {
  // Reading the root window gives what the server really shows, not what the application has drawn
  // into its own buffer.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), p.x, p.y, 1, 1);
  // No 24-bit colour equals this value, and Dark rejects it too, so a failed read passes for
  // neither paper nor ink.
  if (!shot) return ~0ul;
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  const unsigned long rgb = (static_cast<unsigned long>(px[0]) << 16) | (px[1] << 8) | px[2];
  g_object_unref(shot);
  return rgb;
}

// All three channels must be below 0x60, which leaves room for smoothed edges: 0x202020 counts as
// dark, pure red 0xFF0000 does not.
bool Dark(unsigned long rgb) { return ((rgb >> 16) & 0xFF) < 0x60 && ((rgb >> 8) & 0xFF) < 0x60 && (rgb & 0xFF) < 0x60; }
#endif

TEST(XvfbWhiteboardInput, ARealDragDrawsAStrokeAndShiftKeepsALineLevel) {
#if !WB_HAVE_XTST
  GTEST_SKIP() << "built without libXtst";
#else
  if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
  testsupport::TempDir folder;
  setenv("APPDATA", folder.path().c_str(), 1);
  FileTesting::setCurPath(folder.path() + "/");
  WebSocketLogTesting::reopen();
  testsupport::XvfbServer xvfb("1024x768x24");
  std::string error;
  ASSERT_TRUE(xvfb.start(&error)) << error;
  // GTK opens the display named here, so this must come before the application is made.
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  ResetBoardStateForTesting();
  {
    SApplication app(BackendKind::Gtk);
    ASSERT_EQ(app.Backend(), BackendKind::Gtk);
    for (const char* dir : {WHITEBOARD_TEST_RES, CLIENT_RESOURCES_DIR}) {
      auto* res = new SResProviderFiles;
      ASSERT_TRUE(res->Init(dir));
      ASSERT_TRUE(app.AddResProvider(res)) << GetLastUiError();
      res->Release();
    }
    // The class has to be known before host.Create builds the layout that contains the panel.
    app.RegisterWindowClass<CLMDrawPanel>();
    SHostWnd host(u"LAYOUT:board");
    ASSERT_NE(host.Create(nullptr, 0, 0, 0, 0), nullptr) << GetLastUiError();
    host.ShowWindow(SW_SHOW);
    auto* panel = host.FindChildByName2<CLMDrawPanel>(u"board");
    ASSERT_NE(panel, nullptr);
    // The drawing window appears only while messages are pumped, and the coordinate conversion
    // below needs its handle.
    ASSERT_TRUE(PumpUntil([] { return Board().hDrawWnd != nullptr; }));
    panel->Move(CRect(20, 30, 820, 480));
    RefreshBoard();
    ShowDrawWindow(SW_SHOW);
    Board().fPenWidth = 4;

    // This connection is separate from GTK's. XSync on it waits until the server has taken the
    // input, not until the application has handled it, hence the PumpUntil after the steps.
    Display* x = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(x, nullptr);
    // XTest moves the pointer in screen coordinates, so points in the drawing window are converted
    // first.
    auto screen = [](int wx, int wy) {
      CPoint p(wx, wy);
      ClientToScreen(Board().hDrawWnd, &p);
      return p;
    };
    auto move = [x](CPoint p) {
      XTestFakeMotionEvent(x, 0, p.x, p.y, CurrentTime);
      XSync(x, False);
    };
    auto button = [x](bool press) {
      XTestFakeButtonEvent(x, 1, press, CurrentTime);
      XSync(x, False);
    };
    // Waits for each step to be handled, so moves are not merged away.
    auto drag = [&](CPoint from, CPoint to) {
      // Off every window first, so the move in is a fresh crossing.
      move(CPoint(1010, 760));
      gdk_display_sync(gdk_display_get_default());
      SMessageLoop().PumpPending();
      move(from);
      button(true);
      EXPECT_TRUE(PumpUntil([] { return Board().nMouseDown != 0; })) << "the press arrived";
      for (int i = 1; i <= 4; ++i) {
        // Four equal steps: from x 100 to 300 the pointer stops at 150, 200, 250 and 300.
        const CPoint p(from.x + (to.x - from.x) * i / 4, from.y + (to.y - from.y) * i / 4);
        // The count is taken before the move, so growth shows that this very move was handled.
        const size_t before = Board().vecDragPoints.size();
        move(p);
        EXPECT_TRUE(PumpUntil([&] { return Board().vecDragPoints.size() > before; })) << "move " << i;
      }
      button(false);
      EXPECT_TRUE(PumpUntil([] { return Board().nMouseDown == 0; })) << "the release arrived";
    };
    // The window is on the screen once the board's white shows there.
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(screen(400, 300)) == 0xFFFFFF; }));

    drag(screen(100, 100), screen(300, 100));
    EXPECT_TRUE(PumpUntil([&] { return Dark(ScreenPixel(screen(200, 100))); }))
        << std::hex << ScreenPixel(screen(200, 100));
    EXPECT_EQ(ScreenPixel(screen(200, 120)), 0xFFFFFFu);

    // Shift held: the line from (100, 250) towards (300, 290) stays level.
    Board().nDrawType = kShapeLine;
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Shift_L), True, CurrentTime);
    XSync(x, False);
    // The application must see Shift as held, which is the sign bit of the key state, before the
    // drag begins.
    ASSERT_TRUE(PumpUntil([] { return GetAsyncKeyState(VK_SHIFT) < 0; }));
    drag(screen(100, 250), screen(300, 290));
    // The drag has already waited for its release, so Shift was down until the line ended.
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Shift_L), False, CurrentTime);
    XSync(x, False);
    EXPECT_TRUE(PumpUntil([&] { return Dark(ScreenPixel(screen(290, 250))); }))
        << std::hex << ScreenPixel(screen(290, 250));
    // An unconstrained line would pass here: 190 of 200 pixels across gives 38 of 40 down, so y
    // 288. The next check is that line's middle, (200, 270).
    EXPECT_EQ(ScreenPixel(screen(290, 288)), 0xFFFFFFu) << "not where the mouse went";
    EXPECT_EQ(ScreenPixel(screen(200, 270)), 0xFFFFFFu);
    XCloseDisplay(x);
    // The window goes while the application still lives; the closing brace then ends the
    // application before the server stops.
    host.DestroyWindow();
  }
  // The board state outlives the application, so it is cleared for whatever test runs next.
  ResetBoardStateForTesting();
#endif
}

}  // namespace
