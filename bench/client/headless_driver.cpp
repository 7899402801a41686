// Plain headless Chromium driven over DevTools as LmClient's browser layer
// drives it, without the client: the same browser program started with the
// same switches, one page target per address, each sized, screencast as PNG
// and navigated; the last page's frames (the page in front) are drawn into an
// X window of that size, so the same screen poller times both. Runs until
// SIGTERM or SIGINT.
// Usage: client_bench_headless WIDTHxHEIGHT URL [URL...]

// Before Xlib, whose macros (Bool, ...) would rename the browser layer's names.
#include "chromium_engine_impl.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devtools_client.h"
#include "png_frame.h"
#include "text.h"
#include "trust_store.h"

extern char** environ;
using browser_internal::DevToolsClient;

namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

std::mutex gMutex;
std::condition_variable gCv;
std::vector<uint8_t> gFrame;
int gFrameW = 0, gFrameH = 0;
bool gNewFrame = false;

}  // namespace

int main(int argc, char** argv) {
    int width = 0, height = 0;
    if (argc < 3 || sscanf(argv[1], "%dx%d", &width, &height) != 2) {
        fprintf(stderr, "usage: %s WIDTHxHEIGHT URL [URL...]\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    char profile[] = "/tmp/client-bench-profile-XXXXXX";
    if (!mkdtemp(profile)) return 2;

    // The program the client's browser layer starts: the browser itself, not
    // the distribution's launcher script, whose shell steps and extra switches
    // the client's start never pays.
    std::vector<std::string> args{browser_internal::ChromiumProgram()};
    for (auto& s : browser_internal::BrowserSwitches()) args.push_back(std::move(s));
    args.push_back(std::string("--user-data-dir=") + profile);
    // The client keeps its disk cache and its browser's trust home (the
    // stand-in's authority in a certificate database, built once) in its
    // cache folder between starts; the peer keeps both in one of its own for
    // the bench's runs, and verifies certificates as the client's browser does.
    const char* tmp = getenv("TMPDIR");
    const std::string cache = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/client-bench-cache";
    mkdir(cache.c_str(), 0700);
    args.push_back("--disk-cache-dir=" + cache);
    std::string home, trust_error;
    if (!browser_internal::PrepareTrustHome(cache, std::string(profile) + "/home", &home, &trust_error) &&
        !trust_error.empty()) {
        fprintf(stderr, "no trust home: %s\n", trust_error.c_str());
        return 2;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (home.empty() || strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    if (!home.empty()) env.push_back("HOME=" + home);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // The switches the client's application adds (all it asks for but the
    // certificate errors the browser layer never ignores), in its order.
    for (const char* s : {"--disable-gpu", "--allow-running-insecure-content", "--enable-media-stream",
                          "--enable-usermedia-screen-capturing", "--renderer-process-limit=1"})
        args.push_back(s);
    args.push_back("about:blank");
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int err[2];
    if (pipe(err) != 0) return 2;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    pid_t chromium = -1;
    if (posix_spawnp(&chromium, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) return 2;
    close(err[1]);

    // The window is made while Chromium starts, as the client's is.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    const int screen = DefaultScreen(d);
    Window win = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, 0, WhitePixel(d, screen));
    XMapWindow(d, win);
    XFlush(d);

    std::string ws, pending;
    char chunk[4096];
    while (ws.empty()) {
        const ssize_t n = read(err[0], chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        const size_t at = pending.find("DevTools listening on ");
        const size_t nl = at == std::string::npos ? std::string::npos : pending.find('\n', at);
        if (nl != std::string::npos) ws = pending.substr(at + 22, nl - at - 22);
    }
    DevToolsClient dt;
    std::string shown_session;
    if (ws.empty() || !dt.Connect(ws, [&](const std::string& method, const Json::Value& p, const std::string& session) {
            if (method != "Page.screencastFrame") return;
            Json::Value ack(Json::objectValue);
            ack["sessionId"] = p["sessionId"];
            dt.Send("Page.screencastFrameAck", ack, session);
            {
                std::lock_guard<std::mutex> lock(gMutex);
                if (session != shown_session) return;
            }
            std::string png;
            std::vector<uint8_t> px;
            int w = 0, h = 0;
            if (!browser_internal::Base64Decode(p["data"].asString(), png) ||
                !browser_internal::DecodePngToBgra(png, px, w, h))
                return;
            std::lock_guard<std::mutex> lock(gMutex);
            gFrame.swap(px);
            gFrameW = w;
            gFrameH = h;
            gNewFrame = true;
            gCv.notify_all();
        })) {
        fprintf(stderr, "no DevTools connection\n");
        kill(chromium, SIGKILL);
        return 1;
    }

    for (int i = 2; i < argc; ++i) {
        Json::Value p(Json::objectValue), r;
        p["url"] = "about:blank";
        if (!dt.Call("Target.createTarget", p, "", &r, 30000)) return 1;
        Json::Value a(Json::objectValue);
        a["targetId"] = r["targetId"];
        a["flatten"] = true;
        if (!dt.Call("Target.attachToTarget", a, "", &r, 30000)) return 1;
        const std::string session = r["sessionId"].asString();
        if (i == argc - 1) {
            std::lock_guard<std::mutex> lock(gMutex);
            shown_session = session;
        }
        Json::Value m(Json::objectValue);
        m["width"] = width;
        m["height"] = height;
        m["deviceScaleFactor"] = 1;
        m["mobile"] = false;
        dt.Send("Emulation.setDeviceMetricsOverride", m, session);
        dt.Send("Page.enable", Json::Value(Json::objectValue), session);
        Json::Value sc(Json::objectValue);
        sc["format"] = "png";
        sc["everyNthFrame"] = 1;
        sc["maxWidth"] = width;
        sc["maxHeight"] = height;
        dt.Send("Page.startScreencast", sc, session);
        Json::Value nav(Json::objectValue);
        nav["url"] = argv[i];
        dt.Send("Page.navigate", nav, session);
    }

    GC gc = XCreateGC(d, win, 0, nullptr);
    while (!gStop) {
        std::vector<uint8_t> px;
        int w = 0, h = 0;
        {
            std::unique_lock<std::mutex> lock(gMutex);
            gCv.wait_for(lock, std::chrono::milliseconds(100), [] { return gNewFrame; });
            if (!gNewFrame) continue;
            gNewFrame = false;
            px.swap(gFrame);
            w = gFrameW;
            h = gFrameH;
        }
        XImage* img = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                   ZPixmap, 0, reinterpret_cast<char*>(px.data()), static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 32, w * 4);
        XPutImage(d, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        img->data = nullptr;
        XDestroyImage(img);
        XFlush(d);
    }
    dt.Close();
    kill(chromium, SIGTERM);
    waitpid(chromium, nullptr, 0);
    XCloseDisplay(d);
    std::string rm = std::string("rm -rf ") + profile;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
