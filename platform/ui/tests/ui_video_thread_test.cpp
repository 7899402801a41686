// Video frames posted from several threads while their window goes. Also
// run under ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ui_fixture.h"

using namespace SOUI;
using uitest::HeadlessUi;

namespace {

// One poster: frames of its own colour, as fast as it can, until the
// window refuses one.
struct Poster {
  explicit Poster(std::uint8_t blue) : pixels(24 * 16 * 4, blue) {
    for (size_t i = 1; i < pixels.size(); i += 4) pixels[i] = pixels[i + 1] = 0;  // blue only
  }
  std::vector<std::uint8_t> pixels;
  std::atomic<int> accepted{0};
  std::atomic<int> acceptedAfterDestroy{0};
  std::thread thread;
};

}  // namespace

TEST_F(HeadlessUi, VideoFramesPostedFromSeveralThreadsWhileTheWindowIsDestroyed) {
  SHostWnd host(u"LAYOUT:render");
  ASSERT_NE(host.Create(nullptr), nullptr);
  HWND child = CreateChildWindow(host.m_hWnd, CRect(100, 60, 140, 100), nullptr);
  ShowWindow(child, SW_SHOW);
  host.ShowWindow(SW_SHOW);
  const COLORREF before = driver->Pixel(host.m_hWnd, 120, 80);

  std::atomic<bool> destroyed{false};
  std::vector<std::unique_ptr<Poster>> posters;
  for (int i = 0; i < 4; ++i) posters.push_back(std::make_unique<Poster>(static_cast<std::uint8_t>(200 + 10 * i)));
  for (auto& p : posters) {
    p->thread = std::thread([&destroyed, child, p = p.get()] {
      const VideoFrameBgra frame{24, 16, 24 * 4, p->pixels.data()};
      for (;;) {
        const bool wasDestroyed = destroyed.load();
        if (!PostVideoFrame(child, frame, kVideoRenderFill)) break;
        ++p->accepted;
        if (wasDestroyed) ++p->acceptedAfterDestroy;
      }
    });
  }
  // The window's thread takes frames while every poster gets some through.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto allPosted = [&](int n) {
    for (auto& p : posters)
      if (p->accepted < n) return false;
    return true;
  };
  while (!allPosted(50) && std::chrono::steady_clock::now() < deadline) {
    driver->PumpUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(allPosted(50));
  driver->PumpUntilIdle();
  const COLORREF shown = driver->Pixel(host.m_hWnd, 120, 80);
  EXPECT_EQ(shown >> 8 & 0xFFFF, 0u) << std::hex << shown;  // a poster's blue
  EXPECT_GE(shown & 0xFF, 190u) << std::hex << shown;

  ASSERT_TRUE(DestroyWindow(child));
  destroyed = true;
  for (auto& p : posters) p->thread.join();
  driver->PumpUntilIdle();
  for (auto& p : posters) EXPECT_EQ(p->acceptedAfterDestroy, 0);
  EXPECT_EQ(driver->Pixel(host.m_hWnd, 120, 80), before);
}
