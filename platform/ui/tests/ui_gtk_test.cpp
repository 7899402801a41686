// Real GTK windows under Xvfb: shown, clicked and typed into through
// synthesized X input, captured from the X server. Every test fails on a GTK
// critical or warning logged while it ran.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cross_thread_calls.h"
#include "soui/controls.h"
#include "soui/gdi.h"
#include "soui/soui.h"
#include "xvfb_server.h"

#if SUITE_UI_HAVE_XTST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#endif

extern char** environ;

using namespace SOUI;

namespace {


// Warnings and criticals GLib, GDK and GTK log, whatever their domain.
std::mutex gLogMu;
std::vector<std::string>& Logged() {
  static auto* lines = new std::vector<std::string>;
  return *lines;
}

GLogWriterOutput RecordingWriter(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    std::string line;
    for (gsize i = 0; i < n; ++i) {
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") != 0 && std::strcmp(fields[i].key, "MESSAGE") != 0) continue;
      const char* v = static_cast<const char*>(fields[i].value);
      line += fields[i].length < 0 ? std::string(v) : std::string(v, static_cast<size_t>(fields[i].length));
      line += " ";
    }
    std::lock_guard<std::mutex> lock(gLogMu);
    Logged().push_back(line);
  }
  return g_log_writer_default(level, fields, n, nullptr);
}

// One Xvfb from the shared fixture for all the tests of the program (GTK
// opens its display once per process), stopped at the end.
class XvfbUi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::XvfbServer::installed()) return;
    xvfb_ = new testsupport::XvfbServer("1024x768x24");
    if (!xvfb_->start(&startError_)) return;
    display_ = xvfb_->display();
    setenv("DISPLAY", display_.c_str(), 1);
    g_log_set_writer_func(RecordingWriter, nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(xvfb_ != nullptr && xvfb_->running()) << "Xvfb did not start: " << startError_;
    std::lock_guard<std::mutex> lock(gLogMu);
    Logged().clear();
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(gLogMu);
    std::string all;
    for (auto& l : Logged()) all += l + "\n";
    EXPECT_TRUE(Logged().empty()) << "GTK logged:\n" << all;
  }
  static testsupport::XvfbServer* xvfb_;
  static std::string startError_;
  static std::string display_;
};
testsupport::XvfbServer* XvfbUi::xvfb_ = nullptr;
std::string XvfbUi::startError_;
std::string XvfbUi::display_;

// Pumps this thread's loop until pred holds, with room for a loaded machine.
bool PumpUntil(const std::function<bool()>& pred, int seconds = 20) {
  SMessageLoop loop;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    loop.PumpPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The toolkit window of ours with this title.
GtkWindow* ToplevelTitled(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::strcmp(t, title) == 0 && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

[[maybe_unused]] GtkWidget* MappedFileChooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// Runs step every 20 ms inside whatever loop runs (a modal one too) until
// it returns false; gives up after 30 s, calling giveUp.
[[maybe_unused]] void EveryTick(std::function<bool()> step, std::function<void()> giveUp) {
  struct Ticker {
    std::function<bool()> step;
    std::function<void()> giveUp;
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  };
  auto* t = new Ticker{std::move(step), std::move(giveUp)};
  g_timeout_add_full(G_PRIORITY_DEFAULT, 20, +[](gpointer p) -> gboolean {
    auto* t = static_cast<Ticker*>(p);
    if (std::chrono::steady_clock::now() > t->end) {
      t->giveUp();
      return G_SOURCE_REMOVE;
    }
    return t->step() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, t, +[](gpointer p) { delete static_cast<Ticker*>(p); });
}

#if SUITE_UI_HAVE_XTST
// Synthesized input through the test's own connection; the X server has
// made the events once a call returns.
class FakeInput {
 public:
  explicit FakeInput(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
  ~FakeInput() {
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }
  void Move(CPoint p) {
    XTestFakeMotionEvent(x_, 0, p.x, p.y, CurrentTime);
    XSync(x_, False);
  }
  void Click(CPoint p) {
    Move(p);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XSync(x_, False);
  }
  // Off every window, so the next move into one is a fresh crossing (GDK
  // drops pointer events over a window it has not seen the pointer enter).
  void Park() {
    Move(CPoint(1020, 765));
    gdk_display_sync(gdk_display_get_default());
    SMessageLoop loop;
    loop.PumpPending();
  }
  void Key(KeySym sym, bool press) {
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), press, CurrentTime);
    XSync(x_, False);
  }

 private:
  Display* x_;
};
#endif

// Lets GDK take and handle every event the X server has made so far.
[[maybe_unused]] void SettleX() {
  gdk_display_sync(gdk_display_get_default());
  SMessageLoop loop;
  loop.PumpPending();
}

// Centre of a control of a host, on the screen.
[[maybe_unused]] CPoint ScreenCenter(SHostWnd& host, const char16_t* control) {
  CPoint p = host.FindChildByName(control)->GetWindowRect().CenterPoint();
  ClientToScreen(host.m_hWnd, &p);
  return p;
}

[[maybe_unused]] void PumpFor(int ms) {
  SMessageLoop loop;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    loop.PumpPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

class ClickDlg : public SHostWnd {
 public:
  ClickDlg() : SHostWnd(u"LAYOUT:main") {}
  void Open(int x, int y) {
    ASSERT_NE(Create(nullptr, x, y, 0, 0), nullptr);
    ShowWindow(SW_SHOW);
    ASSERT_TRUE(PumpUntil([] { return ToplevelTitled("课堂测试") != nullptr; }));
  }
  int clicks = 0;
  void OnOk() { ++clicks; }
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_ok", OnOk)
  EVENT_MAP_END()
};

}  // namespace

std::unique_ptr<SApplication> GtkApp() {
  auto app = std::make_unique<SApplication>(BackendKind::Gtk);
  EXPECT_EQ(app->Backend(), BackendKind::Gtk);
  auto* res = new SResProviderFiles;
  EXPECT_TRUE(res->Init(UI_TEST_RES));
  EXPECT_TRUE(app->AddResProvider(res));
  res->Release();
  return app;
}

TEST_F(XvfbUi, RealWindowIsShownClickedAndCaptured) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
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
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

// A frame posted from another thread reaches the screen in a real window's
// child whose procedure fills its background at every paint.
TEST_F(XvfbUi, VideoFramePostedFromAnotherThreadIsOnTheScreen) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
  SHostWnd host(u"LAYOUT:render");
  ASSERT_NE(host.Create(nullptr, 60, 50, 0, 0), nullptr);
  HWND child = CreateChildWindow(host.m_hWnd, CRect(100, 60, 140, 100), [](HWND h, UINT m, WPARAM wp, LPARAM lp) {
    if (m != WM_PAINT) return DefWindowProc(h, m, wp, lp);
    reinterpret_cast<IRenderTarget*>(wp)->FillSolidRect(CRect(0, 0, 40, 40), RGBA(255, 255, 0));
    return LRESULT(0);
  });
  ShowWindow(child, SW_SHOW);
  host.ShowWindow(SW_SHOW);
  std::vector<std::uint8_t> magenta(32 * 24 * 4, 0);
  for (size_t i = 0; i < magenta.size(); i += 4) magenta[i] = magenta[i + 2] = 0xFF;  // B, R
  BOOL posted = FALSE;
  std::thread([&] { posted = PostVideoFrame(child, VideoFrameBgra{32, 24, 32 * 4, magenta.data()}, kVideoRenderFill); })
      .join();
  EXPECT_TRUE(posted);
  CPoint centre(120, 80);
  ClientToScreen(host.m_hWnd, &centre);
  unsigned long pixel = 0;
  EXPECT_TRUE(PumpUntil([&] {
    pixel = RootPixel(centre.x, centre.y);
    return (pixel >> 16) > 0xF0 && ((pixel >> 8) & 0xFF) < 0x10 && (pixel & 0xFF) > 0xF0;
  })) << "waited for the frame; pixel " << std::hex << pixel;
  host.DestroyWindow();
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

// A window made hidden and changed while hidden (nothing composes it then)
// shows what it holds once shown.
TEST_F(XvfbUi, AWindowChangedWhileHiddenShowsItsContentWhenShown) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
  SHostWnd host(u"LAYOUT:render");
  ASSERT_NE(host.Create(nullptr, 60, 50, 0, 0), nullptr);
  SMessageLoop loop;
  loop.PumpPending();
  host.FindChildByName(u"red_box")->SetAttribute(u"colorBkgnd", u"#0000ff", false);
  host.FindChildByName(u"red_box")->Invalidate();
  loop.PumpPending();
  host.ShowWindow(SW_SHOW);
  CPoint inside(25, 25);
  ClientToScreen(host.m_hWnd, &inside);
  unsigned long pixel = 0;
  EXPECT_TRUE(PumpUntil([&] {
    pixel = RootPixel(inside.x, inside.y);
    return (pixel & 0xFFFF00) == 0 && (pixel & 0xFF) > 0xF0;
  })) << "waited for the blue box; pixel " << std::hex << pixel;
  host.DestroyWindow();
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

// A window wholly covered by another keeps no back buffer, not even when GTK
// restyles it as the focus moves to the one on top, and makes none for a
// change while covered; uncovered, it shows that change.
TEST_F(XvfbUi, AWindowCoveredByAnotherKeepsNoBufferAndShowsItsChangeWhenUncovered) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
  SHostWnd under(u"LAYOUT:render");
  ASSERT_NE(under.Create(nullptr, 60, 50, 0, 0), nullptr);
  under.ShowWindow(SW_SHOW);
  CPoint box(25, 25);
  ClientToScreen(under.m_hWnd, &box);
  unsigned long pixel = 0;
  ASSERT_TRUE(PumpUntil([&] {
    pixel = RootPixel(box.x, box.y);
    return (pixel >> 16) > 0xF0 && (pixel & 0xFFFF) == 0;
  })) << "waited for the red box; pixel " << std::hex << pixel;
  EXPECT_TRUE(under.HasBackBuffer());
  EXPECT_FALSE(under.IsObscured());

  SHostWnd over(u"LAYOUT:render");
  ASSERT_NE(over.Create(nullptr, 40, 30, 400, 300), nullptr);
  over.ShowWindow(SW_SHOW);
  EXPECT_TRUE(PumpUntil([&] { return under.IsObscured(); })) << "waited for the X server to say it is covered";
  under.FindChildByName(u"red_box")->SetAttribute(u"colorBkgnd", u"#0000ff", false);
  under.FindChildByName(u"red_box")->Invalidate();
  PumpFor(300);
  EXPECT_TRUE(under.IsObscured());
  EXPECT_FALSE(under.HasBackBuffer());

  over.ShowWindow(SW_HIDE);
  EXPECT_TRUE(PumpUntil([&] {
    pixel = RootPixel(box.x, box.y);
    return (pixel & 0xFFFF00) == 0 && (pixel & 0xFF) > 0xF0;
  })) << "waited for the blue box; pixel " << std::hex << pixel;
  EXPECT_FALSE(under.IsObscured());
  over.DestroyWindow();
  under.DestroyWindow();
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

// The GTK backend draws with cairo: its start loads no GL driver, and leaves
// the environment its children get as it was.
TEST_F(XvfbUi, TheBackendLoadsNoGlDriver) {
  auto app = GtkApp();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    for (const char* lib : {"libGLX_mesa", "libLLVM", "_dri.so"})
      EXPECT_EQ(line.find(lib), std::string::npos) << line;
  EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
}

TEST_F(XvfbUi, WindowCallsFromAnotherThreadRunOnTheWindowsThread) {
  auto app = GtkApp();
  for (bool onWorker : {true, false}) {
    SCOPED_TRACE(onWorker ? "windows on a worker, calls from the GTK thread" : "GTK windows, calls from a worker");
    uitest::RunCrossThreadCalls(onWorker);
  }
}

TEST_F(XvfbUi, ClosingFocusedWindowsAndAMessageBoxLogsNothing) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
  FakeInput input(display_);
  ASSERT_TRUE(input.ok());
  ClickDlg dlg;
  dlg.Open(50, 40);
  input.Park();
  // The box takes the focus (the mouse is over it); clicking its button
  // closes it while focused, and the main window is destroyed focused too.
  bool clicked = false;
  int phase = 0;
  EveryTick([&] {
    auto* box = dynamic_cast<SHostWnd*>(WindowFromHandle(GetActiveWindow()));
    if (!box || box == &dlg || !ToplevelTitled("提示")) return true;
    if (phase++ == 0) {
      gdk_display_sync(gdk_display_get_default());  // the box is on the screen
      input.Move(ScreenCenter(*box, u"msgtext"));
      return true;
    }
    SettleX();  // GDK has seen the mouse enter the box
    input.Click(ScreenCenter(*box, u"IDCANCEL"));
    clicked = true;
    return false;
  }, [] { if (HWND box = GetActiveWindow()) PostMessage(box, WM_CLOSE); });
  EXPECT_EQ(SMessageBox(dlg.m_hWnd, u"这是一个消息框。", u"提示", MB_OKCANCEL), IDCANCEL);
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(IsWindowEnabled(dlg.m_hWnd));
  SettleX();  // GDK drops a click made before it saw the box go
  input.Click(ScreenCenter(dlg, u"edit_limited"));
  EXPECT_TRUE(PumpUntil([&] { return dlg.FindChildByName(u"edit_limited")->IsFocused(); }));
  dlg.DestroyWindow();
  SettleX();
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

TEST_F(XvfbUi, EscapeEndsTheFileChooserAndDestroysItOnce) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
  FakeInput input(display_);
  ASSERT_TRUE(input.ok());
  ClickDlg dlg;
  dlg.Open(50, 40);
  input.Park();
  int destroyed = 0;
  GtkWidget* chooser = nullptr;
  int phase = 0;
  EveryTick([&] {
    chooser = MappedFileChooser();
    if (!chooser) return true;
    if (phase++ == 0) {
      g_signal_connect(chooser, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer n) { ++*static_cast<int*>(n); }),
                       &destroyed);
      gdk_display_sync(gdk_display_get_default());  // the chooser is on the screen
      GdkRectangle r;
      gdk_window_get_frame_extents(gtk_widget_get_window(chooser), &r);
      input.Move(CPoint(r.x + r.width / 2, r.y + 10));  // the keyboard goes where the mouse is
      return true;
    }
    SettleX();
    input.Key(XK_Escape, true);
    input.Key(XK_Escape, false);
    return false;
  }, [&] { if (chooser) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
  FileOpenRequest req;
  req.owner = dlg.m_hWnd;
  std::string path = "unchanged";
  EXPECT_FALSE(SFileOpenDialog(req, &path));
  EXPECT_EQ(path, "unchanged");
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(MappedFileChooser(), nullptr);
  dlg.DestroyWindow();
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

TEST_F(XvfbUi, FileChooserIsModalToItsOwnerAndFitsTheScreen) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
  FakeInput input(display_);
  ASSERT_TRUE(input.ok());
  ClickDlg dlg;
  dlg.Open(50, 40);
  input.Park();
  GdkRectangle work;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &work);
  CRect screen(work.x, work.y, work.x + work.width, work.y + work.height);
  EXPECT_LE(screen.Height(), 800);  // the small screen where the chooser once overflowed
  GtkWindow* owner = ToplevelTitled("课堂测试");
  ASSERT_NE(owner, nullptr);
  GtkWidget* chooser = nullptr;
  GdkRectangle extents{};
  bool modal = false, transient = false, ownerDisabled = false;
  int step = 0;
  EveryTick([&] {
    if (step == 0) {
      chooser = MappedFileChooser();
      if (!chooser) return true;
      modal = gtk_window_get_modal(GTK_WINDOW(chooser));
      transient = gtk_window_get_transient_for(GTK_WINDOW(chooser)) == owner;
      ownerDisabled = !IsWindowEnabled(dlg.m_hWnd);
      gdk_window_get_frame_extents(gtk_widget_get_window(chooser), &extents);
      // A click on the owner's button while the chooser is up must not reach it.
      input.Click(ScreenCenter(dlg, u"btn_ok"));
      gdk_display_sync(gdk_display_get_default());  // the click is in GDK's queue, handled before the next tick
      step = 1;
      return true;
    }
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    return false;
  }, [&] { if (chooser) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
  FileOpenRequest req;
  req.owner = dlg.m_hWnd;
  req.filters = {{u"pdf,pptx", u"*.pdf;*.pptx"}};
  std::string path;
  EXPECT_FALSE(SFileOpenDialog(req, &path));
  PumpFor(50);  // anything the owner was handed would be handled by now
  EXPECT_TRUE(modal);
  EXPECT_TRUE(transient);
  EXPECT_TRUE(ownerDisabled);
  EXPECT_TRUE(IsWindowEnabled(dlg.m_hWnd));
  EXPECT_EQ(dlg.clicks, 0);
  EXPECT_GE(extents.x, screen.left);
  EXPECT_GE(extents.y, screen.top);
  EXPECT_LE(extents.x + extents.width, screen.right);
  EXPECT_LE(extents.y + extents.height, screen.bottom) << "the chooser's buttons fall off the screen";
  dlg.DestroyWindow();
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

TEST_F(XvfbUi, CursorKeysAndPointerFollowTheRealInput) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
  FakeInput input(display_);
  ASSERT_TRUE(input.ok());
  ClickDlg dlg;
  dlg.Open(50, 40);
  GtkWindow* top = ToplevelTitled("课堂测试");
  ASSERT_NE(top, nullptr);
  GdkWindow* area = gtk_widget_get_window(gtk_bin_get_child(GTK_BIN(top)));
  input.Park();
  SetCursor(nullptr);

  // The control under the mouse picks the cursor: the I-beam over an edit, the default elsewhere.
  input.Move(ScreenCenter(dlg, u"edit_limited"));
  EXPECT_TRUE(PumpUntil([&] { return gdk_window_get_cursor(area) != nullptr; }));
  EXPECT_EQ(GetCursor(), LoadCursor(nullptr, IDC_IBEAM));
  input.Move(ScreenCenter(dlg, u"btn_ok"));
  EXPECT_TRUE(PumpUntil([&] { return gdk_window_get_cursor(area) == nullptr; }));

  CPoint at(300, 200), got;
  input.Move(at);
  ASSERT_TRUE(GetCursorPos(&got));
  EXPECT_EQ(got, at);
  // From another thread the GTK thread answers, so this one keeps pumping.
  CPoint fromWorker;
  std::atomic<bool> answered{false};
  std::thread worker([&] {
    GetCursorPos(&fromWorker);
    answered = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return answered.load(); }));
  worker.join();
  EXPECT_EQ(fromWorker, at);

  input.Key(XK_Shift_L, true);
  EXPECT_TRUE(PumpUntil([] { return GetAsyncKeyState(VK_SHIFT) < 0 && GetKeyState(VK_SHIFT) < 0; }));
  EXPECT_GE(GetKeyState(VK_CONTROL), 0);
  input.Key(XK_Shift_L, false);
  EXPECT_TRUE(PumpUntil([] { return GetAsyncKeyState(VK_SHIFT) >= 0 && GetKeyState(VK_SHIFT) >= 0; }));
  dlg.DestroyWindow();
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

#if SUITE_UI_HAVE_XTST
namespace {
// Keeps the key messages a loop takes, before they are dispatched.
struct KeyRecorder : IMessageFilter {
  std::vector<MSG> keys;
  BOOL PreTranslateMessage(MSG* m) override {
    if (m->message == WM_KEYDOWN || m->message == WM_KEYUP || m->message == WM_SYSKEYDOWN ||
        m->message == WM_SYSKEYUP)
      keys.push_back(*m);
    return FALSE;
  }
};
}  // namespace
#endif

TEST_F(XvfbUi, KeyMessagesCarryScanCodesAndTheExtendedBit) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
  FakeInput input(display_);
  ASSERT_TRUE(input.ok());
  ClickDlg dlg;
  dlg.Open(50, 40);
  input.Park();
  input.Move(ScreenCenter(dlg, u"btn_ok"));  // the keyboard goes where the mouse is
  SettleX();
  KeyRecorder rec;
  SMessageLoop loop;
  loop.AddMessageFilter(&rec);
  auto pumpUntil = [&](const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred() && std::chrono::steady_clock::now() < end) {
      loop.PumpPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  };
  const struct {
    KeySym sym;
    UINT vk;
    unsigned scan;
    bool extended;
  } keys[] = {
      {XK_Home, VK_HOME, 0x47, true},         {XK_End, VK_END, 0x4F, true},
      {XK_Left, VK_LEFT, 0x4B, true},         {XK_Up, VK_UP, 0x48, true},
      {XK_Insert, VK_INSERT, 0x52, true},     {XK_Delete, VK_DELETE, 0x53, true},
      {XK_Page_Up, VK_PRIOR, 0x49, true},     {XK_Page_Down, VK_NEXT, 0x51, true},
      {XK_KP_Enter, VK_RETURN, 0x1C, true},   {XK_Return, VK_RETURN, 0x1C, false},
      {XK_Control_R, VK_CONTROL, 0x1D, true}, {XK_Control_L, VK_CONTROL, 0x1D, false},
      {XK_a, 'A', 0x1E, false},               {XK_Escape, VK_ESCAPE, 0x01, false},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(XKeysymToString(k.sym));
    rec.keys.clear();
    input.Key(k.sym, true);
    input.Key(k.sym, false);
    ASSERT_TRUE(pumpUntil([&] { return rec.keys.size() >= 2; })) << "waited for the key's down and up";
    const MSG& down = rec.keys[0];
    const MSG& up = rec.keys[1];
    EXPECT_EQ(down.message, WM_KEYDOWN);
    EXPECT_EQ(up.message, WM_KEYUP);
    EXPECT_EQ(down.wParam, k.vk);
    const auto d = static_cast<std::uint32_t>(down.lParam), u = static_cast<std::uint32_t>(up.lParam);
    EXPECT_EQ(d & 0xFFFF, 1u) << "repeat count";
    EXPECT_EQ((d >> 16) & 0xFF, k.scan) << std::hex << d;
    EXPECT_EQ((d >> 24) & 1, k.extended ? 1u : 0u) << std::hex << d;
    EXPECT_EQ(d >> 29, 0u) << "a first press, no Alt: " << std::hex << d;
    EXPECT_EQ(u & 0x01FFFFFF, d & 0x01FFFFFF) << "the release names the same key";
    EXPECT_EQ(u >> 30, 3u) << "released, and down before: " << std::hex << u;
  }
  loop.RemoveMessageFilter(&rec);
  dlg.DestroyWindow();
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

TEST_F(XvfbUi, PointerShapesBecomeCursorsOfTheWindow) {
#if SUITE_UI_HAVE_XTST
  auto app = GtkApp();
  FakeInput input(display_);
  ASSERT_TRUE(input.ok());
  ClickDlg dlg;
  dlg.Open(50, 40);
  GtkWindow* top = ToplevelTitled("课堂测试");
  ASSERT_NE(top, nullptr);
  GdkWindow* area = gtk_widget_get_window(gtk_bin_get_child(GTK_BIN(top)));
  input.Park();
  SetCursor(nullptr);
  input.Move(ScreenCenter(dlg, u"btn_ok"));
  EXPECT_TRUE(PumpUntil([&] { return GetCursor() != nullptr; })) << "the window took the mouse";
  // Every shape the web view shows.
  for (const char* shape : {"pointer", "text", "crosshair", "wait", "progress", "help", "move", "n-resize",
                            "e-resize", "s-resize", "w-resize", "ne-resize", "nw-resize", "se-resize",
                            "sw-resize", "ns-resize", "ew-resize", "col-resize", "row-resize", "no-drop", "copy",
                            "none", "not-allowed", "grab", "grabbing"}) {
    SCOPED_TRACE(shape);
    HCURSOR c = LoadCursorShape(shape);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(LoadCursorShape(shape), c) << "one handle per shape";
    EXPECT_EQ(CursorShapeName(c), shape);
    SetCursor(c);
    GdkCursor* shown = gdk_window_get_cursor(area);
    EXPECT_NE(shown, nullptr) << "GTK has no cursor of this name";
  }
  SetCursor(LoadCursorShape("default"));
  EXPECT_EQ(gdk_window_get_cursor(area), nullptr) << "the default is the window's own arrow";
  dlg.DestroyWindow();
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}

namespace {

// One frame of the screen's rectangle rc as RGB rows, grabbed by ffmpeg from
// the X server without the pointer (earlier tests leave it anywhere).
bool GrabScreen(const std::string& display, const CRect& rc, std::string* rgb) {
  const std::string command = "ffmpeg -nostdin -v error -f x11grab -draw_mouse 0 -video_size " + std::to_string(rc.Width()) + "x" +
                              std::to_string(rc.Height()) + " -i " + display + "+" + std::to_string(rc.left) + "," +
                              std::to_string(rc.top) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  rgb->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) rgb->append(buf, n);
  return pclose(p) == 0 && rgb->size() == static_cast<size_t>(rc.Width()) * rc.Height() * 3;
}

unsigned long GrabbedPixel(const std::string& rgb, int width, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<size_t>(y) * width + x) * 3;
  return (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2];
}

// White with a red square in the top left corner: the square shows the
// procedure's paint, the rest the class background.
std::atomic<DWORD> gPopupClickThread{0};  // the thread the procedure heard a click on
std::atomic<LPARAM> gPopupClickAt{-1};

LRESULT SquarePopupProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_LBUTTONDOWN) {
    gPopupClickAt = lp;
    gPopupClickThread = GetCurrentThreadId();
  }
  if (msg == WM_PAINT) {
    reinterpret_cast<IRenderTarget*>(wp)->FillSolidRect(CRect(0, 0, 20, 20), RGBA(255, 0, 0));
    return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

}  // namespace

// A popup owned by a second thread is a real window, while the GTK thread
// runs only its own loop: shown where it was made, moved by a call that does
// not wait, painted, and gone with its thread.
TEST_F(XvfbUi, APopupOfASecondThreadIsShownMovedAndPaintedWhileGtkRunsItsOwnLoop) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GTK's own threads (GLib, GIO) are not instrumented under TSan";
#endif
  if (system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  auto app = GtkApp();
  std::atomic<HWND> popup{nullptr};
  std::atomic<DWORD> ownerThread{0};
  std::thread owner([&] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = SquarePopupProc;
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = u"XvfbPopup";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, u"XvfbPopup", nullptr, WS_POPUP, 100, 100, 160, 120, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(w, SW_SHOWNORMAL);
    SetWindowPos(w, HWND_TOPMOST, 100, 100, 160, 120, 0);
    ownerThread = GetCurrentThreadId();
    popup = w;
    MSG msg;
    while (GetMessage(&msg)) DispatchMessage(&msg);
  });
  // The owner's loop ends however the test does.
  struct EndOwner {
    std::thread& thread;
    std::atomic<DWORD>& id;
    ~EndOwner() {
      if (!thread.joinable()) return;
      while (!id.load()) std::this_thread::yield();
      PostThreadMessage(id, WM_QUIT);
      thread.join();
    }
  } endOwner{owner, ownerThread};
  // The GTK thread's own loop: GLib's, not the layer's.
  const auto until = [&](const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      while (std::chrono::steady_clock::now() < slice) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (pred()) return true;
    }
    return false;
  };
  const CRect area(0, 0, 600, 400);
  std::string rgb;
  const auto shownAt = [&](int x, int y) {
    return GrabbedPixel(rgb, area.Width(), x + 5, y + 5) == 0xFF0000 &&
           GrabbedPixel(rgb, area.Width(), x + 100, y + 80) == 0xFFFFFF;
  };
  const auto grabbed = [&] { return GrabScreen(display_, area, &rgb); };
  bool grabOk = false;
  ASSERT_TRUE(until([&] { return popup.load() != nullptr && (grabOk = grabbed()) && shownAt(100, 100); }))
      << "waited for the popup at (100, 100); made " << (popup.load() != nullptr) << ", grabbed " << grabOk
      << ", pixels " << std::hex << (grabOk ? GrabbedPixel(rgb, area.Width(), 105, 105) : 0) << " "
      << (grabOk ? GrabbedPixel(rgb, area.Width(), 200, 180) : 0);

  EXPECT_TRUE(MoveWindowAsync(popup, 300, 200, 160, 120));
  EXPECT_TRUE(until([&] { return grabbed() && shownAt(300, 200) && !shownAt(100, 100); }))
      << "waited for the popup at (300, 200); pixels " << std::hex << GrabbedPixel(rgb, area.Width(), 105, 105) << " "
      << GrabbedPixel(rgb, area.Width(), 200, 180) << " " << GrabbedPixel(rgb, area.Width(), 305, 205) << " "
      << GrabbedPixel(rgb, area.Width(), 400, 280);
  CRect rc;
  EXPECT_TRUE(GetWindowRect(popup, &rc));
  EXPECT_EQ(rc, CRect(300, 200, 460, 320));

#if SUITE_UI_HAVE_XTST
  // A click reaches the procedure on the window's thread, in client coordinates.
  FakeInput input(display_);
  ASSERT_TRUE(input.ok());
  input.Move(CPoint(1020, 765));
  gdk_display_sync(gdk_display_get_default());  // off the window first: the click is a fresh crossing
  input.Click(CPoint(350, 260));
  EXPECT_TRUE(until([&] { return gPopupClickThread.load() != 0; }));
  EXPECT_EQ(gPopupClickThread.load(), ownerThread.load());
  EXPECT_EQ(gPopupClickAt.load(), MAKELPARAM(50, 60));
#endif

  PostThreadMessage(ownerThread, WM_QUIT);
  owner.join();
  EXPECT_FALSE(IsWindow(popup));
  EXPECT_TRUE(until([&] { return grabbed() && !shownAt(300, 200); })) << "waited for the popup to go";
#if !SUITE_UI_HAVE_XTST
  GTEST_SKIP() << "the click on the popup was left out: built without libXtst";
#endif
}

// GTK starts once per process; an application made on a thread that is not
// the first, destroyed, and made again on another, runs GTK there each time.
TEST_F(XvfbUi, ApplicationsOnLaterThreadsRunGtkThereOneAfterAnother) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GTK's own threads (GLib, GIO) are not instrumented under TSan";
#endif
#if SUITE_UI_HAVE_XTST
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bool shown = false, gone = false;
    std::thread([&] {
      SApplication app(BackendKind::Gtk);
      ASSERT_EQ(app.Backend(), BackendKind::Gtk);
      WNDCLASSEXW wc;
      wc.lpfnWndProc = SquarePopupProc;
      wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
      wc.lpszClassName = u"XvfbPopup";
      RegisterClassExW(&wc);  // the first round's class, or this one
      const int x = 200 + round * 200;
      HWND w = CreateWindowExW(0, u"XvfbPopup", nullptr, WS_POPUP, x, 300, 100, 80, nullptr, nullptr, nullptr,
                               nullptr);
      ShowWindow(w, SW_SHOWNORMAL);
      shown = PumpUntil([&] { return RootPixel(x + 5, 305) == 0xFF0000 && RootPixel(x + 60, 350) == 0xFFFFFF; });
      DestroyWindow(w);
      gone = PumpUntil([&] { return RootPixel(x + 5, 305) != 0xFF0000; });
    }).join();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(gone);
  }
#else
  GTEST_SKIP() << "built without libXtst";
#endif
}
