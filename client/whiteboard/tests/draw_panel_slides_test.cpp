// Slides through the real service client against the stand-in's storage: a
// cached slide is shown at once, a downloaded one arrives from a worker
// thread and is drawn by the UI thread, a failed one leaves the page alone.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "connect_manager.h"
#include "draw_panel_fixture.h"
#include "gfx/log.h"
#include "platform_standin.h"
#include "request_fixture.h"
#include "connect_manager_testing.h"

using namespace paneltest;

namespace {

constexpr gfx::ARGB kRed = 0xFFFF0000;
constexpr gfx::ARGB kBlue = 0xFF0000FF;
constexpr gfx::ARGB kGreen = 0xFF00FF00;

class SlideTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be looked for here before anything is built on it.
    if (HasFatalFailure()) return;
    ConnectManagerTesting::resetDataFolder();
    ASSERT_TRUE(standin_.start()) << standin_.error();
    manager_ = std::make_unique<ConnectManager>(standin_.baseUrl().c_str());
    manager_->setLoadInfo("13800000001", "teacher-psw");
    ConnectManagerTesting::setCurrentLesson(*manager_, requesttest::demoLesson());
    // The address at a page's index names its slide: page 0 is slide 3 (h1_3.png in the cache,
    // slide-3.png on the server), page 1 is slide 4 and page 2 is slide 5.
    const std::vector<int> addrs{3, 4, 5};
    manager_->addSlideLocalCache("h1", "", "H", true, const_cast<std::vector<int>*>(&addrs));
    Board().pConnectManager = manager_.get();
    SizePanel(800, 450);
  }
  void TearDown() override {
    Board().pConnectManager = nullptr;
    // Joining the service client's workers answers what they still send here.
    std::atomic<bool> gone{false};
    // The manager is destroyed on a second thread while this one goes on handling sent messages.
    // With the reset made here, a worker waiting for its send to be answered and this thread
    // waiting for that worker would block each other.
    std::thread closer([&] {
      manager_.reset();
      gone = true;
    });
    SOUI::WaitHandlingSent([&] { return gone.load(); });
    // The thread must be joined before closer goes out of scope, because destroying a joinable
    // std::thread ends the process.
    closer.join();
    PanelTest::TearDown();
  }
  std::string CacheDir() { return folder_.path() + "/TaviraData/courseware/demo-lesson-1/"; }
  std::string PngBytes(gfx::ARGB colour) {
    return testsupport::readFile(MakeImage("src.png", 160, 90, colour, colour));
  }
  void SwitchTo(const std::shared_ptr<CPowerPoint>& doc) {
    // The message carries the address of the caller's shared_ptr. SendMessage returns only once
    // the window has handled it, so the reference is still valid whenever the handler reads it.
    SOUI::SendMessage(Board().hDrawWnd, kMsgSwitchPPT, reinterpret_cast<SOUI::WPARAM>(&doc));
  }

  // Declared before the manager, and so destroyed after it: the server outlives its client.
  platformstandin::PlatformStandin standin_;
  std::unique_ptr<ConnectManager> manager_;
};

}  // namespace

TEST_F(SlideTest, CachedSlideShowsAtOnce) {
  std::filesystem::create_directories(CacheDir());
  testsupport::writeFile(CacheDir() + "h1_3.png", PngBytes(kGreen));
  auto doc = std::make_shared<CPowerPoint>("h1", 5, 3, 1.78);
  SwitchTo(doc);
  // Decoded off this thread, then drawn here.
  EXPECT_TRUE(SOUI::WaitHandlingSent([&] {
    driver_->PumpUntilIdle();
    return WindowPixel(400, 200) == kGreen;
  }, kWaitLimitMs));
  // The server saw no request for the slide, so the picture can only have come from the cache
  // file.
  EXPECT_EQ(standin_.requests("/storage/slides/h1/slide-3.png").size(), 0u);
}

TEST_F(SlideTest, DownloadedSlideIsDrawnByTheUiThread) {
  standin_.putStorageFile("slides/h1/slide-4.png", PngBytes(kBlue));
  auto doc = std::make_shared<CPowerPoint>("h1", 5, 3, 1.78);
  doc->m_nCurPageIndex = 1;
  SwitchTo(doc);
  EXPECT_NE(WindowPixel(400, 200), kBlue) << "not there before the download";
  EXPECT_TRUE(SOUI::WaitHandlingSent([&] {
    driver_->PumpUntilIdle();
    return WindowPixel(400, 200) == kBlue;
  }, kWaitLimitMs));
  EXPECT_EQ(Board().ptrCurPPT, doc);
  ASSERT_TRUE(doc->HasPage(1));
  EXPECT_NE(doc->m_mapPages[1]->m_ptrImage, nullptr);
}

TEST_F(SlideTest, FailedDownloadLeavesThePreviousImage) {
  auto doc = std::make_shared<CPowerPoint>("h1", 5, 3, 1.78);
  doc->SetPageImage(2, MakeImage("old.png", 160, 90, kRed, kRed));
  Board().ptrCurPPT = doc;
  RefreshBoard();
  driver_->PumpUntilIdle();
  ASSERT_EQ(WindowPixel(400, 200), kRed);
  // The panel's own callback on a slide the storage does not have.
  std::weak_ptr<CPowerPoint> weak = doc;
  const SOUI::HWND wnd = Board().hDrawWnd;
  std::atomic<bool> done{false};
  std::string reported = "unset";
  ASSERT_EQ(manager_->loadSlide("h1", 2,
                                [&](const char*, unsigned int position, const char* path) {
                                  // The string is written before done is set and read only after
                                  // done is seen, so it needs no lock.
                                  reported = path ? path : "";
                                  OnSlideLoaded(wnd, weak, position, path);
                                  done = true;
                                },
                                0),
            0);
  ASSERT_TRUE(SOUI::WaitHandlingSent([&] { return done.load(); }, kWaitLimitMs));
  EXPECT_EQ(reported, "");
  driver_->PumpUntilIdle();
  EXPECT_EQ(WindowPixel(400, 200), kRed);
  // The empty path reported for the failure has not replaced the path the page already had.
  EXPECT_EQ(doc->m_mapPages[2]->m_strImagePath.empty(), false);
}

TEST_F(SlideTest, SlideArrivingAfterASwitchGoesToItsOwnDocument) {
  standin_.putStorageFile("slides/h1/slide-5.png", PngBytes(kBlue));
  auto doc = std::make_shared<CPowerPoint>("h1", 5, 3, 1.78);
  doc->m_nCurPageIndex = 2;
  SwitchTo(doc);
  // The blank board is shown before the slide's hand-over can run here.
  auto board = std::make_shared<CPowerPoint>(kDraftboardName, kDraftboardId, 1, 1.78);
  SwitchTo(board);
  ASSERT_TRUE(SOUI::WaitHandlingSent(
      [&] {
        driver_->PumpUntilIdle();
        // The wait looks at the document that asked for the slide, since the window shows the
        // board by now and its pixels would not tell when the slide arrived.
        return doc->HasPage(2) && doc->m_mapPages[2]->m_ptrImage != nullptr;
      },
      kWaitLimitMs));
  EXPECT_EQ(Board().ptrCurPPT, board);
  EXPECT_EQ(board->m_mapPages[0]->m_ptrImage, nullptr) << "the board's page keeps no slide";
  // One more round of messages lets a repaint caused by the late slide happen before the pixel is
  // read.
  driver_->PumpUntilIdle();
  EXPECT_EQ(WindowPixel(400, 200), 0xFFFFFFFFu);
}

TEST_F(SlideTest, ASlideIsDecodedOffTheWindowsThread) {
  // A damaged cached slide: the decoder's refusal is logged by the thread
  // that decoded it, which must not be this one, the window's.
  std::mutex mutex;
  std::vector<std::thread::id> decoders;
  // The sink runs on whichever thread logs, hence the lock. Filtering by file name keeps unrelated
  // log lines out of the count.
  gfx::SetLogSink([&](const std::string& line) {
    if (line.find("h1_3.png") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mutex);
    decoders.push_back(std::this_thread::get_id());
  });
  std::filesystem::create_directories(CacheDir());
  // The bytes begin with the PNG signature, but no image follows it, so the decoder has something
  // to refuse.
  testsupport::writeFile(CacheDir() + "h1_3.png", "\x89PNG\r\n\x1a\n not an image");
  auto doc = std::make_shared<CPowerPoint>("h1", 5, 3, 1.78);
  SwitchTo(doc);
  EXPECT_TRUE(SOUI::WaitHandlingSent([&] {
    driver_->PumpUntilIdle();
    // A failed decode still puts an image object on the page, one whose IsOk is false, so the wait
    // can end on a non-null pointer.
    return doc->HasPage(0) && doc->m_mapPages[0]->m_ptrImage != nullptr;
  }, kWaitLimitMs));
  // The sink refers to locals of this test, so it is taken out before an assertion below can
  // return early.
  gfx::SetLogSink(nullptr);
  EXPECT_FALSE(doc->m_mapPages[0]->m_ptrImage->IsOk());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(decoders.size(), 1u);
  EXPECT_NE(decoders[0], std::this_thread::get_id());
}
