// Presentation figures of the web view on headless Chromium: a "less" view of
// 1280x720 in a headless host while the page animates. Reports the frames the
// browser layer delivered to the view and the frames the view presented (per
// second and as a share), and the median time of one copy-and-present.
// Usage: webview_bench [seconds-of-animation]   (run from the build's bin folder)
#include "cef_client_app.h"
#include "cef_web_view.h"
#include "soui/headless.h"
#include "soui/trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace SOUI;
using Clock = std::chrono::steady_clock;

namespace {

// The view with its browser paints timed and counted.
class TimedView : public SCefWebView {
public:
    // The name under which main.xml asks for this view; the tag there must match it.
    SOUI_CLASS_NAME(SCefWebView, u"timedview")
    void OnPaint(CefRefPtr<CefBrowser> b, PaintElementType type, const RectList& dirty, const void* buffer, int w,
                 int h) override {
        const auto t0 = Clock::now();
        SCefWebView::OnPaint(b, type, dirty, buffer, w, h);
        // The clock stops before the sample is stored, so the vector's growth isn't timed. Paints
        // during warm-up and shutdown are still passed on but leave no sample.
        if (counting) {
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            ++delivered;
        }
    }
    // Static, since main sorts and prints the totals after the window and its view are gone.
    static bool counting;
    static long delivered;
    static std::vector<double> micros;
};
bool TimedView::counting = false;
long TimedView::delivered = 0;
std::vector<double> TimedView::micros;

// In a data URL a percent sign is written %25, so the script sees i%256 and (i*7)%256. The
// background changes with every animation frame, which gives the browser something new to paint
// each time.
const char* kPage =
    "data:text/html,<html><body style='margin:0'><script>let i=0;function f(){"
    "document.body.style.background='rgb('+(i%25256)+','+((i*7)%25256)+',90)';i++;requestAnimationFrame(f)}"
    "requestAnimationFrame(f)</script></body></html>";

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number reads as 0 and is raised to 1, so the rates below never divide by
    // zero.
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    // A writable array rather than a literal, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/webview_bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string res = dir;
    std::ofstream(res + "/uires.idx") << "<resource><layout><file name=\"main\" path=\"main.xml\"/></layout></resource>";
    std::ofstream(res + "/main.xml")
        << "<SOUI width=\"1280\" height=\"720\"><root colorBkgnd=\"#ffffff\">"
           "<timedview name=\"view\" pos=\"0,0,-0,-0\"/></root></SOUI>";

    char* args[] = {argv[0], nullptr};
    SetCefMainArgs(1, args);
    if (InitCef() != 1) {
        fprintf(stderr, "the browser did not start\n");
        return 1;
    }
    long notPresented = 0;
    {
        SApplication app(BackendKind::Headless);
        auto* provider = new SResProviderFiles;
        provider->Init(res.c_str());
        app.AddResProvider(provider);
        provider->Release();
        app.RegisterWindowClass<TimedView>();
        HeadlessDriver driver(app);
        SHostWnd host(u"LAYOUT:main");
        if (!host.Create(nullptr)) return 1;
        host.ShowWindow(SW_SHOW);
        driver.PumpUntilIdle();
        auto* view = host.FindChildByName2<TimedView>(u"view");
        if (!view || !view->LoadURL(SStringW::FromUtf8(kPage))) return 1;
        // Counts one trace line as a delivered frame that was not presented. It must match the
        // text exactly and is counted only while the paints are, so that the subtraction at the
        // end covers the same period.
        SetTraceSink([&](const std::string& line) {
            if (TimedView::counting && line == "on ready...") ++notPresented;
        });
        // Let the page start animating, then count.
        const auto warm = Clock::now() + std::chrono::seconds(3);
        // Browser and window are both driven from this thread: the first call lets the browser
        // deliver paints, the second handles the window messages that follow. The short sleep
        // keeps the loop from spinning.
        while (Clock::now() < warm) {
            CefDoMessageLoopWork();
            driver.PumpUntilIdle();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        TimedView::counting = true;
        const auto start = Clock::now();
        while (Clock::now() < start + std::chrono::seconds(seconds)) {
            CefDoMessageLoopWork();
            driver.PumpUntilIdle();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        TimedView::counting = false;
        SetTraceSink(nullptr);
        host.DestroyWindow();
        const auto end = Clock::now() + std::chrono::seconds(30);
        // Closing a browser is asynchronous and needs the message loop, so pumping goes on until
        // the last one is gone, for at most 30 s. CEF expects its browsers to be closed before
        // CefShutdown, which also waits for this block to destroy the host and application.
        while (BrowserHandler::OpenBrowserCount() > 0 && Clock::now() < end) {
            CefDoMessageLoopWork();
            driver.PumpUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    CefShutdown();
    std::remove((res + "/uires.idx").c_str());
    std::remove((res + "/main.xml").c_str());
    rmdir(dir);

    auto& m = TimedView::micros;
    std::sort(m.begin(), m.end());
    // Samples are in microseconds, the result in milliseconds. An even count takes the upper of
    // the two middle values: of four samples, the third smallest.
    const double median = m.empty() ? 0 : m[m.size() / 2] / 1000.0;
    // With 300 delivered and 12 trace lines, 288 were presented, which prints as 96.0%.
    const long presented = TimedView::delivered - notPresented;
    printf("delivered: %ld frames, %.1f per second\n", TimedView::delivered, TimedView::delivered / double(seconds));
    printf("presented: %ld frames, %.1f per second (%.1f%% of delivered)\n", presented, presented / double(seconds),
           TimedView::delivered ? 100.0 * presented / TimedView::delivered : 0.0);
    printf("copy-and-present: median %.3f ms over %zu frames\n", median, m.size());
    return 0;
}
