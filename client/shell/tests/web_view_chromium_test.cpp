// The web view over headless Chromium with LmWebProcess in a headless host:
// what the page paints reaches the host's image, and clicks, typed text and
// drops reach the page, which reports through NativeLogin.
#include "cef_client_app.h"
#include "cef_web_view.h"

#include "local_http_server.h"
#include "soui/headless.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace SOUI;

namespace {

// The page reports from an animation frame callback, which runs before that frame is drawn, so the
// message alone does not prove that pixels reached the host.
const char* kColour =
    "<html><body style='margin:0;background:#ff0000'>"
    "<script>onload=()=>requestAnimationFrame(()=>NativeLogin('AudioPos','painted'))</script></body></html>";
const char* kClear =
    "<html><body style='margin:0;background:transparent'>"
    "<script>onload=()=>requestAnimationFrame(()=>NativeLogin('AudioPos','painted'))</script></body></html>";
// The field has no margin or border and fills 200 by 100 from the corner, so offsetX equals the
// click's x in the view.
const char* kInput =
    "<html><body style='margin:0' onmousedown=\"NativeLogin('AudioPos','down', ''+event.button, ''+event.offsetX)\">"
    "<input id=t style='margin:0;border:0;width:200px;height:100px' oninput=\"NativeLogin('AudioPos','typed', this.value)\">"
    "<script>onload=()=>NativeLogin('AudioPos','ready')</script></body></html>";
// Without preventDefault in dragover the browser would refuse the drop and ondrop would not fire.
const char* kDrop =
    "<html><body style='margin:0;width:200px;height:100px'>"
    "<script>document.ondragover=e=>e.preventDefault();"
    "document.ondrop=e=>{e.preventDefault();NativeLogin('AudioPos','dropped', e.dataTransfer.getData('text/plain'))};"
    "onload=()=>NativeLogin('AudioPos','ready')</script></body></html>";

// Starts a browser and a headless UI for each test, with two web views in one host, and records by
// view what the pages report.
class WebViewChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT here still runs TearDown, which therefore checks host and
        // started before using them.
        if (!browsertest::ChromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
        for (auto& [path, body] : std::vector<std::pair<std::string, const char*>>{
                 {"/colour", kColour}, {"/clear", kClear}, {"/input", kInput}, {"/drop", kDrop}}) {
            browsertest::Response r;
            r.body = body;
            server.Serve(path, r);
        }
        LogFolderPath = u"";
        CacheFolderPath = u"";
        char* argv[] = {const_cast<char*>("LmClient"), nullptr};
        SetCefMainArgs(1, argv);
        ASSERT_EQ(InitCef(), 1) << "the browser did not start";
        // Set only once the browser runs, so TearDown calls CefShutdown only after a successful
        // start.
        started = true;
        app = std::make_unique<SApplication>(BackendKind::Headless);
        auto* res = new SResProviderFiles;
        ASSERT_TRUE(res->Init(SHELL_TEST_RES));
        ASSERT_TRUE(app->AddResProvider(res));
        res->Release();
        // Registered before Create, which builds the layout holding these views.
        app->RegisterWindowClass<SCefWebView>();
        driver = std::make_unique<HeadlessDriver>(*app);
        host = std::make_unique<SHostWnd>(u"LAYOUT:webview_live");
        ASSERT_NE(host->Create(nullptr), nullptr) << GetLastUiError();
        host->ShowWindow(SW_SHOW);
        driver->PumpUntilIdle();
        for (const char16_t* name : {u"less", u"child"}) {
            SCefWebView* v = host->FindChildByName2<SCefWebView>(name);
            ASSERT_NE(v, nullptr);
            // v is captured by value because the loop variable is gone when events arrive.
            v->GetEventSet()->subscribeEvent(EventWebViewNotify::EventID, [this, v](EventArgs* e) {
                auto* n = static_cast<EventWebViewNotify*>(e);
                // The message name goes first, then the arguments in order; Said builds its
                // expected line in the same layout.
                std::vector<std::string> line{n->MessageName.ToUtf8()};
                for (const SStringW& a : n->Arguments) line.push_back(a.ToUtf8());
                got[v].push_back(line);
                return true;
            });
        }
    }
    void TearDown() override {
        if (host && host->m_hWnd) host->DestroyWindow();
        if (started) {
            // Closing a browser finishes only as messages are pumped, and CEF needs every browser
            // closed before CefShutdown. Until uses driver, so the UI objects are released after
            // this wait.
            Until([] { return BrowserHandler::OpenBrowserCount() == 0; });
            host.reset();
            driver.reset();
            app.reset();
            CefShutdown();
        }
    }
    // Pumps the browser and the UI until pred() holds or the browser wait ran out.
    bool Until(const std::function<bool()>& pred) {
        const auto until = std::chrono::steady_clock::now() + browsertest::kBrowserWait;
        // Browser callbacks and UI events are delivered by this pumping; a plain sleep would wait
        // for nothing. The 2 ms pause keeps the loop from spinning.
        while (std::chrono::steady_clock::now() < until) {
            CefDoMessageLoopWork();
            if (driver) driver->PumpUntilIdle();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One last look, as the condition may have come true during the final pause.
        return pred();
    }
    // The page's NativeLogin('AudioPos', name, args...) arrives named by its
    // second argument, carrying all of them.
    bool Said(SCefWebView* v, const std::vector<std::string>& args) {
        // For args "down", "0", "30" the expected line is "down", "AudioPos", "down", "0", "30".
        std::vector<std::string> line{args[0], "AudioPos"};
        line.insert(line.end(), args.begin(), args.end());
        return Until([&] {
            // All lines so far are searched, so a message that came before the call counts too.
            for (const auto& l : got[v])
                if (l == line) return true;
            return false;
        });
    }
    SCefWebView* View(const char16_t* name) { return host->FindChildByName2<SCefWebView>(name); }
    COLORREF Pixel(int x, int y) { return driver->Pixel(host->m_hWnd, x, y); }

    browsertest::LocalHttpServer server;
    bool started = false;
    // Members are destroyed in reverse order, so without the explicit resets the host still goes
    // before driver and app.
    std::unique_ptr<SApplication> app;
    std::unique_ptr<HeadlessDriver> driver;
    std::unique_ptr<SHostWnd> host;
    std::map<SCefWebView*, std::vector<std::vector<std::string>>> got;
};

TEST_F(WebViewChromiumTest, PagesPaintIntoTheHostOpaqueOrOverTheirParent) {
    for (const char16_t* name : {u"less", u"child"}) {
        SCOPED_TRACE(SStringW(name).ToUtf8());
        SCefWebView* v = View(name);
        const CRect rc = v->GetClientRect();
        ASSERT_TRUE(v->LoadURL(SStringW::FromUtf8(server.Url("/colour"))));
        EXPECT_TRUE(Said(v, {"painted"}));
        // Polled, because the picture may follow the message; the value is opaque alpha plus the
        // page's red.
        EXPECT_TRUE(Until([&] { return Pixel(rc.left + 50, rc.top + 50) == 0xffff0000u; }))
            << std::hex << Pixel(rc.left + 50, rc.top + 50);
        // Both pages say "painted"; without clearing, the first page's message would satisfy the
        // next wait at once.
        got[v].clear();
        ASSERT_TRUE(v->LoadURL(SStringW::FromUtf8(server.Url("/clear"))));
        EXPECT_TRUE(Said(v, {"painted"}));
        // A "less" view is transparent; a "child" one is opaque (white).
        const COLORREF under = SStringW(name) == u"less" ? 0xff3060c0u : 0xffffffffu;
        EXPECT_TRUE(Until([&] { return Pixel(rc.left + 50, rc.top + 50) == under; }))
            << std::hex << Pixel(rc.left + 50, rc.top + 50);
    }
}

TEST_F(WebViewChromiumTest, ClicksAndTypedTextReachThePage) {
    for (const char16_t* name : {u"less", u"child"}) {
        SCOPED_TRACE(SStringW(name).ToUtf8());
        SCefWebView* v = View(name);
        ASSERT_TRUE(v->LoadURL(SStringW::FromUtf8(server.Url("/input"))));
        ASSERT_TRUE(Said(v, {"ready"}));
        // Keys reach a page only once its first load has ended, which the
        // browser may report after the page's own onload message (and after
        // a click the page handles): a user cannot type earlier either.
        ASSERT_TRUE(Until([&] { return v->GetHandler()->IsLoaded(); }));
        const CRect rc = v->GetClientRect();
        // (30, 40) lies inside the field, so this click also gives it the focus for typing.
        ASSERT_TRUE(driver->ClickAt(host->m_hWnd, CPoint(rc.left + 30, rc.top + 40)));
        EXPECT_TRUE(Said(v, {"down", "0", "30"})) << "the click at view coordinates";
        ASSERT_TRUE(driver->Type(host->m_hWnd, name, u"hi"));
        // The field reports after each change, "h" and then "hi"; Said passes over the first.
        if (!Said(v, {"typed", "hi"})) {
            // Where the keys went: the page's focus and the field's text now.
            v->ExecuteJavaScript(u"NativeLogin('AudioPos','state',''+(document.activeElement&&document.activeElement.id),"
                                 u"document.getElementById('t').value,''+document.hasFocus())");
            Until([&] { return got[v].back()[0] == "state"; });
            ADD_FAILURE() << "the typed text did not arrive: " << ::testing::PrintToString(got[v]);
        }
    }
}

TEST_F(WebViewChromiumTest, TextDroppedFromADataObjectReachesThePage) {
    SCefWebView* v = View(u"less");
    ASSERT_TRUE(v->LoadURL(SStringW::FromUtf8(server.Url("/drop"))));
    ASSERT_TRUE(Said(v, {"ready"}));
    // The test calls the window's own drop target in the order a drag would: enter, over, drop.
    IDropTarget* target = dnd::RegisteredDropTarget(host->m_hWnd);
    ASSERT_NE(target, nullptr);
    const std::u16string text = u"dropped text";
    dnd::FORMATETC f;
    f.cfFormat = dnd::CF_UNICODETEXT;
    dnd::STGMEDIUM m;
    TextToStorageMedium(&m, text);
    auto* data = new DataObjectWin({f}, {m});
    const CRect rc = v->GetClientRect();
    CPoint p(rc.left + 50, rc.top + 50);
    // The drop target takes screen coordinates.
    ClientToScreen(host->m_hWnd, &p);
    POINTL pt;
    pt.x = p.x;
    pt.y = p.y;
    // effect is both input and output: the target writes its answer there, so the offer is set
    // again before each call.
    DWORD effect = DROPEFFECT_COPY;
    EXPECT_EQ(target->DragEnter(data, MK_LBUTTON, pt, &effect), S_OK);
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(target->DragOver(MK_LBUTTON, pt, &effect), S_OK);
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(target->Drop(data, 0, pt, &effect), S_OK);
    EXPECT_TRUE(Said(v, {"dropped", "dropped text"}));
    data->Release();
}

}  // namespace
