// Pictures in the UI layer's windows: the camera test's preview, and a call
// between two peers of this process with own and far pictures in panels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "soui/controls.h"
#include "soui/headless.h"
#include "soui/soui.h"
#include "tandema_test_support.h"
#include "test_support.h"

using namespace tandematest;

namespace {

constexpr int kW = 320, kH = 240;
const SOUI::COLORREF kBackground = SOUI::RGBA(60, 60, 60);

// A host with one child panel of the pictures' size (fitted 1:1) whose
// procedure paints it grey, as the classroom's video panels do.
struct Panel {
    Panel() : host(u"LAYOUT:render") {
        host.Create(nullptr, 0, 0, kW, kH);
        child = SOUI::CreateChildWindow(host.m_hWnd, SOUI::CRect(0, 0, kW, kH),
                                        [](SOUI::HWND h, SOUI::UINT m, SOUI::WPARAM wp, SOUI::LPARAM lp) {
                                            if (m == SOUI::WM_PAINT) {
                                                reinterpret_cast<SOUI::IRenderTarget*>(wp)->FillSolidRect(
                                                    SOUI::CRect(0, 0, kW, kH), kBackground);
                                                return SOUI::LRESULT(0);
                                            }
                                            return SOUI::DefWindowProc(h, m, wp, lp);
                                        });
        host.ShowWindow(SOUI::SW_SHOW);
        SOUI::ShowWindow(child, SOUI::SW_SHOW);
    }
    SOUI::SHostWnd host;
    SOUI::HWND child = nullptr;
};

class PeerWindows : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Headless);
        auto* res = new SOUI::SResProviderFiles;
        ASSERT_TRUE(res->Init(PEERCONNECTION_UI_RES));
        ASSERT_TRUE(app->AddResProvider(res));
        res->Release();
        driver = std::make_unique<SOUI::HeadlessDriver>(*app);
    }
    void TearDown() override {
        StopVideoCaptureTest();
        UnWebrtcModule();
        driver.reset();
        app.reset();
    }

    // The moving bar (bright, 32 pixels wide) shows: a bright column at half height.
    int barAt(Panel& panel) {
        for (int x = 0; x < kW; x += 4) {
            const SOUI::COLORREF c = driver->Pixel(panel.host.m_hWnd, x, kH / 2);
            if (((c >> 8) & 0xFF) > 200) return x;
        }
        return -1;
    }
    // Pumps the windows until the bar shows at two places in turn.
    bool showsMovingBar(Panel& panel) {
        int first = -1;
        return pumpUntil([&] {
            const int x = barAt(panel);
            if (first < 0) first = x;
            return x >= 0 && first >= 0 && x != first;
        });
    }
    bool pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            driver->PumpUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<SOUI::SApplication> app;
    std::unique_ptr<SOUI::HeadlessDriver> driver;
};

double mediaNumber(int peer, const char* key) {
    Json state = debugState();
    const cJSON* media = cJSON_GetObjectItemCaseSensitive(findPeer(state.get(), peer), "media");
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(media, key);
    return cJSON_IsNumber(n) ? n->valuedouble : -1;
}

TEST_F(PeerWindows, TheCameraTestShowsTheCameraInItsWindow) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("devices.json"),
                           R"({"cameras": [{"name": "Desk camera", "id": "cam0"}], "microphones": []})");
    setenv("TANDEMA_DEVICES", dir.file("devices.json").c_str(), 1);
    Panel panel;
    driver->PumpUntilIdle();
    EXPECT_EQ(barAt(panel), -1) << "nothing before the test";
    ASSERT_EQ(StartVideoCaptureTest(36, "cam0", panel.child), 0);
    EXPECT_TRUE(showsMovingBar(panel));
    EXPECT_EQ(StopVideoCaptureTest(), 0);
    unsetenv("TANDEMA_DEVICES");
}

// Peer 1 calls peer 2 in this process; each panel shows what it should, and
// a hidden far picture is decoded but no longer drawn.
TEST_F(PeerWindows, OwnAndFarPicturesShowInTheirPanels) {
    Panel own1, far1, far2;
    EventLog log;
    log.hook = [](int event, const TandemaPeerSignal& record) {
        TandemaPeerSignal copy = record;
        copy.peer_id = 3 - record.peer_id;
        copy.reserved = -1;
        if (event == TANDEMA_EVENT_READY_FOR_OFFER && record.peer_id == 1) CreateOffer(1);
        if (event == TANDEMA_EVENT_LOCAL_DESCRIPTION) SetRemoteSdp(&copy);
        if (event == TANDEMA_EVENT_LOCAL_CANDIDATE) AddIceCandidate(&copy);
    };
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_EQ(InitPeerConnection(2, nullptr, far2.child, 2), 0);
    ASSERT_EQ(InitPeerConnection(1, own1.child, far1.child, 2), 0);
    EXPECT_TRUE(showsMovingBar(own1)) << "own preview";
    EXPECT_TRUE(showsMovingBar(far1)) << "far picture at 1";
    EXPECT_TRUE(showsMovingBar(far2)) << "far picture at 2";

    ASSERT_EQ(MuteRemoteVideo(2, 1), 0);
    const double shown = mediaNumber(2, "video_shown");
    const double decoded = mediaNumber(2, "video_frames");
    // A hidden picture: still decoded, no longer handed to the panel.
    EXPECT_TRUE(pumpUntil([&] { return mediaNumber(2, "video_frames") >= decoded + 10; }));
    EXPECT_LE(mediaNumber(2, "video_shown"), shown + 1) << "one frame may have been on its way";
    EXPECT_EQ(UnInitPeerConnection(1), 0);
    EXPECT_EQ(UnInitPeerConnection(2), 0);
}

// With two live connections and a callback waiting for the caller's lock,
// UnWebrtcModule tears everything down and returns; the module starts again.
TEST_F(PeerWindows, StoppingWithLiveConnectionsWaitsForNoCallback) {
    std::mutex callerLock;
    std::atomic<bool> blockNext{false}, blocked{false}, finished{false}, quiet{false};
    EventLog log;
    log.hook = [&](int event, const TandemaPeerSignal& record) {
        if (quiet) return;  // the log may go while a callback runs: none may be long then
        if (blockNext && event == TANDEMA_EVENT_READY_FOR_OFFER && record.peer_id == 9) {
            blocked = true;
            {
                std::lock_guard<std::mutex> wait(callerLock);  // as the classroom's callback does
            }
            finished = true;
            return;
        }
        TandemaPeerSignal copy = record;
        copy.peer_id = 3 - record.peer_id;
        copy.reserved = -1;
        if (event == TANDEMA_EVENT_READY_FOR_OFFER && record.peer_id == 1) CreateOffer(1);
        if (event == TANDEMA_EVENT_LOCAL_DESCRIPTION) SetRemoteSdp(&copy);
        if (event == TANDEMA_EVENT_LOCAL_CANDIDATE) AddIceCandidate(&copy);
    };
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_EQ(InitPeerConnection(2, nullptr, nullptr, 2), 0);
    ASSERT_EQ(InitPeerConnection(1, nullptr, nullptr, 2), 0);
    ASSERT_TRUE(pumpUntil([] { return mediaNumber(1, "video_frames") > 5 && mediaNumber(2, "video_frames") > 5; }));
    {
        std::lock_guard<std::mutex> hold(callerLock);
        blockNext = true;
        ASSERT_EQ(InitPeerConnection(9, nullptr, nullptr, 1), 0);
        ASSERT_TRUE(pumpUntil([&] { return blocked.load(); }));
        EXPECT_EQ(UnWebrtcModule(), 0);
        Json state = debugState();
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(state.get(), "peers")), 0);
        EXPECT_EQ(AddIceCandidate(nullptr), -1);
        EXPECT_EQ(CreateOffer(1), -1) << "connections are gone";
    }
    // The callback ends once the lock is free; this test's locals outlive it.
    ASSERT_TRUE(pumpUntil([&] { return finished.load(); }));
    blockNext = false;
    quiet = true;
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    EXPECT_EQ(InitPeerConnection(1, nullptr, nullptr, 2), 0);
}

}  // namespace
