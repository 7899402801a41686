// Window calls made from a thread other than the window's, in both
// directions: shared by the headless and the GTK tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "soui/soui.h"

namespace uitest {

// A host that notes what its own thread handled, and anything handled elsewhere.
class HomeHost : public SOUI::SHostWnd {
 public:
  std::atomic<int> timerTicks{0};
  std::atomic<bool> handledElsewhere{false};
  std::atomic<bool> sawSize{false};
  const std::thread::id home = std::this_thread::get_id();

  SOUI::BOOL ProcessWindowMessage(SOUI::HWND h, SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp,
                                  SOUI::LRESULT& result, SOUI::DWORD id) override {
    if (std::this_thread::get_id() != home) handledElsewhere = true;
    if (msg == SOUI::WM_TIMER && wp == 5) {
      ++timerTicks;
      result = 0;
      return TRUE;
    }
    if (msg == SOUI::WM_SIZE && SOUI::LOWORD(lp) == 320) sawSize = true;
    return SOUI::SHostWnd::ProcessWindowMessage(h, msg, wp, lp, result, id);
  }
};

struct OwnedWindows {
  HomeHost* host;
  SOUI::HWND child;   // a child window of host
  SOUI::HWND other;   // a second host of the same thread
};

// Waits for a state another thread brings about, with room for a loaded machine.
template <class Pred>
bool WaitUntil(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs on a thread that does not own w; w's thread runs its loop meanwhile.
inline void CallAcross(const OwnedWindows& w) {
  using namespace SOUI;
  HWND host = w.host->m_hWnd;
  EXPECT_FALSE(IsWindowVisible(host));
  EXPECT_TRUE(MoveWindow(host, 40, 30, 320, 200));
  CRect rc;
  ASSERT_TRUE(GetWindowRect(host, &rc));
  EXPECT_EQ(rc, CRect(40, 30, 360, 230));
  ASSERT_TRUE(GetClientRect(host, &rc));
  EXPECT_EQ(rc, CRect(0, 0, 320, 200));
  EXPECT_TRUE(w.host->sawSize);  // the resize ran on the window's thread before the call returned

  EXPECT_FALSE(ShowWindow(host, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(host));
  EXPECT_FALSE(IsWindowVisible(w.child));  // the child itself is still hidden
  ShowWindow(w.child, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(w.child));
  EXPECT_TRUE(SetWindowPos(w.child, nullptr, 10, 20, 50, 40, SWP_NOZORDER));
  ASSERT_TRUE(GetWindowRect(w.child, &rc));
  EXPECT_EQ(rc, CRect(50, 50, 100, 90));
  CPoint p(1, 1);
  EXPECT_TRUE(ClientToScreen(w.child, &p));
  EXPECT_EQ(p, CPoint(51, 51));

  EXPECT_TRUE(SetWindowText(host, u"远程标题"));
  EXPECT_EQ(GetWindowText(host), SStringW(u"远程标题"));
  EXPECT_FALSE(EnableWindow(host, FALSE));
  EXPECT_FALSE(IsWindowEnabled(host));
  EXPECT_TRUE(EnableWindow(host, TRUE));
  EXPECT_TRUE(IsWindowEnabled(host));
  EXPECT_TRUE(InvalidateRect(host));
  EXPECT_TRUE(UpdateWindow(host));

  EXPECT_EQ(SetTimer(host, 5, 1), 5u);
  EXPECT_TRUE(WaitUntil([&] { return w.host->timerTicks > 0; }));
  // Another thread's kill is queued for the owner: it answers for the window.
  EXPECT_TRUE(KillTimer(host, 5));

  EXPECT_EQ(SetParent(w.child, w.other), host);
  EXPECT_EQ(GetParent(w.child), w.other);
  EXPECT_EQ(GetWindow(w.other, GW_CHILD), w.child);
  EXPECT_EQ(GetWindow(host, GW_CHILD), nullptr);
  ASSERT_TRUE(GetWindowRect(w.child, &rc));
  CRect otherRc;
  ASSERT_TRUE(GetWindowRect(w.other, &otherRc));
  EXPECT_EQ(rc.TopLeft(), CPoint(otherRc.left + 10, otherRc.top + 20));

  // What stays with the window's own thread: destroying it, and parents of another thread.
  SHostWnd mine;
  ASSERT_NE(mine.Create(nullptr), nullptr);
  EXPECT_EQ(SetParent(w.child, mine.m_hWnd), nullptr);
  EXPECT_EQ(GetParent(w.child), w.other);
  EXPECT_EQ(SetParent(host, w.other), nullptr);  // a top-level window has no parent to change
  EXPECT_FALSE(DestroyWindow(host));
  EXPECT_TRUE(IsWindow(host));
  EXPECT_EQ(WindowFromHandle(host), nullptr);
  mine.DestroyWindow();

  EXPECT_FALSE(w.host->handledElsewhere);
}

// owner makes the windows and runs its loop; caller calls across. One of them
// is this (the main) thread, the other a worker.
inline void RunCrossThreadCalls(bool windowsOnWorker) {
  using namespace SOUI;
  auto makeWindows = [](HomeHost* host, HomeHost* other) {
    EXPECT_NE(host->Create(nullptr, 0, 0, 200, 100), nullptr);
    EXPECT_NE(other->Create(nullptr, 500, 400, 100, 100), nullptr);
    HWND child = CreateChildWindow(host->m_hWnd, CRect(0, 0, 30, 30), nullptr);
    EXPECT_NE(child, nullptr);
    return OwnedWindows{host, child, other->m_hWnd};
  };
  if (windowsOnWorker) {
    std::promise<std::pair<OwnedWindows, DWORD>> made;
    std::thread worker([&] {
      HomeHost host, other;
      made.set_value({makeWindows(&host, &other), GetCurrentThreadId()});
      SMessageLoop loop;
      loop.Run();  // until the caller posts WM_QUIT to this thread
    });
    auto [windows, workerId] = made.get_future().get();
    CallAcross(windows);
    EXPECT_TRUE(PostThreadMessage(workerId, WM_QUIT));
    worker.join();
  } else {
    HomeHost host, other;
    OwnedWindows windows = makeWindows(&host, &other);
    DWORD mainId = GetCurrentThreadId();
    std::thread worker([&] {
      CallAcross(windows);
      PostThreadMessage(mainId, WM_QUIT);
    });
    SMessageLoop loop;
    loop.Run();
    worker.join();
  }
}

}  // namespace uitest
