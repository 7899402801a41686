// Frames decoded by B (and A's own pattern) shown in UI-layer windows of this
// process: the engine and the test share libsuite_ui.so's window table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "soui/controls.h"
#include "soui/headless.h"
#include "soui/soui.h"
#include "soui/video.h"
#include "video_helpers.h"
#include "xvfb_server.h"

namespace {

using namespace audiotest;
using namespace videotest;

// The uid under which B receives A's video. The wiring in SetUp and the views bound for B must
// both use it.
constexpr unsigned kAUid = 7;
// Index of the engine counter that stays 0 while no view is bound and grows as frames are shown.
constexpr int kRendered = 30;
// The child panel: the pattern's size, so the frame maps 1:1 in fit mode.
constexpr int kPanelX = 20, kPanelY = 20, kPanelW = 320, kPanelH = 240;
// 60 is more than the tolerance of 40 away from both 0 and 255, so bare background cannot pass for
// any bar, not even the black one.
const SOUI::COLORREF kPanelBackground = SOUI::RGBA(60, 60, 60);

// Pattern bars: white, yellow, cyan, green, magenta, red, blue, black.
const int kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},       {0, 0, 0}};

struct Rgb {
    int r, g, b;
};

// Whether the bars are there: each bar's centre at half height within a
// tolerance for the coding.
bool ShowsBars(const std::function<Rgb(int x, int y)>& at, std::string* why) {
    // Each bar is 40 pixels wide and is read at its centre: bar 0 at x = 20, bar 1 at 60, bar 7 at
    // 300. Half height keeps clear of the box in the lower quarter.
    for (int bar = 0; bar < 8; ++bar) {
        const int x = (2 * bar + 1) * kPanelW / 16;
        const Rgb got = at(x, kPanelH / 2);
        const int* want = kBars[bar];
        if (std::abs(got.r - want[0]) > 40 || std::abs(got.g - want[1]) > 40 || std::abs(got.b - want[2]) > 40) {
            // Written only on a mismatch, so a caller that polls keeps the reason of its latest
            // failed try.
            if (why) *why = "bar " + std::to_string(bar) + " at " + std::to_string(x) + " is " + std::to_string(got.r) + "," + std::to_string(got.g) + "," +
                            std::to_string(got.b);
            return false;
        }
    }
    return true;
}

// The box's band in the lower quarter, as a string of pixels: it moves each frame.
std::string BoxBand(const std::function<Rgb(int x, int y)>& at) {
    std::string band;
    // Reads every second pixel of row 210, giving 160 characters, with '#' where green is above
    // 200. Two bands that differ mean that the picture has moved.
    for (int x = 0; x < kPanelW; x += 2) band.push_back(at(x, kPanelH * 7 / 8).g > 200 ? '#' : '.');
    return band;
}

// A child of a host whose procedure fills its background at every paint, as
// the classroom's video panels do.
struct Panel {
    explicit Panel(const char16_t* layout = u"LAYOUT:render") : host(layout) {}
    // Separate from the constructor because ASSERT needs a function that returns void.
    void create(int x, int y) {
        // The host is 360 x 280, which leaves a margin of 20 pixels round the child.
        ASSERT_NE(host.Create(nullptr, x, y, 2 * kPanelX + kPanelW, 2 * kPanelY + kPanelH), nullptr);
        // The window procedure captures this, so a Panel must stay where it is for as long as its
        // child can receive messages.
        child = SOUI::CreateChildWindow(host.m_hWnd, SOUI::CRect(kPanelX, kPanelY, kPanelX + kPanelW, kPanelY + kPanelH),
                                        [this](SOUI::HWND h, SOUI::UINT m, SOUI::WPARAM wp, SOUI::LPARAM lp) {
                                            // This toolkit passes the render target in wp.
                                            // Returning here keeps the default procedure out of
                                            // the paint, so the fill is all that the procedure
                                            // itself draws.
                                            if (m == SOUI::WM_PAINT) {
                                                ++paints;
                                                reinterpret_cast<SOUI::IRenderTarget*>(wp)->FillSolidRect(
                                                    SOUI::CRect(0, 0, kPanelW, kPanelH), kPanelBackground);
                                                return SOUI::LRESULT(0);
                                            }
                                            return SOUI::DefWindowProc(h, m, wp, lp);
                                        });
        ASSERT_NE(child, nullptr);
        host.ShowWindow(SOUI::SW_SHOW);
        SOUI::ShowWindow(child, SOUI::SW_SHOW);
    }
    SOUI::SHostWnd host;
    SOUI::HWND child = nullptr;
    std::atomic<int> paints{0};
};

class VideoRender : public ::testing::Test {
protected:
    void SetUp() override {
        a = create(aDeviceFile);
        b = create();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        va = a->getVideoEngine();
        vb = b->getVideoEngine();
        // Each listener is named for where its data goes. toB is attached to A and passes A's
        // fragments to B; toA is attached to B and passes B's RTCP, such as key-frame requests,
        // back to A. The wiring is set before attaching, so the first callback already finds it.
        toB.receiver = vb;
        toB.uid = kAUid;
        toA.rtcpReceiver = va;
        ASSERT_EQ(va->attachListener(&toB), 0);
        ASSERT_EQ(vb->attachListener(&toA), 0);
        // The picture has the child panel's size, so the positions in ShowsBars and BoxBand need
        // no scaling.
        ASSERT_EQ(va->setSize(kPanelW, kPanelH), 0);
        ASSERT_EQ(a->startCall(), 0);
        ASSERT_EQ(b->startCall(), 0);
    }
    // Runs even when SetUp stopped at a failed ASSERT, hence the null check. Capture stops first,
    // then the views are unbound, and only then do the engines go, while the listeners and the
    // library still exist.
    void TearDown() override {
        if (a != nullptr) a->setBoolParameter("che.video.local.capture", false);
        engine.userManagerClearUserViews();
        a.reset();
        b.reset();
    }
    // Gives null if any step fails, which SetUp and the tests check. The device file object lasts
    // until the return, so it covers creation, init and initVideo.
    EnginePtr create(const std::string& json = "{\"playout\":\"null\"}") {
        DeviceFile file(json);
        EnginePtr chat(engine.createChatEngine(nullptr, nullptr));
        if (chat == nullptr || chat->init(&observer) != 0 || chat->initVideo() != 0) return nullptr;
        return chat;
    }
    // The view table belongs to the library rather than to one chat engine, so a single call
    // serves both A and B. Uid 0 is the local view, and a null view takes the binding away.
    void bind(unsigned uid, SOUI::HWND view, int mode) {
        engine.userManagerBindUserView(uid, reinterpret_cast<uintptr_t>(view), static_cast<uintptr_t>(mode), 0);
    }

    // Read once, when SetUp creates A, so a derived fixture has to change it in its constructor.
    std::string aDeviceFile = "{\"playout\":\"null\"}";
    // Members are destroyed in reverse order: the engines a and b go before the listeners and
    // observer they were given, and the library goes last.
    EngineLibrary engine;
    NullObserver observer;
    Listener toB, toA;
    EnginePtr a, b;
    IVideoEngine* va = nullptr;
    IVideoEngine* vb = nullptr;
};

class HeadlessRender : public VideoRender {
protected:
    // The application and its resources must exist before any window, and the driver needs the
    // application. The fixture's own reference to the provider is released once the application
    // has it.
    void SetUp() override {
        app = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Headless);
        auto* res = new SOUI::SResProviderFiles;
        ASSERT_TRUE(res->Init(MEDIAENGINE_UI_RES));
        ASSERT_TRUE(app->AddResProvider(res));
        res->Release();
        driver = std::make_unique<SOUI::HeadlessDriver>(*app);
        VideoRender::SetUp();
    }
    // Reverse of SetUp: the engines let go of their views while the toolkit is still there.
    void TearDown() override {
        VideoRender::TearDown();
        driver.reset();
        app.reset();
    }
    // Takes positions inside the child and adds its offset in the host. The function returned
    // refers to the panel and the fixture, so it must not outlive either. Red is in bits 16 to 23
    // of the colour, green in 8 to 15, blue in 0 to 7.
    std::function<Rgb(int, int)> pixels(Panel& panel) {
        return [this, &panel](int x, int y) {
            const SOUI::COLORREF c = driver->Pixel(panel.host.m_hWnd, kPanelX + x, kPanelY + y);
            return Rgb{static_cast<int>((c >> 16) & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF)};
        };
    }
    // Pumps this thread's windows until done holds, with room for a loaded machine.
    bool PumpUntil(const std::function<bool()>& done) {
        // Pumps before each check, so done() looks at windows that have handled everything waiting
        // for them.
        return waitFor([&] {
            driver->PumpUntilIdle();
            return done();
        });
    }
    std::unique_ptr<SOUI::SApplication> app;
    std::unique_ptr<SOUI::HeadlessDriver> driver;
};

TEST_F(HeadlessRender, TheRemoteViewShowsTheMovingPatternOverItsBackground) {
    Panel panel;
    panel.create(0, 0);
    const auto at = pixels(panel);
    driver->PumpUntilIdle();
    EXPECT_EQ(at(kPanelW / 2, kPanelH / 2).g, 60) << "the procedure's background";

    // Rendering starts before the view is bound and shows nothing meanwhile.
    ASSERT_EQ(vb->startRemoteRender(kAUid), 0);
    EXPECT_TRUE(vb->isRendering());
    ASSERT_EQ(va->startCapture(0), 0);
    // Word 29 counts the frames B has decoded. Waiting for five shows that frames do arrive, so
    // the zero in kRendered below is due to the missing view.
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), 29) >= 5; }));
    driver->PumpUntilIdle();
    EXPECT_EQ(counter(b.get(), kRendered), 0u);
    EXPECT_EQ(at(kPanelW / 2, kPanelH / 2).g, 60);

    // The view arrives (as with the join event): the next frames show.
    bind(kAUid, panel.child, SOUI::kVideoRenderFit);
    std::string why;
    ASSERT_TRUE(PumpUntil([&] { return ShowsBars(at, &why); })) << why;
    const std::string band = BoxBand(at);
    EXPECT_NE(band.find('#'), std::string::npos) << "the box";
    // The band is compared with the one taken earlier, so a single frozen frame would not pass.
    ASSERT_TRUE(PumpUntil([&] { return BoxBand(at) != band; })) << "the box moved";

    // A repaint runs the procedure; the frame stays on top.
    const int paints = panel.paints;
    SOUI::InvalidateRect(panel.child);
    driver->PumpUntilIdle();
    EXPECT_GT(panel.paints.load(), paints);
    EXPECT_TRUE(ShowsBars(at, &why)) << why;
    EXPECT_GT(counter(b.get(), kRendered), 0u);

    // Stopped, the view keeps its last frame and no more are handed over.
    ASSERT_EQ(b->setIntParameter("che.video.peer.stop_render", static_cast<int>(kAUid)), 0);
    EXPECT_FALSE(vb->isRendering());
    const uint32_t rendered = counter(b.get(), kRendered);
    const uint32_t decoded = counter(b.get(), 29);
    // Decoding goes on after the stop. Three more decoded frames give a render that had not
    // stopped the chance to raise the other counter.
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), 29) >= decoded + 3; }));
    EXPECT_EQ(counter(b.get(), kRendered), rendered);
}

TEST_F(HeadlessRender, TheLocalViewShowsTheCapturedPattern) {
    Panel panel;
    panel.create(0, 0);
    // Bound before the render starts, the reverse of the remote test's order.
    bind(0, panel.child, SOUI::kVideoRenderFill);
    ASSERT_EQ(va->startLocalRender(), 0);
    ASSERT_EQ(va->startCapture(0), 0);
    const auto at = pixels(panel);
    std::string why;
    ASSERT_TRUE(PumpUntil([&] { return ShowsBars(at, &why); })) << why;
    EXPECT_EQ(a->setBoolParameter("che.video.local.render", false), 0);
    EXPECT_FALSE(va->isRendering());
}

TEST_F(HeadlessRender, AViewThatIsNoWindowFailsTheRender) {
    // A bound handle that names no window fails the start with -1. That differs from having no
    // binding at all, where the start succeeds and waits, as the end of this test shows.
    bind(kAUid, reinterpret_cast<SOUI::HWND>(0x7777), SOUI::kVideoRenderFit);
    EXPECT_EQ(vb->startRemoteRender(kAUid), -1);
    bind(0, reinterpret_cast<SOUI::HWND>(0x7777), SOUI::kVideoRenderFit);
    EXPECT_EQ(va->startLocalRender(), -1);
    EXPECT_FALSE(va->isRendering());
    // A destroyed window is no window either.
    Panel panel;
    panel.create(0, 0);
    // The handle is copied so that the stale value can still be bound after the window is gone.
    const SOUI::HWND gone = panel.child;
    ASSERT_TRUE(SOUI::DestroyWindow(gone));
    bind(kAUid, gone, SOUI::kVideoRenderFit);
    EXPECT_EQ(vb->startRemoteRender(kAUid), -1);
    // Unbound again, the render waits for a view.
    bind(kAUid, nullptr, 0);
    EXPECT_EQ(vb->startRemoteRender(kAUid), 0);
}

// A's camera is a synthetic source in front of the real capture chain
// (decoding, conversion, scaling, rate) that a V4L2 camera goes through.
class CameraRender : public HeadlessRender {
protected:
    // Set in the constructor because SetUp creates A from this text. The source gives 640 x 360 at
    // 30 frames a second, while the fixture asks for 320 x 240 and the test for other rates, so
    // both scaling and rate reduction have work to do.
    CameraRender() {
        aDeviceFile = R"({"playout":"null","cameras":[{"id":"cam0","name":"Camera",)"
                      R"("source":"videotestsrc is-live=true pattern=red ! video/x-raw,format=YUY2,width=640,height=360,framerate=30/1"}]})";
    }
};

TEST_F(CameraRender, TheCameraReachesTheFarViewAtTheRateSet) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "GStreamer's threads synchronise through GLib, unseen by TSan";
#endif
    Panel panel;
    panel.create(0, 0);
    const auto at = pixels(panel);
    // Set before capture starts, so the first measurement is of a camera opened at this rate.
    ASSERT_EQ(va->setFrameRate(0, 12), 0);
    bind(kAUid, panel.child, SOUI::kVideoRenderFit);
    ASSERT_EQ(vb->startRemoteRender(kAUid), 0);
    ASSERT_EQ(va->startCapture(0), 0);
    EXPECT_TRUE(va->isCapturing());
    // The bounds are loose because the colour has been through conversion and lossy coding.
    ASSERT_TRUE(PumpUntil([&] {
        const Rgb c = at(kPanelW / 2, kPanelH / 2);
        return c.r > 200 && c.g < 50 && c.b < 50;
    })) << "the camera's red in B's view";
    // The first local frame is reported once and at the size set for the call, not at the camera's
    // 640 x 360.
    EXPECT_EQ(toB.copy(toB.firstLocal), (std::vector<std::array<int, 3>>{{0, kPanelW, kPanelH}}));

    // Frames rendered by B per second of the statistics' interval.
    vb->tick();
    // The first tick closes whatever came before, and the second reports the five seconds between
    // them. That is why stats[1] is examined, and it is found in toA because that listener is
    // attached to B.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    vb->tick();
    const std::vector<StatCall> stats = toA.copy(toA.stats);
    ASSERT_EQ(stats.size(), 2u);
    ASSERT_EQ(stats[1].remotes.size(), 1u);
    const auto& remote = stats[1].remotes[0].words;
    EXPECT_GE(remote[13], 4500u);
    // Word 8 counts frames and word 13 is the interval in milliseconds: 60 frames in 5000 ms give
    // 12.0. The margin accepts 9.5 to 14.5, far from the source's own 30.
    EXPECT_NEAR(remote[8] * 1000.0 / remote[13], 12.0, 2.5) << "frames rendered";

    // A new rate reopens the camera at it.
    ASSERT_EQ(va->setFrameRate(0, 6), 0);
    EXPECT_TRUE(va->isCapturing());
    const uint32_t rendered = counter(b.get(), kRendered);
    // Shows that frames still reach B after the change; the new rate itself is not measured.
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), kRendered) >= rendered + 5; }));
    a->setBoolParameter("che.video.local.capture", false);
    EXPECT_FALSE(va->isCapturing());
}

// Cameras that cannot capture: start capture answers the engine's error and the call goes on without video.
TEST_F(VideoRender, ACameraThatCannotCaptureGivesTheErrorAndTheCallGoesOn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "GStreamer's threads synchronise through GLib, unseen by TSan";
#endif
    struct Case {
        const char* name;
        const char* source;
    };
    const Case cases[] = {
        {"missing node", "v4l2src device=/dev/video-none"},
        {"not a camera", "v4l2src device=/dev/null"},
        {"refuses every format", "audiotestsrc is-live=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The source text is placed between two pieces of JSON as it stands, so a case must not
        // contain quotes or backslashes.
        EnginePtr chat = create(std::string(R"({"playout":"null","cameras":[{"id":"cam0","name":"Camera","source":")") +
                                c.source + R"("}]})");
        ASSERT_NE(chat, nullptr);
        IVideoEngine* video = chat->getVideoEngine();
        Listener sent;
        ASSERT_EQ(video->attachListener(&sent), 0);
        ASSERT_EQ(chat->startCall(), 0);
        EXPECT_EQ(video->startCapture(0), -1);
        EXPECT_FALSE(video->isCapturing());
        EXPECT_TRUE(chat->isCalling());
        // A failed start leaves nothing behind that would make a second try look like a capture
        // already running, which answers 0.
        EXPECT_EQ(video->startCapture(0), -1) << "and again";
        // Neither a first-frame report nor a fragment may come from a camera that never opened.
        EXPECT_TRUE(sent.copy(sent.firstLocal).empty());
        EXPECT_TRUE(sent.copy(sent.fragments).empty());
        EXPECT_EQ(chat->stopCall(), 0);
    }
}

// The real toolkit under a private X server: what ffmpeg grabs from the
// screen in the child's rectangle is the pattern.
TEST_F(VideoRender, AGtkHostUnderXvfbShowsTheBarsOnTheScreen) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "GTK's own threads (GLib, GIO) are not instrumented under TSan";
#endif
    if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    testsupport::XvfbServer xvfb("800x600x24");
    std::string error;
    ASSERT_TRUE(xvfb.start(&error)) << error;
    // Must come before the application is made, since GTK opens its display at that point.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto app = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Gtk);
    // Backend() tells what is really in use, which need not be what was asked for.
    if (app->Backend() != SOUI::BackendKind::Gtk) GTEST_SKIP() << "GTK could not open the display";
    auto* res = new SOUI::SResProviderFiles;
    ASSERT_TRUE(res->Init(MEDIAENGINE_UI_RES));
    ASSERT_TRUE(app->AddResProvider(res));
    res->Release();
    {
        // The inner scope ends the panel and the message loop before the application is reset.
        Panel panel;
        panel.create(60, 50);
        bind(kAUid, panel.child, SOUI::kVideoRenderFit);
        ASSERT_EQ(vb->startRemoteRender(kAUid), 0);
        ASSERT_EQ(va->startCapture(0), 0);
        // The child's corner in the host's client area, turned into screen coordinates because
        // x11grab counts from the corner of the screen. It is worked out once, so the host must
        // not move afterwards.
        SOUI::CPoint origin(kPanelX, kPanelY);
        SOUI::ClientToScreen(panel.host.m_hWnd, &origin);

        // Grabs the child's rectangle as RGB rows.
        std::string rgb;
        const auto grab = [&] {
            const std::string command = "ffmpeg -nostdin -v error -f x11grab -video_size " + std::to_string(kPanelW) + "x" +
                                        std::to_string(kPanelH) + " -i " + xvfb.display() + "+" + std::to_string(origin.x) +
                                        "," + std::to_string(origin.y) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
            // A full grab is 320 x 240 x 3 = 230400 bytes. Demanding exactly that keeps at()
            // inside the buffer for every position in the panel.
            return run(command, rgb) == 0 && rgb.size() == static_cast<size_t>(kPanelW) * kPanelH * 3;
        };
        // Reads the latest grab, so it may be used only after grab() has succeeded; the && in the
        // wait below sees to that.
        const auto at = [&](int x, int y) {
            const auto* p = reinterpret_cast<const uint8_t*>(rgb.data()) + (static_cast<size_t>(y) * kPanelW + x) * 3;
            return Rgb{p[0], p[1], p[2]};
        };
        SOUI::SMessageLoop loop;
        std::string why = "nothing grabbed";
        const bool shown = waitFor(
            [&] {
                // The windows are painted from this thread, so it must keep pumping messages. It
                // does so for 200 ms before each grab, which also limits how often ffmpeg is
                // started.
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
                while (std::chrono::steady_clock::now() < until) {
                    loop.PumpPending();
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return grab() && ShowsBars(at, &why);
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(shown) << why;
        // Frames stop first, then the view is unbound, and only then is the window destroyed. The
        // last pump handles the messages left over from that.
        a->setBoolParameter("che.video.local.capture", false);
        engine.userManagerClearUserViews();
        panel.host.DestroyWindow();
        loop.PumpPending();
    }
    // The application goes while the X server is still running; xvfb ends only when the test
    // returns.
    app.reset();
    unsetenv("DISPLAY");
}

}  // namespace
