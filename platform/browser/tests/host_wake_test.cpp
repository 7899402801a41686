// A UI host that never polls the browser: the framework's pump hook posts one
// message to the host's window, and the window runs CefDoMessageLoopWork.
#include "browser/fake_engine.h"
#include "browser/framework.h"
#include "local_http_server.h"
#include "soui/soui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr SOUI::UINT kPumpWork = SOUI::WM_USER + 77;
constexpr SOUI::UINT_PTR kWatchdog = 9;

// The host's UI loop has no idle period and no timer that would look at the
// browser: only the pump message runs the browser's work.
class PumpHost : public SOUI::SHostWnd {
public:
    int pumps = 0;
    bool timed_out = false;
    SOUI::BOOL ProcessWindowMessage(SOUI::HWND h, SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp,
                                    SOUI::LRESULT& result, SOUI::DWORD id) override {
        result = 0;
        if (msg == kPumpWork) {
            ++pumps;
            CefDoMessageLoopWork();
            return TRUE;
        }
        if (msg == SOUI::WM_TIMER && wp == kWatchdog) {
            timed_out = true;
            DestroyWindow();
            return TRUE;
        }
        return SOUI::SHostWnd::ProcessWindowMessage(h, msg, wp, lp, result, id);
    }
};

class HostApp : public CefApp, public CefBrowserProcessHandler {
public:
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    void OnScheduleMessagePumpWork(int64_t) override {
        ++notices;
        SOUI::PostMessage(window.load(), kPumpWork);
    }
    std::atomic<SOUI::HWND> window{nullptr};
    std::atomic<int> notices{0};
    IMPLEMENT_REFCOUNTING(HostApp);
};

// Page side of the fake engine: send(name) sends a process message to the host.
class SendHandler : public CefV8Handler {
public:
    bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& args, CefRefPtr<CefV8Value>&,
                 CefString&) override {
        CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(args[0]->GetStringValue());
        return CefV8Context::GetCurrentContext()->GetBrowser()->SendProcessMessage(PID_BROWSER, m);
    }
    IMPLEMENT_REFCOUNTING(SendHandler);
};

class PageApp : public CefApp, public CefRenderProcessHandler {
public:
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
    void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> ctx) override {
        ctx->GetGlobal()->SetValue("send", CefV8Value::CreateFunction("send", new SendHandler),
                                   V8_PROPERTY_ATTRIBUTE_NONE);
    }
    IMPLEMENT_REFCOUNTING(PageApp);
};

// Notes when each paint and page message reached the host (UI thread) for
// the page's thread to wait on.
class TimingClient : public CefClient, public CefRenderHandler {
public:
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& r) override {
        r = CefRect(0, 0, 16, 16);
        return true;
    }
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList&, const void*, int, int) override {
        Note(&paints);
    }
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>) override {
        Note(&messages);
        return true;
    }
    // Waits (generously: the host may be slow, never absent) for the n-th arrival.
    bool WaitFor(std::vector<Clock::time_point>* list, size_t n, Clock::time_point* at) {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return list->size() >= n; })) return false;
        *at = (*list)[n - 1];
        return true;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> paints, messages;

private:
    void Note(std::vector<Clock::time_point>* list) {
        auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mu);
        list->push_back(now);
        cv.notify_all();
    }
    IMPLEMENT_REFCOUNTING(TimingClient);
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
    double best, median, worst;
};
Figures Summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

TEST(HostWake, APaintAndAPageMessageReachAHostThatNeverPolls) {
    SOUI::SApplication ui(SOUI::BackendKind::Headless);
    browserfake::FakeOptions options;
    options.page_app = new PageApp;
    browserfake::FakeEngine* engine = browserfake::FakeEngine::Install(options);
    CefRefPtr<HostApp> app = new HostApp;
    PumpHost host;
    ASSERT_NE(host.Create(nullptr), nullptr);
    app->window = host.m_hWnd;
    CefSettings settings;
    settings.windowless_rendering_enabled = 1;
    ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr));
    CefRefPtr<TimingClient> client = new TimingClient;
    CefWindowInfo info;
    info.SetAsWindowless(nullptr, false);
    CefRefPtr<CefBrowser> browser =
        CefBrowserHost::CreateBrowserSync(info, client.get(), "http://page.test/", CefBrowserSettings(), nullptr);
    ASSERT_TRUE(browser);
    browserfake::FakePage* page = engine->page(browser->GetIdentifier());
    ASSERT_NE(page, nullptr);

    // The creation is announced already; however much more comes before the
    // host runs CefDoMessageLoopWork, no further notice is given.
    ASSERT_EQ(app->notices, 1);
    constexpr size_t kBurst = 25;
    for (size_t i = 0; i < kBurst; ++i) page->Paint(16, 16, 0xff00ff00u);
    EXPECT_EQ(app->notices, 1);

    // The page's side works on its own thread, as the engine's threads do,
    // and waits for each report to reach the host before the next.
    constexpr size_t kRounds = 40;
    std::vector<double> paintUs, messageUs;
    bool allArrived = true;
    std::thread pageThread([&] {
        for (size_t i = 1; i <= kRounds && allArrived; ++i) {
            Clock::time_point at;
            auto sent = Clock::now();
            page->Paint(16, 16, 0xff000000u | static_cast<uint32_t>(i));
            if (!client->WaitFor(&client->paints, kBurst + i, &at)) allArrived = false;
            else paintUs.push_back(Micros(at - sent));
            sent = Clock::now();
            page->Call("send", {browserfake::FakeValue::Str("tick")});
            if (!client->WaitFor(&client->messages, i, &at)) allArrived = false;
            else messageUs.push_back(Micros(at - sent));
        }
        SOUI::PostMessage(host.m_hWnd, SOUI::WM_CLOSE);
    });
    ui.Run(host.m_hWnd);
    pageThread.join();
    browser = nullptr;
    CefShutdown();

    ASSERT_TRUE(allArrived) << "a report never reached the host: nothing woke its loop";
    ASSERT_EQ(paintUs.size(), kRounds);
    Figures p = Summarise(paintUs), m = Summarise(messageUs);
    std::printf("paint to host: best %.0f us, median %.0f us, worst %.0f us\n", p.best, p.median, p.worst);
    std::printf("page message to host: best %.0f us, median %.0f us, worst %.0f us\n", m.best, m.median, m.worst);
    // The wake itself takes well under a millisecond; a loaded machine may
    // delay single rounds, so the bound is on the best of them.
    EXPECT_LT(p.best, 1000.0);
    EXPECT_LT(m.best, 1000.0);
    EXPECT_EQ(host.pumps, app->notices.load());
}

TEST(HostWake, ARealPageChangingColourShowsInAHostThatNeverPolls) {
    if (!browsertest::ChromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
    SOUI::SApplication ui(SOUI::BackendKind::Headless);
    CefRefPtr<HostApp> app = new HostApp;
    PumpHost host;
    ASSERT_NE(host.Create(nullptr), nullptr);
    app->window = host.m_hWnd;
    CefSettings settings;
    settings.windowless_rendering_enabled = 1;
    settings.browser_subprocess_path = "no-page-process-here";  // the page needs no functions
    ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr));

    // Red first; once the host shows red it turns the page blue, and once it
    // shows blue it closes. All of it happens inside the host's own loop.
    class Client : public CefClient, public CefRenderHandler {
    public:
        explicit Client(PumpHost* host) : host_(host) {}
        CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
        bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& r) override {
            r = CefRect(0, 0, 120, 80);
            return true;
        }
        void OnPaint(CefRefPtr<CefBrowser> b, PaintElementType, const RectList&, const void* buffer, int w,
                     int h) override {
            const uint8_t* p = static_cast<const uint8_t*>(buffer) + (static_cast<size_t>(h / 2) * w + w / 2) * 4;
            uint32_t centre = (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
            if (centre == 0xffff0000 && !saw_red) {
                saw_red = true;
                b->GetMainFrame()->ExecuteJavaScript("document.body.style.background = '#0000ff'", "", 0);
            } else if (centre == 0xff0000ff && saw_red && !saw_blue) {
                saw_blue = true;
                SOUI::PostMessage(host_->m_hWnd, SOUI::WM_CLOSE);
            }
        }
        bool saw_red = false, saw_blue = false;

    private:
        PumpHost* host_;
        IMPLEMENT_REFCOUNTING(Client);
    };

    browsertest::LocalHttpServer server;
    server.Serve("/page", {"text/html", "<html><body style='margin:0;height:100vh;background:#ff0000'></body></html>", ""});
    CefRefPtr<Client> client = new Client(&host);
    CefWindowInfo info;
    info.SetAsWindowless(nullptr, false);
    CefRefPtr<CefBrowser> browser =
        CefBrowserHost::CreateBrowserSync(info, client.get(), server.Url("/page"), CefBrowserSettings(), nullptr);
    ASSERT_TRUE(browser);
    host.SetTimer(kWatchdog, 90000);  // ends a run that never sees blue; it never polls the browser
    ui.Run(host.m_hWnd);
    browser = nullptr;
    CefShutdown();

    EXPECT_FALSE(host.timed_out);
    EXPECT_TRUE(client->saw_red);
    EXPECT_TRUE(client->saw_blue);
    EXPECT_GT(host.pumps, 0);
}
