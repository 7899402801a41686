// Window calls across threads, mutual sends, and thread messages with
// GetMessage. Also run under ThreadSanitizer.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "cross_thread_calls.h"
#include "soui/soui.h"

using namespace SOUI;

namespace {

// A headless application on the real clock: timers fire by themselves.
class CrossThreadUi : public ::testing::Test {
 protected:
  void SetUp() override { app = std::make_unique<SApplication>(BackendKind::Headless); }
  void TearDown() override { app.reset(); }
  std::unique_ptr<SApplication> app;
};

constexpr UINT kStep = WM_USER + 1;
constexpr UINT kPing = WM_USER + 2;

// One side of the mutual-send test: each step sends to the other side's
// window and moves, shows and reads it; each ping it gets resizes the
// sender's window while the sender waits (its place and visibility are the
// stepping side's alone, so the reads are exact).
class Side : public SHostWnd {
 public:
  std::atomic<HWND> peer{nullptr};
  std::atomic<DWORD> peerThread{0};
  std::atomic<int>* finished = nullptr;
  int rounds = 0;
  int wrongAnswers = 0;
  int wrongReads = 0;
  static constexpr int kRounds = 150;

  BOOL ProcessWindowMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD id) override {
    if (msg == kPing) {
      // A call into the sender's own window while the sender waits for this answer.
      ::SOUI::SetWindowPos(peer, nullptr, 0, 0, 100 + static_cast<int>(wp % 7), 100, SWP_NOMOVE | SWP_NOZORDER);
      result = static_cast<LRESULT>(wp) + 1;
      return TRUE;
    }
    if (msg == kStep) {
      HWND other = peer;
      ++rounds;
      if (::SOUI::SendMessage(other, kPing, static_cast<WPARAM>(rounds)) != rounds + 1) ++wrongAnswers;
      ::SOUI::SetWindowPos(other, nullptr, 0, rounds, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      ::SOUI::ShowWindow(other, rounds % 2 ? SW_SHOW : SW_HIDE);
      CRect rc;
      if (!::SOUI::GetWindowRect(other, &rc) || rc.top != rounds || ::SOUI::IsWindowVisible(other) != (rounds % 2 == 1))
        ++wrongReads;
      if (rounds < kRounds) {
        PostMessage(kStep);
      } else if (finished->fetch_add(1) == 1) {
        // The last side to finish ends both loops; until then each keeps answering.
        PostThreadMessage(peerThread, WM_QUIT);
        PostThreadQuit(0);
      }
      result = 0;
      return TRUE;
    }
    return SHostWnd::ProcessWindowMessage(h, msg, wp, lp, result, id);
  }
};

}  // namespace

TEST_F(CrossThreadUi, WindowCallsFromAnotherThreadRunOnTheWindowsThread) {
  for (bool onWorker : {true, false}) {
    SCOPED_TRACE(onWorker ? "windows on a worker, calls from the main thread" : "windows on the main thread, calls from a worker");
    uitest::RunCrossThreadCalls(onWorker);
  }
}

TEST_F(CrossThreadUi, TwoThreadsSendingToEachOtherWhileTheirWindowsAreCalledDoNotDeadlock) {
  std::atomic<int> finished{0};
  Side mine;
  ASSERT_NE(mine.Create(nullptr), nullptr);
  mine.finished = &finished;
  std::promise<std::pair<HWND, DWORD>> theirs;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  Side* theirSide = nullptr;
  std::thread worker([&] {
    Side side;
    side.Create(nullptr);
    side.finished = &finished;
    side.peer = mine.m_hWnd;
    side.peerThread = 0;
    theirSide = &side;
    theirs.set_value({side.m_hWnd, GetCurrentThreadId()});
    started.wait();
    side.PostMessage(kStep);
    SMessageLoop loop;
    loop.Run();
    EXPECT_EQ(side.rounds, Side::kRounds);
    EXPECT_EQ(side.wrongAnswers, 0);
    EXPECT_EQ(side.wrongReads, 0);
  });
  auto [peer, peerThread] = theirs.get_future().get();
  mine.peer = peer;
  mine.peerThread = peerThread;
  theirSide->peerThread = GetCurrentThreadId();
  go.set_value();
  mine.PostMessage(kStep);
  SMessageLoop loop;
  loop.Run();
  worker.join();
  EXPECT_EQ(mine.rounds, Side::kRounds);
  EXPECT_EQ(mine.wrongAnswers, 0);
  EXPECT_EQ(mine.wrongReads, 0);
}

TEST_F(CrossThreadUi, ThreadMessagesReachGetMessageInOrderWhileSendsAreHandled) {
  struct Got { UINT msg; WPARAM wp; LPARAM lp; HWND hwnd; };
  std::promise<std::pair<DWORD, HWND>> ready;
  std::vector<Got> got;
  std::atomic<std::thread::id> sendHandledOn{};
  std::thread worker([&] {
    class Wnd : public SHostWnd {
     public:
      std::atomic<std::thread::id>* seen;
      BOOL ProcessWindowMessage(HWND h, UINT m, WPARAM wp, LPARAM lp, LRESULT& r, DWORD id) override {
        if (m == kPing) { *seen = std::this_thread::get_id(); r = 42; return TRUE; }
        return SHostWnd::ProcessWindowMessage(h, m, wp, lp, r, id);
      }
    } wnd;
    wnd.seen = &sendHandledOn;
    wnd.Create(nullptr);
    ready.set_value({GetCurrentThreadId(), wnd.m_hWnd});
    MSG m;
    while (GetMessage(&m)) {
      got.push_back({m.message, m.wParam, m.lParam, m.hwnd});
      DispatchMessage(&m);
    }
    got.push_back({m.message, m.wParam, m.lParam, m.hwnd});
  });
  auto [id, wnd] = ready.get_future().get();
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_FALSE(PostThreadMessage(0x7fffffff, 1524));  // no such thread
  // While the worker waits in GetMessage, a send to its window is handled there.
  EXPECT_EQ(SendMessage(wnd, kPing), 42);
  EXPECT_NE(sendHandledOn.load(), std::this_thread::get_id());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PostThreadMessageW(id, 1524, static_cast<WPARAM>(i), 100 + i));
  EXPECT_TRUE(PostMessage(wnd, 1526, 7));
  EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 3));
  worker.join();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].msg, 1524u);
    EXPECT_EQ(got[i].wp, static_cast<WPARAM>(i));
    EXPECT_EQ(got[i].lp, 100 + i);
    EXPECT_EQ(got[i].hwnd, nullptr);
  }
  EXPECT_EQ(got[3].msg, 1526u);
  EXPECT_EQ(got[3].hwnd, wnd);
  EXPECT_EQ(got[4].msg, WM_QUIT);
  EXPECT_EQ(got[4].wp, 3u);
  // The thread and its queue are gone.
  EXPECT_FALSE(PostThreadMessage(id, 1524));
}

namespace {

// Counts what reaches it, and on which thread.
class SendCounter : public SHostWnd {
 public:
  std::vector<UINT> handled;
  bool elsewhere = false;
  const std::thread::id home = std::this_thread::get_id();
  BOOL ProcessWindowMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD id) override {
    if (msg >= WM_USER) {
      if (std::this_thread::get_id() != home) elsewhere = true;
      handled.push_back(msg);
      result = static_cast<LRESULT>(wp) + 1;
      return TRUE;
    }
    return SHostWnd::ProcessWindowMessage(h, msg, wp, lp, result, id);
  }
};

}  // namespace

TEST_F(CrossThreadUi, WaitHandlingSentAnswersSendsButTakesNothingPosted) {
  SendCounter wnd;
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  ASSERT_TRUE(PostMessage(wnd.m_hWnd, kPing));
  std::atomic<bool> finished{false};
  std::vector<LRESULT> answers;
  // The worker's last act is a send, so a plain join here would never return.
  std::thread worker([&] {
    for (WPARAM i = 0; i < 3; ++i) answers.push_back(SendMessage(wnd.m_hWnd, kStep, i));
    finished = true;
  });
  EXPECT_TRUE(WaitHandlingSent([&] { return finished.load(); }));
  worker.join();
  EXPECT_EQ(answers, (std::vector<LRESULT>{1, 2, 3}));
  EXPECT_EQ(wnd.handled, (std::vector<UINT>{kStep, kStep, kStep}));  // the posted ping still waits
  EXPECT_FALSE(wnd.elsewhere);
  MSG m;
  ASSERT_TRUE(GetMessage(&m, wnd.m_hWnd));
  EXPECT_EQ(m.message, kPing);

  // A condition that never comes true ends with the limit.
  EXPECT_FALSE(WaitHandlingSent([] { return false; }, 20));
  EXPECT_TRUE(WaitHandlingSent(nullptr, 0));
  wnd.DestroyWindow();
}
