// Off-screen paint figures of the browser layer on headless Chromium at 1280x720:
//   latency from a page change to the paint that shows it (median of 100),
//   and paints per second while the page animates.
// A change whose paint does not come within kPaintLimit is a miss: it counts
// in the figures as slower than the limit, is listed, and fails the run.
// Usage: browser_bench [seconds-of-animation]
#include "browser/framework.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kChanges = 100;
constexpr std::chrono::seconds kPaintLimit{5};

// Serves as its own render handler, so browser and bench share one object: OnPaint writes centre
// and paints, and main reads them between rounds of message work.
class Client : public CefClient, public CefRenderHandler {
public:
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& r) override {
        r = CefRect(0, 0, kWidth, kHeight);
        return true;
    }
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList&, const void* buffer, int w, int h) override {
        // Four bytes a pixel and rows without padding: at 1280x720 the centre is pixel 360 * 1280
        // + 640 = 461440, byte 1845760. The bytes lie blue, green, red, so they are turned round
        // to compare with 0xRRGGBB; alpha is left out.
        const uint8_t* p = static_cast<const uint8_t*>(buffer) + (static_cast<size_t>(h / 2) * w + w / 2) * 4;
        centre = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        ++paints;
    }
    uint32_t centre = 0;
    long paints = 0;
    IMPLEMENT_REFCOUNTING(Client);
};

// Message work comes before the test, so pred sees what that round's callbacks wrote. The 200
// microsecond sleep bounds how finely a change is timed. A pred that stays false makes this a
// plain pump for the whole timeout.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::seconds timeout) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        CefDoMessageLoopWork();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Leading zeros are kept because CSS wants six digits: 0x000001 gives "000001". Six digits and the
// terminator fit the buffer as long as rgb stays within 24 bits.
std::string Hex(uint32_t rgb) {
    char s[8];
    snprintf(s, sizeof s, "%06x", rgb);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number reads as 0 and is raised to 1, so the paint rate is never taken over
    // an empty span.
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    CefSettings settings;
    settings.windowless_rendering_enabled = 1;
    settings.browser_subprocess_path = "no-page-process";
    if (!CefInitialize(CefMainArgs(), settings, nullptr, nullptr)) {
        fprintf(stderr, "the browser engine did not start\n");
        return 1;
    }
    CefRefPtr<Client> client = new Client;
    CefWindowInfo info;
    info.SetAsWindowless(nullptr, false);
    CefRefPtr<CefBrowser> browser =
        CefBrowserHost::CreateBrowserSync(info, client.get(), "", CefBrowserSettings(), nullptr);
    if (!browser) {
        fprintf(stderr, "no browser\n");
        CefShutdown();
        return 1;
    }
    browser->GetMainFrame()->LoadURL(
        "data:text/html,<body style='margin:0;height:100vh;background:%23000001'></body>");
    // The page's colour is 000001 rather than black because centre starts at 0: a black page would
    // pass before anything was painted.
    if (!PumpUntil([&] { return client->centre == 0x000001; }, std::chrono::seconds(20))) {
        fprintf(stderr, "the first paint did not come\n");
        CefShutdown();
        return 1;
    }

    // A miss is infinitely slow: it sorts last and shows in median and max.
    std::vector<double> ms;
    std::vector<int> missed;
    for (int i = 0; i < kChanges; ++i) {
        // Each change has a colour of its own, so a late paint of a missed one cannot pass for the
        // next. Change 1 is 0x112233; the last, 99, is 0x73e759, still within six digits.
        const uint32_t colour = 0x102030u + static_cast<uint32_t>(i) * 0x010203u;
        // Started before the script is handed over, so the figure covers script, layout, paint and
        // delivery.
        auto t0 = Clock::now();
        browser->GetMainFrame()->ExecuteJavaScript("document.body.style.background='#" + Hex(colour) + "'", "", 0);
        if (!PumpUntil([&] { return client->centre == colour; }, kPaintLimit)) {
            missed.push_back(i);
            ms.push_back(std::numeric_limits<double>::infinity());
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto shown = [](double value) {
        char text[32];
        if (std::isinf(value))
            snprintf(text, sizeof text, "miss");
        else
            snprintf(text, sizeof text, "%.1f ms", value);
        return std::string(text);
    };
    // With 100 values the median is element 50, the upper of the middle two, so 50 misses are
    // enough to make it a miss.
    printf("change-to-paint at %dx%d: median %s, min %s, max %s (%d changes, %zu missed)\n", kWidth, kHeight,
           shown(ms[ms.size() / 2]).c_str(), shown(ms.front()).c_str(), shown(ms.back()).c_str(), kChanges,
           missed.size());
    if (!missed.empty()) {
        printf("missed changes (no paint within %lld s):", static_cast<long long>(kPaintLimit.count()));
        for (int i : missed) printf(" %d", i);
        printf("\n");
    }

    // The hue is the frame time in milliseconds / 5 modulo 360, a full turn every 1800 ms, and
    // each frame asks for the next.
    browser->GetMainFrame()->ExecuteJavaScript(
        "(function f(t){document.body.style.background='hsl('+(t/5%360)+',80%,50%)';requestAnimationFrame(f);})(0)", "",
        0);
    // One second of animation goes uncounted, so the start does not weigh on the rate.
    PumpUntil([] { return false; }, std::chrono::seconds(1));
    const long before = client->paints;
    auto t0 = Clock::now();
    PumpUntil([] { return false; }, std::chrono::seconds(seconds));
    // The measured time is the divisor, since the last round of pumping can run past the requested
    // seconds.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("animating at %dx%d: %.1f paints per second over %.1f s\n", kWidth, kHeight,
           (client->paints - before) / elapsed, elapsed);

    // CEF wants references to its browsers released before CefShutdown.
    browser = nullptr;
    CefShutdown();
    return missed.empty() ? 0 : 1;
}
