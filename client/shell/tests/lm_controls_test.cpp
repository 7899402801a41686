// The shell's controls through the headless driver.
#include "lm_controls.h"
#include "system_helpers.h"

#include "soui/headless.h"
#include "soui/soui.h"

#include <gtest/gtest.h>

#include <memory>

using namespace SOUI;

namespace {

class ControlsTest : public ::testing::Test {
protected:
    // Both control classes and the real window handler are in place before Create, because the
    // layout builds its elements from the classes and the handler supplies the native windows. A
    // failed ASSERT skips the test body but not TearDown.
    void SetUp() override {
        app = std::make_unique<SApplication>(BackendKind::Headless);
        auto* res = new SResProviderFiles;
        ASSERT_TRUE(res->Init(SHELL_TEST_RES));
        ASSERT_TRUE(app->AddResProvider(res)) << GetLastUiError();
        // Gives up the test's own reference. The layout is loaded through the provider later, so
        // the application has to keep one itself.
        res->Release();
        app->RegisterWindowClass<SLmTableCtrl>();
        app->RegisterWindowClass<CLMCaption>();
        auto* handler = new CSouiRealWndHandler;
        app->SetRealWndHandler(handler);
        handler->Release();
        driver = std::make_unique<HeadlessDriver>(*app);
        host = std::make_unique<SHostWnd>(u"LAYOUT:controls");
        ASSERT_NE(host->Create(nullptr), nullptr) << GetLastUiError();
        host->ShowWindow(SW_SHOW);
        driver->PumpUntilIdle();
    }
    // Reverse order of SetUp, with the application last because the driver was made from it. The
    // host may be null if SetUp stopped early.
    void TearDown() override {
        if (host && host->m_hWnd) host->DestroyWindow();
        host.reset();
        driver.reset();
        app.reset();
    }
    // The returned element belongs to the window tree and goes with it, so callers must not delete
    // it.
    template <class T>
    T* Find(const char16_t* name) {
        return host->GetRoot()->FindChildByName2<T>(name);
    }
    std::unique_ptr<SApplication> app;
    std::unique_ptr<HeadlessDriver> driver;
    std::unique_ptr<SHostWnd> host;
};

TEST_F(ControlsTest, APressSelectsAnyTabAReleaseOnlyAnInnerOneAndEachClickIsReportedOnce) {
    struct Case {
        const char16_t* bar;
        // Tab numbers start at 0: the selection before the click, the tab pressed, the tab
        // released on, and the selection expected after. In {four, 1, 1, 3, 1} the release falls
        // on the last tab, so 1 stays; in {four, 0, 0, 2, 2} it falls on an inner tab, so 2 is
        // selected.
        int start, pressed, released, want;
    } cases[] = {
        // A click (press and release on one tab) selects it, the first and the last too.
        {u"two", 0, 1, 1, 1}, {u"two", 1, 0, 0, 0}, {u"four", 0, 1, 1, 1}, {u"four", 0, 3, 3, 3},
        {u"four", 2, 0, 0, 0},
        // A release elsewhere selects the tab under it only when that is an inner one.
        {u"four", 0, 0, 2, 2}, {u"four", 1, 1, 3, 1}, {u"four", 2, 2, 0, 2},
    };
    std::vector<std::string> clicked;
    // Subscribes once per bar, outside the loop over the cases. Subscribing again for each case
    // would report one click several times.
    for (const char16_t* name : {u"two", u"four"})
        Find<SLmTableCtrl>(name)->subscribeEvent(EVT_CMD, [&clicked](EventArgs* e) {
            clicked.push_back(SStringW(static_cast<SWindow*>(e->sender)->GetName()).ToUtf8());
            return true;
        });
    for (const Case& c : cases) {
        SLmTableCtrl* bar = Find<SLmTableCtrl>(c.bar);
        ASSERT_NE(bar, nullptr);
        SCOPED_TRACE("bar " + SStringW(c.bar).ToUtf8() + " from " + std::to_string(c.start) + " pressing " +
                     std::to_string(c.pressed) + " releasing on " + std::to_string(c.released));
        clicked.clear();
        EXPECT_TRUE(bar->IsClass(u"LmTabCtrl") && bar->IsClass(u"tabctrl"));
        EXPECT_EQ(SStringW(bar->GetObjectClass()), SStringW(u"LmTabCtrl"));
        // Sets the starting tab afresh, since the bars keep their selection from one case to the
        // next.
        bar->SetCurSel(c.start);
        CRect down, up;
        ASSERT_TRUE(bar->GetItemRect(c.pressed, down));
        ASSERT_TRUE(bar->GetItemRect(c.released, up));
        driver->ButtonDown(host->m_hWnd, down.CenterPoint());
        driver->ButtonUp(host->m_hWnd, up.CenterPoint());
        driver->PumpUntilIdle();
        EXPECT_EQ(bar->GetCurSel(), c.want);
        // Exactly one report, from the right bar, even when the selection ends where it began, as
        // in {four, 1, 1, 3, 1}.
        EXPECT_EQ(clicked, std::vector<std::string>{SStringW(c.bar).ToUtf8()});
    }
}

TEST_F(ControlsTest, TheCaptionMovesTheWindowOnlyWithItsDragSwitch) {
    CLMCaption* cap = Find<CLMCaption>(u"cap");
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->GetDragSwitch(), 1) << "made with the switch on";
    EXPECT_TRUE(cap->IsClass(u"lmcaption") && cap->IsClass(u"caption"));
    ASSERT_TRUE(driver->DoubleClick(host->m_hWnd, u"cap"));
    driver->PumpUntilIdle();
    EXPECT_TRUE(host->IsZoomed()) << "a double click maximises";
    driver->DoubleClick(host->m_hWnd, u"cap");
    driver->PumpUntilIdle();
    EXPECT_FALSE(host->IsZoomed()) << "and restores";
    // The window is back at its normal size here, so a double click that still reached it would
    // show up as a maximised window.
    cap->SetDragSwitch(0);
    driver->DoubleClick(host->m_hWnd, u"cap");
    driver->PumpUntilIdle();
    EXPECT_FALSE(host->IsZoomed()) << "switched off: the caption keeps the click";
}

TEST_F(ControlsTest, AButtonRealWindowIsANativeChildPaintingItsName) {
    SRealWnd* preview = Find<SRealWnd>(u"pre_vedio");
    SRealWnd* blank = Find<SRealWnd>(u"blank");
    ASSERT_TRUE(preview && blank);
    // Kept in a local variable because it is checked again after the element itself has been
    // destroyed.
    HWND hwnd = preview->GetRealHwnd(false);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(GetParent(hwnd), host->m_hWnd);
    EXPECT_EQ(GetWindowClassName(hwnd), SStringW(u"Static"));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_NE(preview->GetData(), nullptr);
    driver->PumpUntilIdle();
    // Counts the pixels in the element's rectangle whose three colour channels are all below 100.
    // The face, with 0xf0 = 240 in each channel, does not count, while dark text does.
    auto darkPixels = [&](SRealWnd* w) {
        CRect rc = w->GetWindowRect();
        int dark = 0;
        for (int y = rc.top; y < rc.bottom; ++y)
            for (int x = rc.left; x < rc.right; ++x) {
                COLORREF c = driver->Pixel(host->m_hWnd, x, y);
                if (((c >> 16) & 0xff) < 100 && ((c >> 8) & 0xff) < 100 && (c & 0xff) < 100) ++dark;
            }
        return dark;
    };
    EXPECT_GT(darkPixels(preview), 20) << "the name is painted";
    // The comparison for the count above: a blank element has no dark pixel, so a border or the
    // face cannot be what was counted there.
    EXPECT_EQ(darkPixels(blank), 0);
    const CRect rc = preview->GetWindowRect();
    // Taken two pixels in from the lower right corner; the mask drops the top byte before the
    // colours are compared.
    EXPECT_EQ(driver->Pixel(host->m_hWnd, rc.right - 2, rc.bottom - 2) & 0xffffff, 0xf0f0f0u) << "its face";

    // Other classes get no window from the handler.
    SRealWnd other;
    // This element is not part of any layout; it is passed to the handler directly, so only its
    // window class decides the answer.
    other.SetAttribute(SStringW(u"wndclass"), SStringW(u"edit"));
    EXPECT_EQ(app->GetRealWndHandler()->OnRealWndCreate(&other), nullptr);
    // Destroying the element destroys its window and frees the control.
    preview->GetParent()->DestroyChild(preview);
    driver->PumpUntilIdle();
    // The native window must be gone together with the element; preview points to a destroyed
    // element by now.
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(ControlsTest, ScreenToClientRectMovesBothCorners) {
    host->MoveWindow(100, 50, 600, 400);
    driver->PumpUntilIdle();
    CPoint origin(0, 0);
    ClientToScreen(host->m_hWnd, &origin);
    // The client area starts exactly at the window's position, so there is no frame to allow for
    // in the numbers below.
    EXPECT_EQ(origin, CPoint(100, 50));
    // In screen coordinates this is (110, 70, 210, 120). Taking the origin (100, 50) from both
    // corners gives (10, 20, 110, 70), with the size still 100 by 50. Moving only the first corner
    // would leave 210 and 120.
    RECT rc(origin.x + 10, origin.y + 20, origin.x + 110, origin.y + 70);
    // Converts the rectangle in place.
    ScreenToClientRect(rc, host->m_hWnd);
    EXPECT_EQ(rc, CRect(10, 20, 110, 70));
}

}  // namespace
