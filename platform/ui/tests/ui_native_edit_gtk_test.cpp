// Real GTK windows under Xvfb: keys typed on the X keyboard reach a native
// edit window through GTK's input method, and a popup hears WM_ACTIVATE
// with WA_INACTIVE when the user goes to another window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "soui/gdi.h"
#include "soui/soui.h"
#include "xvfb_server.h"

#if SUITE_UI_HAVE_XTST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

using namespace SOUI;

namespace {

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

class Popup : public SHostWnd {
 public:
  Popup() : SHostWnd(u"LAYOUT:main") {}
  std::vector<int> states;
  BEGIN_MSG_MAP_EX(Popup)
    MESSAGE_HANDLER_EX(WM_ACTIVATE, OnActivate)
  END_MSG_MAP()
  LRESULT OnActivate(UINT, WPARAM wp, LPARAM) {
    states.push_back(LOWORD(wp));
    SetMsgHandled(FALSE);
    return 0;
  }
};

TEST(XvfbNativeEdit, TypedKeysReachTheEditAndAPopupHearsItLostActivation) {
#if !SUITE_UI_HAVE_XTST
  GTEST_SKIP() << "built without libXtst";
#else
  if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
  testsupport::XvfbServer xvfb("1024x768x24");
  std::string error;
  ASSERT_TRUE(xvfb.start(&error)) << error;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  SApplication app(BackendKind::Gtk);
  ASSERT_EQ(app.Backend(), BackendKind::Gtk);
  auto* res = new SResProviderFiles;
  ASSERT_TRUE(res->Init(UI_TEST_RES));
  ASSERT_TRUE(app.AddResProvider(res));
  res->Release();
  Display* x = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(x, nullptr);
  auto move = [x](CPoint p) {
    XTestFakeMotionEvent(x, 0, p.x, p.y, CurrentTime);
    XSync(x, False);
  };
  auto click = [&](CPoint p) {
    move(p);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
  };
  auto key = [x](KeySym sym) {
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), True, CurrentTime);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), False, CurrentTime);
    XSync(x, False);
  };
  auto mappedAt = [x](CPoint p) {
    // The X server shows one of our windows there (not the root).
    Window root = DefaultRootWindow(x), child = 0;
    int wx = 0, wy = 0;
    return XTranslateCoordinates(x, root, root, p.x, p.y, &wx, &wy, &child) && child != 0;
  };

  SHostWnd main(u"LAYOUT:main");
  ASSERT_NE(main.Create(nullptr, 40, 40, 400, 300), nullptr);
  main.ShowWindow(SW_SHOW);
  HWND edit = CreateWindowExW(0, u"EDIT", u"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_WANTRETURN,
                              20, 20, 200, 60, main.m_hWnd, 8);
  ASSERT_NE(edit, nullptr);
  Popup popup;
  ASSERT_NE(popup.Create(nullptr, 600, 40, 200, 200), nullptr);
  popup.ShowWindow(SW_SHOW);

  const CPoint inEdit(40 + 20 + 10, 40 + 20 + 10), inPopup(700, 140);
  ASSERT_TRUE(PumpUntil([&] { return mappedAt(inEdit) && mappedAt(inPopup); }));

  // Typing: the click focuses the edit; the keys come through the input method.
  click(inEdit);
  ASSERT_TRUE(PumpUntil([&] { return GetFocus() == edit; }));
  key(XK_a);
  key(XK_b);
  key(XK_Return);
  key(XK_c);
  EXPECT_TRUE(PumpUntil([&] { return GetWindowText(edit) == u"ab\r\nc"; })) << GetWindowText(edit).ToUtf8();
  EXPECT_EQ(SendMessage(edit, EM_GETLINECOUNT), 2);

  // The popup is activated by going there and loses it by going elsewhere.
  click(inPopup);
  ASSERT_TRUE(PumpUntil([&] { return !popup.states.empty() && popup.states.back() != WA_INACTIVE; }));
  click(inEdit);
  EXPECT_TRUE(PumpUntil([&] { return popup.states.back() == WA_INACTIVE; }));

  DestroyWindow(edit);
  popup.DestroyWindow();
  main.DestroyWindow();
  XCloseDisplay(x);
#endif
}

}  // namespace
