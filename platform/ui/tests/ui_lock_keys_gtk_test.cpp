// Caps Lock and Num Lock as GTK reports them, toggled through the X server.
#include "soui/soui.h"
#include "xvfb_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#if SUITE_UI_HAVE_XTST
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

using namespace SOUI;

namespace {

// Starts a virtual X server, runs the GTK backend on it, and checks that GetKeyState follows lock
// keys toggled from outside the application. The presses come from a separate X connection, so the
// application learns of them only while its loop runs; each change is therefore awaited by pumping
// until it shows or a time limit passes.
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

TEST(XvfbLockKeys, GetKeyStateReadsTheRealLocks) {
#if !SUITE_UI_HAVE_XTST
    GTEST_SKIP() << "built without libXtst";
#else
    if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    testsupport::XvfbServer xvfb("800x600x24");
    std::string error;
    ASSERT_TRUE(xvfb.start(&error)) << error;
    // DISPLAY has to be set before SApplication is created, since GTK picks its display from it
    // when it starts.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    SApplication app(BackendKind::Gtk);
    ASSERT_EQ(app.Backend(), BackendKind::Gtk);
    Display* x = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(x, nullptr);
    // A lock changes with a full press and release. XSync waits until the server has processed
    // both.
    auto toggle = [x](KeySym sym) {
        const KeyCode code = XKeysymToKeycode(x, sym);
        XTestFakeKeyEvent(x, code, True, CurrentTime);
        XTestFakeKeyEvent(x, code, False, CurrentTime);
        XSync(x, False);
    };
    // The lowest bit of GetKeyState is the toggle state, separate from the sign bit that means
    // held.
    EXPECT_EQ(GetKeyState(VK_CAPITAL) & 1, 0);
    toggle(XK_Caps_Lock);
    EXPECT_TRUE(PumpUntil([] { return (GetKeyState(VK_CAPITAL) & 1) != 0; })) << "Caps Lock on";
    toggle(XK_Caps_Lock);
    EXPECT_TRUE(PumpUntil([] { return (GetKeyState(VK_CAPITAL) & 1) == 0; })) << "Caps Lock off";
    toggle(XK_Num_Lock);
    EXPECT_TRUE(PumpUntil([] { return (GetKeyState(VK_NUMLOCK) & 1) != 0; })) << "Num Lock on";
    // Num Lock being on must not leak into the Caps Lock bit.
    EXPECT_EQ(GetKeyState(VK_CAPITAL) & 1, 0);
    toggle(XK_Num_Lock);
    EXPECT_TRUE(PumpUntil([] { return (GetKeyState(VK_NUMLOCK) & 1) == 0; })) << "Num Lock off";
    XCloseDisplay(x);
#endif
}

}  // namespace
