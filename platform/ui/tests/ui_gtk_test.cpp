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
#include <cstdio>
#include <functional>
#include <thread>

#include "soui/controls.h"
#include "soui/soui.h"

#if SUITE_UI_HAVE_XTST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>
#endif

extern char** environ;

using namespace SOUI;

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// The process id written in an X server's lock file, -1 without one.
pid_t LockOwner(const std::string& lock) {
  FILE* file = fopen(lock.c_str(), "r");
  if (file == nullptr) return -1;
  long pid = -1;
  if (fscanf(file, "%ld", &pid) != 1) pid = -1;
  fclose(file);
  return static_cast<pid_t>(pid);
}

// Starts its own Xvfb on a free display number and stops it.
class XvfbUi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
#if !SUITE_UI_HAVE_XTST
    GTEST_SKIP() << "built without libXtst";
#endif
    for (int n = 90 + getpid() % 400; n < 1000 && pid_ <= 0; ++n) {
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (access(lock.c_str(), F_OK) == 0 || access(sock.c_str(), F_OK) == 0) continue;
      display_ = ":" + std::to_string(n);
      const char* argv[] = {kXvfb, display_.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      if (posix_spawn(&pid_, kXvfb, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&fa);
      // Ready when its socket exists and its lock names it: a server that lost
      // the race for the number ends, and the socket is then another's. The
      // wait is generous: a busy machine starts Xvfb slowly.
      auto ours = [&] { return access(sock.c_str(), F_OK) == 0 && LockOwner(lock) == pid_; };
      for (int i = 0; i < 600 && pid_ > 0 && !ours(); ++i) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0 && !ours()) { Stop(); }
    }
    ASSERT_GT(pid_, 0) << "Xvfb did not start";
    setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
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

// Pumps the UI loop until done() holds; false when it did not within the
// limit, which is generous for a loaded machine.
bool PumpUntil(const std::function<bool()>& done) {
  SMessageLoop loop;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    loop.PumpPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

#if SUITE_UI_HAVE_XTST
// True when the X server shows a mapped top-level window at the root point.
bool ViewableAt(Display* x, int rootX, int rootY) {
  Window root = DefaultRootWindow(x), child = None;
  int cx = 0, cy = 0;
  if (!XTranslateCoordinates(x, root, root, rootX, rootY, &cx, &cy, &child) || child == None) return false;
  XWindowAttributes attributes;
  return XGetWindowAttributes(x, child, &attributes) && attributes.map_state == IsViewable;
}

// The root window's pixel at a point, as 0xRRGGBB.
unsigned long RootPixel(int rootX, int rootY) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), rootX, rootY, 1, 1);
  if (shot == nullptr) return ~0ul;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  const unsigned long rgb = (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2];
  g_object_unref(shot);
  return rgb;
}
#endif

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

  SWindow* ok = dlg.FindChildByName(u"btn_ok");
  CPoint target = ok->GetWindowRect().CenterPoint();
  ClientToScreen(dlg.m_hWnd, &target);
  Display* x = XOpenDisplay(display_.c_str());
  ASSERT_NE(x, nullptr);
  // The click goes to whatever the X server shows there: wait for the window.
  EXPECT_TRUE(PumpUntil([&] { return ViewableAt(x, target.x, target.y); }))
      << "waited for the window to be mapped at " << target.x << "," << target.y;
  XTestFakeMotionEvent(x, 0, target.x, target.y, CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(PumpUntil([&] { return dlg.clicks > 0; })) << "waited for the click";
  XCloseDisplay(x);
  EXPECT_EQ(dlg.clicks, 1);

  // What the X server shows: the green image control (normal or hover green
  // of the skin) once the window has drawn.
  CRect green = dlg.FindChildByName(u"img_green")->GetWindowRect();
  CPoint g = green.CenterPoint();
  ClientToScreen(dlg.m_hWnd, &g);
  unsigned long pixel = 0;
  EXPECT_TRUE(PumpUntil([&] {
    pixel = RootPixel(g.x, g.y);
    return (pixel & 0xFF00FF) == 0 && ((pixel >> 8) & 0xFF) > 0xB0;
  })) << "waited for the green image; pixel " << std::hex << pixel;
  dlg.DestroyWindow();
#endif
}
