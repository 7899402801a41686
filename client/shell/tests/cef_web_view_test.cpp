// The web view over the fake engine in a headless host.
#include "cef_web_view.h"

#include "browser/fake_engine.h"
#include "cef_client_app.h"
#include "soui/headless.h"
#include "soui/soui.h"
#include "soui/trace.h"
#include "web_view_input_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

using browserfake::FakeEngine;
using browserfake::FakePage;
using namespace SOUI;

namespace {

// Background colour the tests expect from the host wherever no page pixel covers it. It has to
// match what the test layouts draw as their root, or the "outside the view" checks fail.
constexpr COLORREF kRoot = 0xff3060c0;

// Page side: NativeLogin(args...) sends one message named by its first argument
// and carrying every argument.
class SendHandler : public CefV8Handler {
public:
    // Reads args[0] before any check, so the script must pass at least one argument. The name is
    // also stored as argument 0, so a call with "login", "a b", "" arrives as message "login" with
    // three arguments. The current context exists only while script is calling in, which is why
    // the browser is looked up here and not stored. The result of sending becomes the handled
    // flag.
    bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& args, CefRefPtr<CefV8Value>&,
                 CefString&) override {
        CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(args[0]->GetStringValue());
        for (size_t i = 0; i < args.size(); ++i) m->GetArgumentList()->SetString(i, args[i]->GetStringValue());
        return CefV8Context::GetCurrentContext()->GetBrowser()->SendProcessMessage(PID_BROWSER, m);
    }
    IMPLEMENT_REFCOUNTING(SendHandler);
};

// One object plays both roles, the app and its render process handler, so the handler lives as
// long as the app does.
class PageApp : public CefApp, public CefRenderProcessHandler {
public:
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
    // Runs for each new script context, so a test has to make a context on the page before it can
    // call NativeLogin there.
    void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> ctx) override {
        ctx->GetGlobal()->SetValue("NativeLogin", CefV8Value::CreateFunction("NativeLogin", new SendHandler),
                                   V8_PROPERTY_ATTRIBUTE_NONE);
    }
    IMPLEMENT_REFCOUNTING(PageApp);
};

// Key states the conversions read, set by the test.
std::map<int, SHORT> gKeys;
// A key missing from the map reads as up and untoggled, so clearing gKeys releases everything at
// once.
SHORT TestKeys(int vk) {
    auto it = gKeys.find(vk);
    return it == gKeys.end() ? 0 : it->second;
}
// As with GetKeyState, the high bit means held down and the low bit means toggled on. The cast is
// needed because 0x8000 does not fit a signed 16-bit value; the result is negative.
constexpr SHORT kDown = static_cast<SHORT>(0x8000);
constexpr SHORT kOn = 1;

class WebViewTest : public ::testing::Test {
protected:
    // The order matters: the fake engine is installed before CEF starts, the app and its resources
    // exist before the host loads its layout, and the window is shown and pumped before the
    // browser is looked for. A failed ASSERT here skips the test body, but TearDown still runs, so
    // TearDown has to cope with a half-built fixture.
    void SetUp() override {
        gKeys.clear();
        SetKeyStateForTesting(&TestKeys);
        browserfake::FakeOptions options;
        options.page_app = new PageApp;
        engine = FakeEngine::Install(options);
        char* argv[] = {const_cast<char*>("LmClient"), nullptr};
        SetCefMainArgs(1, argv);
        ASSERT_EQ(InitCef(), 1);
        app = std::make_unique<SApplication>(BackendKind::Headless);
        auto* res = new SResProviderFiles;
        ASSERT_TRUE(res->Init(SHELL_TEST_RES));
        ASSERT_TRUE(app->AddResProvider(res)) << GetLastUiError();
        // Drops the reference this function got from new; from here on the test does not touch the
        // provider.
        res->Release();
        // Must come before the host is created, since the layout names controls of this class and
        // FindChildByName2 below looks them up by type.
        app->RegisterWindowClass<SCefWebView>();
        driver = std::make_unique<HeadlessDriver>(*app);
        host = std::make_unique<SHostWnd>(u"LAYOUT:webview");
        ASSERT_NE(host->Create(nullptr), nullptr) << GetLastUiError();
        host->ShowWindow(SW_SHOW);
        Pump();
        view = host->FindChildByName2<SCefWebView>(u"view");
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(view->GetHandler()->GetBrowser());
        // The engine keys its pages by browser identifier, so this is the page side of the very
        // browser the view owns.
        page = engine->page(view->GetHandler()->GetBrowser()->GetIdentifier());
        ASSERT_NE(page, nullptr);
        // Installed last, so lines traced while the window and browsers are being made are not
        // counted by Traced.
        SetTraceSink([this](const std::string& l) { traces.push_back(l); });
    }
    // The sink goes first because its lambda holds this fixture. The window is then destroyed and
    // pumped so that the browsers can finish closing while CEF still runs. The host goes before
    // the driver, and the driver before the app it was built on; CEF is shut down last, when no
    // view is left.
    void TearDown() override {
        SetTraceSink(nullptr);
        if (host && host->m_hWnd) host->DestroyWindow();
        Pump();
        host.reset();
        driver.reset();
        app.reset();
        CefShutdown();
        SetKeyStateForTesting(nullptr);
    }
    // Work done in one loop can queue work in the other: a page frame may ask for a control paint,
    // and a window change may call the browser. Three alternating rounds let such chains settle.
    // The driver is tested because TearDown also pumps after a SetUp that stopped before making
    // it.
    void Pump() {
        for (int i = 0; i < 3; ++i) {
            CefDoMessageLoopWork();
            if (driver) driver->PumpUntilIdle();
        }
    }
    // Each log line starts with the browser's identifier and a space. The space belongs to the
    // prefix so that browser 1 does not pick up lines of browser 12: "1 reload" gives "reload",
    // "12 reload" is skipped. The view must have a browser, since its identifier is read without a
    // check.
    std::vector<std::string> CallsOf(SCefWebView* v) {
        std::vector<std::string> out;
        const std::string lead = std::to_string(v->GetHandler()->GetBrowser()->GetIdentifier()) + " ";
        for (const std::string& c : engine->calls())
            if (c.compare(0, lead.size(), lead) == 0) out.push_back(c.substr(lead.size()));
        return out;
    }
    // What the view sends the browser for one message.
    std::vector<std::string> Send(UINT msg, WPARAM wp, LPARAM lp, SCefWebView* v = nullptr) {
        // Without an explicit view the message goes to the fixture's main one. Mouse points in lp
        // are in the host's client coordinates, while the log shows them relative to the view.
        v = v ? v : view;
        // Cleared first and not pumped afterwards, so the result holds just what the message
        // caused before SSendMessage returned.
        engine->ClearCalls();
        v->SSendMessage(msg, wp, lp);
        return CallsOf(v);
    }
    // Matches whole lines and counts from the end of SetUp. Nothing resets the list, so a test
    // that looks for the same line twice must expect the running total.
    int Traced(const std::string& line) const { return static_cast<int>(std::count(traces.begin(), traces.end(), line)); }
    COLORREF Pixel(int x, int y) { return driver->Pixel(host->m_hWnd, x, y); }

    // Borrowed, like view and page below: TearDown deletes none of the three. The view goes away
    // with the host.
    FakeEngine* engine = nullptr;
    std::unique_ptr<SApplication> app;
    std::unique_ptr<HeadlessDriver> driver;
    std::unique_ptr<SHostWnd> host;
    SCefWebView* view = nullptr;
    FakePage* page = nullptr;
    std::vector<std::string> traces;
};

using Calls = std::vector<std::string>;

// Uses no fixture, so there is no engine, host or browser. It pins down what a bare view does with
// its attributes and calls.
TEST(WebViewAttributes, TypeValuesAndUrlBeforeTheBrowser) {
    struct Case {
        const char* value;
        // The number GetKind should report. Here "none" gives 1, the same as "child", and case
        // does not matter.
        int kind;
    } cases[] = {{"child", 1}, {"Child", 1}, {"none", 1}, {"less", 2}, {"popUp", 3}, {"popup", 3}, {"", 3}};
    SCefWebView v;
    EXPECT_EQ(v.GetKind(), 2) << "less by default";
    EXPECT_TRUE(v.IsClass(u"cef3") && v.IsClass(u"window"));
    EXPECT_EQ(SStringW(v.GetObjectClass()), SStringW(u"cef3"));
    for (const Case& c : cases) {
        v.SetAttribute(u"type", SStringW::FromUtf8(c.value));
        EXPECT_EQ(v.GetKind(), c.kind) << "after \"" << c.value << "\"";
    }
    // The last argument tells a value read from a layout (true) from one set at run time (false).
    // Without a browser both are stored.
    v.SetAttribute(u"URL", u"https://stored/", true);
    EXPECT_EQ(v.GetUrl(), SStringW(u"https://stored/"));
    // LoadURL differs from the attribute: with no browser it returns false and leaves the stored
    // address alone.
    EXPECT_FALSE(v.LoadURL(u"https://ignored/"));
    EXPECT_EQ(v.GetUrl(), SStringW(u"https://stored/")) << "not remembered without a browser";
    v.SetAttribute(u"url", u"https://runtime/", false);
    EXPECT_EQ(v.GetUrl(), SStringW(u"https://runtime/"));
    // These two have nothing to act on; the check is that they return without a browser.
    v.ExecuteJavaScript(u"x()");
    v.Reload();
}

TEST_F(WebViewTest, LayoutUrlLoadsAfterCreationAndKindsMakeTheirBrowsers) {
    EXPECT_EQ(page->url(), "https://a.example/");
    EXPECT_EQ(view->GetUrl(), SStringW(u"https://a.example/"));
    auto* child = host->FindChildByName2<SCefWebView>(u"child");
    auto* none = host->FindChildByName2<SCefWebView>(u"none");
    ASSERT_TRUE(child && none);
    ASSERT_TRUE(child->GetHandler()->GetBrowser());
    EXPECT_FALSE(none->GetHandler()->GetBrowser()) << "a popUp view makes no browser";
    EXPECT_FALSE(none->LoadURL(u"https://x/"));
    // 19 is copy (1), link (2) and move (16) together, the mask for every operation. The answer 0
    // means none is accepted.
    EXPECT_EQ(none->OnDragOver(CefMouseEvent(), 19), 0) << "drag events without a browser do nothing";
    none->OnDragLeave();

    // Forgets the calls made during SetUp, so the exact list below covers just the four requests
    // that follow.
    engine->ClearCalls();
    EXPECT_TRUE(view->LoadURL(u"https://b.example/"));
    // With a browser present, a run-time url loads at once, just as LoadURL does, and GetUrl
    // follows it.
    view->SetAttribute(u"url", u"https://c.example/", false);
    view->ExecuteJavaScript(u"go()");
    view->Reload();
    const Calls want{"load https://b.example/", "load https://c.example/", "js go() @:0", "reload"};
    EXPECT_EQ(CallsOf(view), want);
    EXPECT_EQ(view->GetUrl(), SStringW(u"https://c.example/"));
}

TEST_F(WebViewTest, PaintsOverTheBackgroundAndWaitsForAFreshOne) {
    page->Paint(200, 100, 0xffff0000);
    // Runs the browser's loop but not the window's. The pixel checked below can therefore only
    // come from the view presenting the frame directly, not from a later control paint.
    CefDoMessageLoopWork();
    EXPECT_EQ(Traced("on ready..."), 0) << "the background is fresh: presented at once";
    // The view's top left corner lies at 20,30 in the host, so this is the page's pixel 10,10; x
    // 10 in the next check lies left of the view.
    EXPECT_EQ(Pixel(30, 40), 0xffff0000u);
    EXPECT_EQ(Pixel(10, 40), kRoot) << "outside the view";

    // A transparent page shows what lies under the view.
    page->Paint(200, 100, 0x00000000);
    CefDoMessageLoopWork();
    EXPECT_EQ(Pixel(30, 40), kRoot);

    // After a size change the paint waits for the control's own paint.
    view->Move(CRect(20, 30, 200, 120));
    // 180 by 90 is the size of the rectangle just set, so the frame is held back because the
    // background is stale, not because of a size mismatch.
    page->Paint(180, 90, 0xff00ff00);
    CefDoMessageLoopWork();
    EXPECT_EQ(Traced("on ready..."), 1);
    driver->PumpUntilIdle();
    EXPECT_EQ(Pixel(30, 40), 0xff00ff00u) << "shown by the next control paint";
    // x 205 was inside the old view, which ended at 220, and is outside the new one, which ends at
    // 200. The root must have been painted again there.
    EXPECT_EQ(Pixel(205, 40), kRoot);

    // A size change that comes after the control's last paint, with nothing
    // left to paint: the held-back frame asks for that paint itself.
    view->SSendMessage(WM_SIZE, 0, MAKELPARAM(180, 90));
    // Uses up every pending paint before the frame arrives. Otherwise a leftover control paint
    // could show the frame and hide a missing request.
    driver->PumpUntilIdle();
    page->Paint(180, 90, 0xff0000ff);
    CefDoMessageLoopWork();
    EXPECT_GT(Traced("on ready..."), 1) << "held back";
    driver->PumpUntilIdle();
    EXPECT_EQ(Pixel(30, 40), 0xff0000ffu) << "the frame stayed off the screen";
}

// A windowed view's page is opaque: it keeps no copy of what lies under it
// (a client-sized image per view), and still holds a frame back after a size
// change until its own paint.
TEST_F(WebViewTest, AWindowedViewPaintsWithoutACopyOfItsBackground) {
    auto* child = host->FindChildByName2<SCefWebView>(u"child");
    ASSERT_TRUE(child && child->GetHandler()->GetBrowser());
    FakePage* childPage = engine->page(child->GetHandler()->GetBrowser()->GetIdentifier());
    ASSERT_NE(childPage, nullptr);
    // The rectangle is in host client coordinates, so its corners can be passed to Pixel as they
    // are.
    const CRect rc = child->GetClientRect();
    childPage->Paint(rc.Width(), rc.Height(), 0xff00ff00);
    // The main view paints in the same round to give the contrast checked below: it has a
    // background copy, the windowed child has none.
    page->Paint(200, 100, 0xffff0000);
    CefDoMessageLoopWork();
    EXPECT_EQ(Traced("on ready..."), 0) << "presented at once";
    EXPECT_EQ(Pixel(rc.left + 5, rc.top + 5), 0xff00ff00u);
    EXPECT_EQ(Pixel(rc.right + 5, rc.top + 5), kRoot) << "outside the view";
    EXPECT_EQ(child->GetBackground(), nullptr);
    EXPECT_NE(view->GetBackground(), nullptr) << "an off-screen view draws over its copy";

    child->Move(CRect(20, 160, 100, 200));
    // Matches the 80 by 40 rectangle the child was just moved to.
    childPage->Paint(80, 40, 0xff0000ffu);
    CefDoMessageLoopWork();
    EXPECT_EQ(Traced("on ready..."), 1);
    driver->PumpUntilIdle();
    EXPECT_EQ(Pixel(25, 165), 0xff0000ffu) << "shown by the next control paint";
    EXPECT_EQ(child->GetBackground(), nullptr);
}

TEST_F(WebViewTest, AViewSmallerThanItsParentTellsItsNewBrowserItsOwnSize) {
    // The browser is made at the parent's size, after the view was laid out.
    EXPECT_EQ(engine->window_info(view->GetHandler()->GetBrowser()->GetIdentifier()).width, 400);
    // The log has not been cleared since SetUp, so it still holds the creation of the browser.
    const Calls calls = CallsOf(view);
    const auto created = std::find(calls.begin(), calls.end(), "create");
    ASSERT_NE(created, calls.end());
    // Searches from "create" onwards: a resize logged earlier could not have corrected a browser
    // that did not exist yet.
    EXPECT_TRUE(std::any_of(created, calls.end(), [](const std::string& s) { return s.rfind("resize", 0) == 0; }))
        << testing::PrintToString(calls);
}

// A browser made for a view nobody sees yet (its window not shown, or the view
// hidden itself) starts hidden, so it sends no frames; it is shown with what
// shows it, and a view hidden itself stays hidden when its window shows.
TEST_F(WebViewTest, ABrowserMadeOutOfSightStartsHiddenUntilItsViewShows) {
    // Counts whole entries, so a second "hidden" or "shown" fails the test as surely as a missing
    // one.
    const auto count = [this](SCefWebView* v, const char* call) {
        const Calls calls = CallsOf(v);
        return std::count(calls.begin(), calls.end(), call);
    };
    // A second host that is created but not shown yet. Its views must get their browsers all the
    // same, which the ASSERT below checks.
    SHostWnd later(u"LAYOUT:webview_hidden");
    ASSERT_NE(later.Create(nullptr), nullptr) << GetLastUiError();
    Pump();
    auto* inWindow = later.FindChildByName2<SCefWebView>(u"view");
    auto* itself = later.FindChildByName2<SCefWebView>(u"hiddenView");
    ASSERT_TRUE(inWindow && itself && inWindow->GetHandler()->GetBrowser() && itself->GetHandler()->GetBrowser());
    for (SCefWebView* v : {inWindow, itself}) {
        EXPECT_EQ(count(v, "hidden"), 1) << testing::PrintToString(CallsOf(v));
        EXPECT_EQ(count(v, "shown"), 0);
    }

    engine->ClearCalls();
    later.ShowWindow(SW_SHOW);
    Pump();
    EXPECT_EQ(count(inWindow, "shown"), 1) << testing::PrintToString(CallsOf(inWindow));
    EXPECT_EQ(count(itself, "shown"), 0) << testing::PrintToString(CallsOf(itself));

    engine->ClearCalls();
    // The window is already visible by now, so clearing the view's own hidden state is what brings
    // "shown".
    itself->SetVisible(true, true);
    Pump();
    EXPECT_EQ(count(itself, "shown"), 1) << testing::PrintToString(CallsOf(itself));
    // Closed and pumped inside the test, so that its browsers are gone before the local host is
    // destroyed and before TearDown shuts CEF down.
    later.DestroyWindow();
    Pump();
}

TEST_F(WebViewTest, AFrameLargerThanTheViewStaysInsideIt) {
    // As a frame rendered for an earlier, larger size arrives.
    page->Paint(260, 160, 0xffff0000);
    CefDoMessageLoopWork();
    // The first round checks the frame as presented directly, the second the same frame after a
    // control paint. The view spans x 20 to 220 and y 30 to 130, so 135 and 225 lie just past its
    // edges, where an unclipped 260 by 160 frame would reach.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Pixel(30, 40), 0xffff0000u);
        EXPECT_EQ(Pixel(30, 135), kRoot) << "below the view";
        EXPECT_EQ(Pixel(225, 40), kRoot) << "beside the view";
        // The control's own paint draws it the same way.
        view->Invalidate();
        driver->PumpUntilIdle();
    }
}

TEST_F(WebViewTest, ResizesOnlyWhenTheSizeDiffersFromTheLastPaint) {
    // Sets the size that the moves below are compared with. No further frame is painted, so it
    // stays 200 by 100 for all three cases.
    page->Paint(200, 100, 0xffff0000);
    Pump();
    struct Case {
        CRect rc;
        bool resized;
    } cases[] = {{CRect(25, 30, 225, 130), false}, {CRect(25, 30, 205, 130), true}, {CRect(25, 30, 225, 120), true}};
    for (const Case& c : cases) {
        engine->ClearCalls();
        view->Move(c.rc);
        const Calls calls = CallsOf(view);
        const bool resized = std::any_of(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("resize", 0) == 0; });
        EXPECT_EQ(resized, c.resized) << c.rc.Width() << "x" << c.rc.Height();
    }
}

TEST_F(WebViewTest, PopupShowsAtItsPlaceInTheViewAndHides) {
    page->Paint(200, 100, 0xffff0000);
    Pump();
    page->PopupShow(true);
    page->PopupSize(CefRect(10, 20, 50, 30));
    // A rectangle with no width must not replace the earlier one; the pixel and click checks below
    // still rely on 10,20 with size 50 by 30.
    page->PopupSize(CefRect(0, 0, 0, 30));  // ignored
    page->Paint(50, 30, 0xff0000ff, PET_POPUP);
    CefDoMessageLoopWork();
    EXPECT_EQ(Traced("OnPopupShow show=true"), 1);
    // View offset 20,30 plus popup offset 10,20 plus 5,5 inside the popup. The next check is at 65
    // in view coordinates, past the popup's right edge at 60, so the page shows.
    EXPECT_EQ(Pixel(20 + 10 + 5, 30 + 20 + 5), 0xff0000ffu) << "in view coordinates, offset by the view";
    EXPECT_EQ(Pixel(20 + 10 + 55, 30 + 20 + 5), 0xffff0000u);

    // A left press inside the popup's span is sent as a middle press, y not
    // tested; the release stays left.
    EXPECT_EQ(Send(WM_LBUTTONDOWN, 0, MAKELPARAM(20 + 15, 30 + 90)).back(), "click 15,90 mod0 middle down 1");
    EXPECT_EQ(Send(WM_LBUTTONUP, 0, MAKELPARAM(20 + 15, 30 + 90)).back(), "click 15,90 mod0 left up 1");
    // The popup's span runs from x 10 up to but not including 60, so a press at 60 stays a left
    // press.
    EXPECT_EQ(Send(WM_LBUTTONDOWN, 0, MAKELPARAM(20 + 60, 30 + 25)).back(), "click 60,25 mod0 left down 1");
    // Ends the press: a button down gives the view the mouse capture, which would otherwise carry
    // over into the next steps.
    view->SSendMessage(WM_LBUTTONUP, 0, MAKELPARAM(20 + 60, 30 + 25));

    engine->ClearCalls();
    page->PopupShow(false);
    CefDoMessageLoopWork();
    EXPECT_EQ(Traced("OnPopupShow show=false"), 1);
    // Hiding the popup repaints nothing by itself; the view asks the browser for a new frame.
    EXPECT_EQ(CallsOf(view), Calls{"invalidate view"});
    EXPECT_EQ(Send(WM_LBUTTONDOWN, 0, MAKELPARAM(20 + 15, 30 + 90)).back(), "click 15,90 mod0 left down 1");
    view->SSendMessage(WM_LBUTTONUP, 0, 0);
    // The one bitmap holds the popup until the view paints again.
    host->InvalidateClient(host->ClientRect());
    // The 50 by 30 popup frame replaced the page's bitmap, so a control paint now draws it at the
    // view's corner: 5,5 is popup blue, and 65,5 lies beyond the bitmap and shows the root.
    EXPECT_EQ(Pixel(25, 35), 0xff0000ffu);
    EXPECT_EQ(Pixel(25 + 60, 35), kRoot);
}

TEST_F(WebViewTest, PageMessagesBecomeTheEvent) {
    std::vector<std::pair<SStringW, std::vector<SStringW>>> got;
    // Captured by reference, so flipping it later changes what the subscriber returns, and with it
    // the result of OnProcessMessageReceived.
    bool answer = true;
    view->subscribeEvent(EventWebViewNotify::EventID, [&](EventArgs* e) {
        auto* n = static_cast<EventWebViewNotify*>(e);
        EXPECT_EQ(n->Sender(), view);
        // Copies name and arguments out, so they can be compared after the event object is gone.
        got.emplace_back(n->MessageName, std::vector<SStringW>(n->Arguments.begin(), n->Arguments.end()));
        return answer;
    });
    // Triggers OnContextCreated in PageApp, which puts NativeLogin on the page; without it the
    // call below finds no function.
    page->NewContext();
    auto r = page->Call("NativeLogin", {browserfake::FakeValue::Str("login"), browserfake::FakeValue::Str("a b"),
                                        browserfake::FakeValue::Str("")});
    ASSERT_TRUE(r.found);
    Pump();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, SStringW(u"login"));
    // The name comes back as the first argument because SendHandler sends them all, and the empty
    // last argument is kept, not dropped.
    EXPECT_EQ(got[0].second, (std::vector<SStringW>{u"login", u"a b", u""}));

    CefRefPtr<CefProcessMessage> bare = CefProcessMessage::Create("ping");
    // Handed straight to the view with a null browser, which it accepts. With no arguments the
    // event still fires, with an empty list.
    EXPECT_TRUE(view->OnProcessMessageReceived(nullptr, PID_RENDERER, bare));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].second.empty());
    answer = false;
    EXPECT_FALSE(view->OnProcessMessageReceived(nullptr, PID_RENDERER, bare));

    auto* child = host->FindChildByName2<SCefWebView>(u"child");
    EXPECT_FALSE(child->OnProcessMessageReceived(nullptr, PID_RENDERER, bare)) << "no subscriber: not handled";
}

TEST_F(WebViewTest, AChildViewPaintsLikeALessOneAndNeverMovesItsHost) {
    auto* child = host->FindChildByName2<SCefWebView>(u"child");
    FakePage* cp = engine->page(child->GetHandler()->GetBrowser()->GetIdentifier());
    CRect before;
    GetWindowRect(host->m_hWnd, &before);
    cp->Paint(100, 60, 0xff112233);
    Pump();
    EXPECT_EQ(Pixel(25, 165), 0xff112233u);
    child->Move(CRect(30, 170, 120, 220));
    child->JiggleBrowserWindow();
    Pump();
    CRect after;
    GetWindowRect(host->m_hWnd, &after);
    EXPECT_TRUE(before == after);
    // The child now starts at 30,170, so the host point 40,180 is 10,10 in the page. mod16 is the
    // left button flag, taken from MK_LBUTTON.
    EXPECT_EQ(Send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 180), child).back(), "click 10,10 mod16 left down 1");
    child->SSendMessage(WM_LBUTTONUP, 0, MAKELPARAM(40, 180));
}

// A window wholly covered keeps no copy of its pages' frames nor of what lies
// under them, and the windowed browser stops painting meanwhile. Seen again,
// the views ask for their last frames and show them.
TEST_F(WebViewTest, ACoveredWindowDropsItsFramesAndShowsTheLastOnesWhenSeenAgain) {
    auto* child = host->FindChildByName2<SCefWebView>(u"child");
    FakePage* cp = engine->page(child->GetHandler()->GetBrowser()->GetIdentifier());
    page->Paint(200, 100, 0xffff0000);
    cp->Paint(100, 60, 0xff112233);
    Pump();
    // Both must hold a frame first, or the "no frame" checks after covering would pass for the
    // wrong reason.
    ASSERT_TRUE(view->HasFrame() && child->HasFrame());
    ASSERT_NE(view->GetBackground(), nullptr);

    engine->ClearCalls();
    // Takes effect at once: buffers, frames and calls are checked without pumping.
    host->SetObscured(true);
    EXPECT_FALSE(host->HasBackBuffer());
    EXPECT_FALSE(view->HasFrame());
    EXPECT_FALSE(child->HasFrame());
    EXPECT_EQ(view->GetBackground(), nullptr);
    EXPECT_EQ(CallsOf(child), Calls{"hidden"});
    EXPECT_EQ(CallsOf(view), Calls{}) << "an off-screen browser goes on painting";
    // A different colour from the red frame before, so the check at the end can tell a fresh frame
    // from a stale one.
    page->Paint(200, 100, 0xff00ff00);
    Pump();
    EXPECT_FALSE(view->HasFrame()) << "a frame that arrives while covered is not kept";
    EXPECT_FALSE(host->HasBackBuffer()) << "nor composed";

    engine->ClearCalls();
    host->SetObscured(false);
    // The order counts: the browser is shown first and asked for a frame second. The off-screen
    // one was not hidden, so it needs just the request.
    EXPECT_EQ(CallsOf(child), (Calls{"shown", "invalidate view"}));
    EXPECT_EQ(CallsOf(view), Calls{"invalidate view"});
    Pump();
    EXPECT_EQ(Pixel(30, 40), 0xff00ff00u) << "the frame painted while covered";
    EXPECT_EQ(Pixel(25, 165), 0xff112233u);
    EXPECT_EQ(Pixel(10, 40), kRoot);
    EXPECT_TRUE(view->HasFrame() && child->HasFrame());
}

TEST_F(WebViewTest, ButtonsWheelAndKeysReachTheBrowser) {
    const LPARAM at = MAKELPARAM(20 + 7, 30 + 9);
    struct Button {
        UINT msg;
        const char* want;
    } buttons[] = {
        {WM_LBUTTONDOWN, "click 7,9 mod16 left down 1"}, {WM_LBUTTONUP, "click 7,9 mod16 left up 1"},
        {WM_LBUTTONDBLCLK, "click 7,9 mod16 left down 2"}, {WM_RBUTTONDOWN, "click 7,9 mod16 right down 1"},
        {WM_RBUTTONUP, "click 7,9 mod16 right up 1"},     {WM_RBUTTONDBLCLK, "click 7,9 mod16 right down 2"},
        {WM_MBUTTONDOWN, "click 7,9 mod16 middle down 1"}, {WM_MBUTTONUP, "click 7,9 mod16 middle up 1"},
        {WM_MBUTTONDBLCLK, "click 7,9 mod16 middle down 2"},
    };
    // Compares the last call only, because a press may first log a focus call. wParam is
    // MK_LBUTTON throughout, so even right and middle clicks carry mod16; the trailing 2 is the
    // click count of a double click.
    for (const Button& b : buttons) {
        const Calls calls = Send(b.msg, MK_LBUTTON, at);
        ASSERT_FALSE(calls.empty()) << b.msg;
        EXPECT_EQ(calls.back(), b.want) << b.msg;
    }

    EXPECT_EQ(Send(WM_MOUSEWHEEL, MAKEWPARAM(0, 120), at), Calls{"wheel 7,9 mod0 0,120"});
    // Shift turns the wheel sideways, moving the delta from y to x. The flags stay 0 because the
    // mouse's Shift flag is read from wParam, not from the key state.
    gKeys[VK_SHIFT] = kDown;
    EXPECT_EQ(Send(WM_MOUSEWHEEL, MAKEWPARAM(0, -120), at), Calls{"wheel 7,9 mod0 -120,0"});
    gKeys.clear();

    // Keys are held back until the page has loaded.
    page->LoadEnd();
    // Delivers the load end to the view before the first key is sent; each key below must produce
    // exactly one call.
    CefDoMessageLoopWork();
    struct Key {
        UINT msg;
        WPARAM wp;
        const char* want;
    } keys[] = {
        {WM_KEYDOWN, 'A', "key type0 code65 char0 mod0 sys0"},  {WM_SYSKEYDOWN, 'A', "key type0 code65 char0 mod0 sys1"},
        {WM_KEYUP, 'A', "key type2 code65 char0 mod0 sys0"},    {WM_SYSKEYUP, 'A', "key type2 code65 char0 mod0 sys1"},
        {WM_CHAR, 9, "key type0 code9 char9 mod0 sys0"},        {WM_CHAR, 'B', "key type3 code66 char66 mod0 sys0"},
        {WM_DEADCHAR, 'B', "key type3 code66 char66 mod0 sys0"}, {WM_SYSDEADCHAR, 'B', "key type3 code66 char66 mod0 sys0"},
        {0x108, 'B', "key type3 code66 char66 mod0 sys0"},       {WM_UNICHAR, 'B', "key type3 code66 char66 mod0 sys0"},
        {WM_SYSCHAR, 'B', "key type3 code66 char66 mod0 sys1"},
        // Characters are read as key codes for the flags: 'a' is the key pad's 1.
        {WM_CHAR, 'a', "key type3 code97 char97 mod512 sys0"},
    };
    for (const Key& k : keys) EXPECT_EQ(Send(k.msg, k.wp, 0), Calls{k.want}) << std::hex << k.msg;
    const CefKeyEvent tab = KeyEventFromMessage(WM_CHAR, 9, 0x000f0001);
    EXPECT_EQ(tab.unmodified_character, 9);
    EXPECT_EQ(tab.focus_on_editable_field, 1);
    // The whole lParam is passed on, repeat count and scan code included, not just the scan code.
    EXPECT_EQ(tab.native_key_code, 0x000f0001);
}

TEST(WebViewInput, KeyAndMouseFlagsFromTheKeyState) {
    // Without the fixture the test has to install the key source itself, and remove it at the end
    // so that later tests are not affected.
    SetKeyStateForTesting(&TestKeys);
    // Bit 24 of a key message's lParam marks an extended key. It works in opposite ways: Enter
    // with the bit is the key pad's, while an arrow or Delete without it is.
    const LPARAM ext = 1 << 24;
    struct Case {
        std::map<int, SHORT> keys;
        WPARAM vk;
        LPARAM lp;
        // For Shift, Control and Alt the side comes from the left and right key states, not from
        // the message. Caps Lock counts only when toggled: held down but not toggled gives 0, as
        // the last row shows.
        int want;
    } cases[] = {
        {{}, VK_RETURN, 0, 0},
        {{}, VK_RETURN, ext, EVENTFLAG_IS_KEY_PAD},
        {{}, VK_LEFT, 0, EVENTFLAG_IS_KEY_PAD},
        {{}, VK_LEFT, ext, 0},
        {{}, VK_DELETE, 0, EVENTFLAG_IS_KEY_PAD},
        {{}, 0x60 /* numpad 0 */, ext, EVENTFLAG_IS_KEY_PAD},
        {{}, 0x6C /* separator */, 0, 0},
        {{}, VK_NUMLOCK, 0, EVENTFLAG_IS_KEY_PAD},
        {{{VK_SHIFT, kDown}, {0xA0, kDown}}, VK_SHIFT, 0, EVENTFLAG_SHIFT_DOWN | EVENTFLAG_IS_LEFT},
        {{{VK_SHIFT, kDown}, {0xA1, kDown}}, VK_SHIFT, 0, EVENTFLAG_SHIFT_DOWN | EVENTFLAG_IS_RIGHT},
        {{{VK_CONTROL, kDown}, {0xA3, kDown}}, VK_CONTROL, 0, EVENTFLAG_CONTROL_DOWN | EVENTFLAG_IS_RIGHT},
        {{{VK_MENU, kDown}, {0xA4, kDown}}, VK_MENU, 0, EVENTFLAG_ALT_DOWN | EVENTFLAG_IS_LEFT},
        {{}, 0x5B, 0, EVENTFLAG_IS_LEFT},
        {{}, 0x5C, 0, EVENTFLAG_IS_RIGHT},
        {{{VK_CAPITAL, kOn}, {VK_NUMLOCK, kOn}}, 'A', 0, EVENTFLAG_CAPS_LOCK_ON | EVENTFLAG_NUM_LOCK_ON},
        {{{VK_CAPITAL, kDown}}, 'A', 0, 0},
    };
    for (const Case& c : cases) {
        gKeys = c.keys;
        EXPECT_EQ(KeyFlagsFromMessage(c.vk, c.lp), c.want) << "vk " << c.vk << " lp " << c.lp;
    }
    struct Mouse {
        std::map<int, SHORT> keys;
        WPARAM wp;
        // Shift, Control and the buttons come from wParam alone, so a held Shift in the key state
        // gives 0 here. Alt and the lock keys have no wParam bit and are read from the key state.
        int want;
    } mice[] = {
        {{}, 0, 0},
        {{}, MK_SHIFT | MK_CONTROL, EVENTFLAG_SHIFT_DOWN | EVENTFLAG_CONTROL_DOWN},
        {{}, MK_LBUTTON | MK_MBUTTON | MK_RBUTTON,
         EVENTFLAG_LEFT_MOUSE_BUTTON | EVENTFLAG_MIDDLE_MOUSE_BUTTON | EVENTFLAG_RIGHT_MOUSE_BUTTON},
        {{{VK_SHIFT, kDown}}, 0, 0},
        {{{VK_MENU, kDown}, {VK_CAPITAL, kOn}, {VK_NUMLOCK, kOn}}, 0,
         EVENTFLAG_ALT_DOWN | EVENTFLAG_CAPS_LOCK_ON | EVENTFLAG_NUM_LOCK_ON},
    };
    for (const Mouse& m : mice) {
        gKeys = m.keys;
        EXPECT_EQ(MouseFlagsFromWParam(m.wp), m.want) << m.wp;
    }
    gKeys.clear();
    SetKeyStateForTesting(nullptr);
}

TEST_F(WebViewTest, MovesInsideAndOutsideFocusHandOverAndCursor) {
    // Outside without capture: a leave, and the browser's cursors are ignored.
    EXPECT_EQ(Send(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5)), Calls{"move -15,-25 mod0 leave"});
    // A marker shape that neither the view nor the page sets here, so finding it unchanged proves
    // that the page's hand cursor was ignored.
    SetCursor(LoadCursor(nullptr, IDC_WAIT));
    page->Cursor(CT_HAND);
    CefDoMessageLoopWork();
    EXPECT_EQ(GetCursor(), LoadCursor(nullptr, IDC_WAIT));
    // Inside: the arrow at once, then the browser's cursor.
    EXPECT_EQ(Send(WM_MOUSEMOVE, 0, MAKELPARAM(30, 40)), Calls{"move 10,10 mod0"});
    EXPECT_EQ(GetCursor(), LoadCursor(nullptr, IDC_ARROW));
    page->Cursor(CT_IBEAM);
    CefDoMessageLoopWork();
    EXPECT_EQ(GetCursor(), LoadCursor(nullptr, IDC_IBEAM));

    // With the capture a move outside is no leave.
    const Calls press = Send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 40));
    // Focus has to reach the browser before the click does.
    EXPECT_EQ(press, (Calls{"focus", "click 10,10 mod16 left down 1"}));
    EXPECT_EQ(host->GetCapture(), view->GetSwnd());
    // The same point gave a leave at the start of the test; the capture is what makes the
    // difference.
    EXPECT_EQ(Send(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(5, 5)), Calls{"move -15,-25 mod16"});
    // The release gives the capture back, and the browser hears it lost it;
    // released over the root, the root takes the focus.
    EXPECT_EQ(Send(WM_LBUTTONUP, 0, MAKELPARAM(5, 5)),
              (Calls{"capture-lost", "click -15,-25 mod0 left up 1", "blur", "blur", "capture-lost"}));

    // A press over a control lying above the view hands the focus over.
    SWindow* over = host->FindChildByName(u"over");
    ASSERT_NE(over, nullptr);
    // Made focusable here so that it can take the focus; the press at 160,105 lands on it while
    // the message goes to the view beneath.
    over->SetFocusable(true);
    const Calls handed = Send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(160, 105));
    EXPECT_EQ(handed, (Calls{"focus", "click 140,75 mod16 left down 1", "blur", "blur", "capture-lost"}));
    EXPECT_EQ(host->GetFocus(), over->GetSwnd());
    EXPECT_GE(Traced("browser send capture losted"), 1);
    view->SSendMessage(WM_LBUTTONUP, 0, 0);
}

TEST_F(WebViewTest, DragsIntoThePageAndOutOfIt) {
    // Entering offers every operation; the drop passes what the target gives.
    CefRefPtr<CefDragData> d = CefDragData::Create();
    d->SetFragmentText("in");
    // The point is in host client coordinates; the view takes off its own 20,30, giving 10,10 in
    // the page.
    CefMouseEvent e;
    e.x = 30;
    e.y = 40;
    page->DragCursor(DRAG_OPERATION_COPY);
    // Delivers the copy operation before the drag starts, since the three calls below answer with
    // the operation the page last named, 1 for copy.
    CefDoMessageLoopWork();
    engine->ClearCalls();
    EXPECT_EQ(view->OnDragEnter(d, e, 1), 1);
    EXPECT_EQ(view->OnDragOver(e, 1), 1);
    EXPECT_EQ(view->OnDrop(e, 17), 1);
    view->OnDragLeave();
    // Four calls give six entries. Entering is followed by a drag-over, and the drop by one more
    // with the target's own mask, 17, which is copy plus move.
    const Calls want{"drag-enter 10,10 mod0 ops19 text=in link=", "drag-over 10,10 mod0 ops19",
                     "drag-over 10,10 mod0 ops19", "drag-over 10,10 mod0 ops17", "drop 10,10 mod0", "drag-leave"};
    EXPECT_EQ(CallsOf(view), want);

    // A drag out of the page that comes back over the view and is dropped there.
    std::deque<dnd::DragStep> steps;
    // Builds one pointer step with the left button held. Drag steps carry screen points, so the
    // client point has to be converted first.
    auto over = [&](int x, int y) {
        CPoint p(x, y);
        ClientToScreen(host->m_hWnd, &p);
        dnd::DragStep s;
        s.window = host->m_hWnd;
        s.screen.x = p.x;
        s.screen.y = p.y;
        s.keyState = MK_LBUTTON;
        return s;
    };
    steps.push_back(over(40, 50));
    dnd::DragStep release;
    release.kind = dnd::DragStep::Release;
    steps.push_back(release);
    // Once the queue is empty it answers Escape, so the drag loop ends even if it asks for more
    // steps than were queued. It refers to the local queue, which is why it is removed as soon as
    // the drag is over.
    dnd::SetDragInput([&] {
        dnd::DragStep s;
        s.kind = dnd::DragStep::Escape;
        if (!steps.empty()) {
            s = steps.front();
            steps.pop_front();
        }
        return s;
    });
    CefRefPtr<CefDragData> out = CefDragData::Create();
    out->SetFragmentText("out");
    engine->ClearCalls();
    // Puts the pointer where the drag will begin; the second clear drops the calls this move
    // causes.
    driver->MouseMove(host->m_hWnd, CPoint(40, 50));
    engine->ClearCalls();
    page->StartDrag(out, DRAG_OPERATION_COPY | DRAG_OPERATION_MOVE, 0, 0);
    // The whole drag loop runs inside this call, from entering to the end notices.
    CefDoMessageLoopWork();
    dnd::SetDragInput(nullptr);
    // The page named no operation during the drag, so none is reported.
    const Calls back{"drag-enter 20,20 mod16 ops19 text=out link=", "drag-over 20,20 mod16 ops19",
                     "drag-over 20,20 mod0 ops17", "drop 20,20 mod0", "drag-source-ended 20,20 op0",
                     "drag-source-system-ended"};
    EXPECT_EQ(CallsOf(view), back);
}

TEST_F(WebViewTest, BrowserCursorTypesShowTheirShapes) {
    driver->MouseMove(host->m_hWnd, CPoint(30, 40));  // inside the view
    const struct {
        cef_cursor_type_t type;
        const char* shape;
    } table[] = {
        {CT_POINTER, "default"},      {CT_HAND, "pointer"},           {CT_IBEAM, "text"},
        {CT_CROSS, "crosshair"},      {CT_WAIT, "wait"},              {CT_PROGRESS, "progress"},
        {CT_HELP, "help"},            {CT_MOVE, "move"},              {CT_EASTRESIZE, "e-resize"},
        {CT_WESTRESIZE, "w-resize"},  {CT_NORTHRESIZE, "n-resize"},   {CT_SOUTHRESIZE, "s-resize"},
        {CT_NORTHEASTRESIZE, "ne-resize"}, {CT_NORTHWESTRESIZE, "nw-resize"},
        {CT_SOUTHEASTRESIZE, "se-resize"}, {CT_SOUTHWESTRESIZE, "sw-resize"},
        {CT_NORTHSOUTHRESIZE, "ns-resize"}, {CT_EASTWESTRESIZE, "ew-resize"},
        {CT_COLUMNRESIZE, "col-resize"}, {CT_ROWRESIZE, "row-resize"}, {CT_NOTALLOWED, "not-allowed"},
        {CT_NODROP, "no-drop"},       {CT_COPY, "copy"},              {CT_NONE, "none"},
        {CT_GRAB, "grab"},            {CT_GRABBING, "grabbing"},      {CT_CUSTOM, "default"},
    };
    for (const auto& row : table) {
        // Two rows in a row may share a shape, and a cursor that did not change would then go
        // unnoticed. Going through the hand makes each row prove its own change.
        page->Cursor(CT_HAND);  // a change each time, from a known shape
        CefDoMessageLoopWork();
        page->Cursor(row.type);
        CefDoMessageLoopWork();
        EXPECT_EQ(driver->CursorShape(host->m_hWnd), row.shape) << "cursor type " << row.type;
    }
    // Standard cursors keep their handles, so layouts comparing them still match.
    page->Cursor(CT_IBEAM);
    CefDoMessageLoopWork();
    EXPECT_EQ(GetCursor(), LoadCursor(nullptr, IDC_IBEAM));
}

TEST_F(WebViewTest, OutsideDragsThroughTheDriverReachThePage) {
    dnd::FORMATETC f;
    f.cfFormat = dnd::CF_UNICODETEXT;
    OutsideDrag offered;
    offered.hasText = true;
    offered.text = u"从外面";
    // Text and a file are offered together; the page is expected to get the text, and an empty
    // link.
    offered.files = {u"/tmp/a b.txt"};
    // The caller owns this reference and releases it after the drop.
    IDataObject* data = dnd::MakeOutsideDataObject(offered);
    EXPECT_EQ(data->QueryGetData(&f), S_OK);
    engine->ClearCalls();
    // The page takes copies (the fake reports the operation UpdateDragCursor last named).
    page->DragCursor(DRAG_OPERATION_COPY);
    CefDoMessageLoopWork();
    // mod18 in the log below is the left button (16) plus Shift (2), both taken from the drag's
    // key state.
    EXPECT_EQ(driver->OutsideDragEnter(host->m_hWnd, CPoint(30, 40), data, MK_LBUTTON | MK_SHIFT), DROPEFFECT_COPY);
    EXPECT_EQ(driver->OutsideDragOver(host->m_hWnd, CPoint(31, 41), MK_LBUTTON), DROPEFFECT_COPY);
    EXPECT_EQ(driver->OutsideDrop(host->m_hWnd, CPoint(31, 41), 0), DROPEFFECT_COPY);
    data->Release();
    std::vector<std::string> calls = CallsOf(view);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "drag-enter 10,10 mod18 ops19 text=从外面 link=");
    // Searched for, not compared by position, because the number of drag-over calls in between is
    // not part of this check.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "drop 11,11 mod0"), calls.end());

    // A drag that leaves again, and one over a window with no target.
    data = dnd::MakeOutsideDataObject(offered);
    engine->ClearCalls();
    EXPECT_EQ(driver->OutsideDragEnter(host->m_hWnd, CPoint(30, 40), data, MK_LBUTTON), DROPEFFECT_COPY);
    driver->OutsideDragLeave(host->m_hWnd);
    calls = CallsOf(view);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "drag-leave");
    data->Release();
}

TEST_F(WebViewTest, TheDriverScriptsTheDragLoop) {
    driver->MouseMove(host->m_hWnd, CPoint(40, 50));
    CefRefPtr<CefDragData> out = CefDragData::Create();
    out->SetFragmentText("out");
    // Escape over the view: the page's drag ends with no operation.
    driver->ScriptDragMove(host->m_hWnd, CPoint(40, 50));
    // Ends the script without a release, so the list below has a leave where a drop would be. The
    // move before it names no keys, yet arrives as mod16, the left button held.
    driver->ScriptDragEscape();
    engine->ClearCalls();
    page->StartDrag(out, DRAG_OPERATION_COPY, 0, 0);
    CefDoMessageLoopWork();
    Calls want{"drag-enter 20,20 mod16 ops19 text=out link=", "drag-over 20,20 mod16 ops19", "drag-leave",
               "drag-source-ended 20,20 op0", "drag-source-system-ended"};
    EXPECT_EQ(CallsOf(view), want);
    // Moved and released over the view: dropped there.
    driver->ScriptDragMove(host->m_hWnd, CPoint(40, 50));
    driver->ScriptDragMove(host->m_hWnd, CPoint(41, 52), MK_LBUTTON | MK_CONTROL);
    driver->ScriptDragRelease();
    engine->ClearCalls();
    page->StartDrag(out, DRAG_OPERATION_COPY, 0, 0);
    CefDoMessageLoopWork();
    // The page named no operation during the drag, so none is reported; the
    // drag ends where the pointer went.
    const Calls calls = CallsOf(view);
    // 41,52 in the host less the view's 20,30 gives 21,22, the place of the last move and not
    // where the drag began.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "drop 21,22 mod0"), calls.end());
    // Guards the index below, which would wrap around for a shorter list. The entry before the
    // last is the source's end; the system's own end notice follows it.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "drag-source-ended 21,22 op0");
}

}  // namespace
