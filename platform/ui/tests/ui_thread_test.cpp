// Cross-thread messages, timers, the idle pass and the end of Run.
#include <atomic>
#include <thread>
#include <vector>

#include "ui_fixture.h"

using namespace SOUI;
using uitest::HeadlessUi;

namespace {

// A window without layout that records what reaches it.
class Recorder : public SHostWnd {
 public:
  std::vector<UINT> messages;
  // Runs parallel to messages: the same index gives the wParam of that message. For WM_TIMER that
  // is the timer's id.
  std::vector<WPARAM> params;
  // The thread that handled the latest recorded message.
  std::thread::id handlerThread;
  // Runs inside the handler, and its return value becomes the message's result, which a waiting
  // SendMessage receives. Left empty, the result is 0.
  std::function<LRESULT(UINT, WPARAM, LPARAM)> onUser;

  // Takes messages numbered 1125 and up plus WM_TIMER, which lies below that range. They are
  // recorded and stop here; everything else goes on to SHostWnd, which the window needs for its
  // normal life.
  BOOL ProcessWindowMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD id) override {
    if (msg >= 1125 || msg == WM_TIMER) {
      messages.push_back(msg);
      params.push_back(wp);
      handlerThread = std::this_thread::get_id();
      result = onUser ? onUser(msg, wp, lp) : 0;
      return TRUE;
    }
    return SHostWnd::ProcessWindowMessage(h, msg, wp, lp, result, id);
  }
};

class CountingLoop : public SMessageLoop {
 public:
  explicit CountingLoop(std::function<void(int)> idle) : idle_(std::move(idle)) {}
  // Reports the count, then returns FALSE, the usual answer for no more idle work.
  BOOL OnIdle(int count) override {
    idle_(count);
    return FALSE;
  }

 private:
  std::function<void(int)> idle_;
};

class CountingFactory : public IMsgLoopFactory {
 public:
  explicit CountingFactory(std::function<void(int)> idle) : idle_(std::move(idle)) {}
  // The loop gets its own copy of the callback, so it does not depend on the factory staying
  // alive.
  SMessageLoop* CreateMsgLoop() override { return new CountingLoop(idle_); }
  // Gives up the reference from new instead of deleting, as the loop is reference counted.
  void DestoryMsgLoop(SMessageLoop* loop) override { loop->Release(); }

 private:
  std::function<void(int)> idle_;
};

}  // namespace

TEST_F(HeadlessUi, CrossThreadSendBlocksUntilHandledAndPostsKeepTheirOrder) {
  Recorder wnd;
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  int stackValue = 0;
  wnd.onUser = [&](UINT msg, WPARAM wp, LPARAM) -> LRESULT {
    if (msg == 1130) {
      *reinterpret_cast<int*>(wp) = 42;  // the sender's stack is valid while it waits
      return 7;
    }
    // Destroying the main window is what ends Run.
    if (msg == 1150) wnd.DestroyWindow();
    return 0;
  };
  std::atomic<LRESULT> sendResult{0};
  std::atomic<bool> sawValue{false};
  std::thread worker([&] {
    for (WPARAM i = 0; i < 50; ++i) PostMessage(wnd.m_hWnd, 2025, i);
    // Blocks until this window's thread pumps messages in Run. The value is read only after the
    // send returns, so the plain int needs no lock.
    sendResult = SendMessage(wnd.m_hWnd, 1130, reinterpret_cast<WPARAM>(&stackValue));
    sawValue = stackValue == 42;
    // Posted last, so the window outlives the 50 posts and the send.
    PostMessage(wnd.m_hWnd, 1150);
  });
  int code = app->Run(wnd.m_hWnd);
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sendResult.load(), 7);
  EXPECT_TRUE(sawValue.load());
  EXPECT_EQ(wnd.handlerThread, std::this_thread::get_id());
  std::vector<WPARAM> posted;
  // The recorder also holds 1130 and 1150, so the posts are picked out before their order is
  // checked.
  for (size_t i = 0; i < wnd.messages.size(); ++i)
    if (wnd.messages[i] == 2025) posted.push_back(wnd.params[i]);
  ASSERT_EQ(posted.size(), 50u);
  for (WPARAM i = 0; i < 50; ++i) EXPECT_EQ(posted[i], i);
  // Once the window is gone, sends return 0 at once and posts fail.
  EXPECT_EQ(SendMessage(wnd.m_hWnd, 1130, 0), 0);
  EXPECT_FALSE(PostMessage(reinterpret_cast<HWND>(0x7777), 1130));
}

TEST_F(HeadlessUi, SendsBetweenTwoThreadsDoNotDeadlock) {
  Recorder ui;
  ASSERT_NE(ui.Create(nullptr), nullptr);
  std::atomic<HWND> workerWnd{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<LRESULT> nested{0};
  std::thread worker([&] {
    Recorder w;
    w.onUser = [](UINT, WPARAM, LPARAM) -> LRESULT { return 99; };
    w.Create(nullptr);
    // Published before the send, because the main thread waits for this handle and would otherwise
    // have nothing to send back to.
    workerWnd = w.m_hWnd;
    // While this send waits, the UI thread sends back to this thread.
    SendMessage(ui.m_hWnd, 1131);
    SMessageLoop loop;
    while (!stop) {
      loop.PumpPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!workerWnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The worker may already be waiting in its send, but 1131 is handled only once this thread pumps
  // in Run, so setting the handler here is in time.
  ui.onUser = [&](UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == 1131) {
      // The worker is itself blocked in SendMessage and has to answer 1132 from inside that wait.
      // If it did not, both threads would wait for each other.
      nested = SendMessage(workerWnd, 1132);
      ui.DestroyWindow();
    }
    return 0;
  };
  app->Run(ui.m_hWnd);
  // Set only after Run has returned; until then the worker keeps pumping for its window.
  stop = true;
  worker.join();
  EXPECT_EQ(nested.load(), 99);
}

TEST_F(HeadlessUi, TimersFireEachPeriodUntilKilled) {
  Recorder wnd;
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  wnd.SetTimer(1, 1000);
  wnd.SetTimer(3, 60000);
  // Timer 1 is due at 1000, 2000 and 3000 ms, which gives three ticks; timer 3 is not due before
  // 60000.
  driver->AdvanceClock(3500);
  EXPECT_EQ(std::count(wnd.params.begin(), wnd.params.end(), 1u), 3);
  EXPECT_EQ(std::count(wnd.params.begin(), wnd.params.end(), 3u), 0);
  wnd.KillTimer(1);
  // The clock now stands at 63500, past the single tick of timer 3 at 60000.
  driver->AdvanceClock(60000);
  EXPECT_EQ(std::count(wnd.params.begin(), wnd.params.end(), 1u), 3);
  EXPECT_EQ(std::count(wnd.params.begin(), wnd.params.end(), 3u), 1);
  // Setting a running timer again restarts its period.
  wnd.SetTimer(3, 60000);
  // Restarted at 63500, the timer is next due at 123500, and this stops 1 ms short. On its old
  // schedule it would have fired at 120000.
  driver->AdvanceClock(59999);
  EXPECT_EQ(std::count(wnd.params.begin(), wnd.params.end(), 3u), 1);
}

// Another thread sets and kills timers without waiting for the owner, which
// may be busy, or joining that very thread; a gone window takes none.
TEST_F(HeadlessUi, TimersSetFromAnotherThreadDoNotWaitForTheOwner) {
  Recorder wnd;
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  // A copy of the handle, for use after the window has been destroyed.
  const HWND h = wnd.m_hWnd;
  std::thread([h] {
    EXPECT_EQ(SetTimer(h, 5, 1000), 5u);
    EXPECT_EQ(SetTimer(h, 6, 1000), 6u);
    EXPECT_TRUE(KillTimer(h, 6));
  }).join();  // the owner pumps nothing meanwhile
  // Timer 5 fires at 1000 and 2000 ms; timer 6 was killed before the clock moved.
  driver->AdvanceClock(2500);
  EXPECT_EQ(std::count(wnd.params.begin(), wnd.params.end(), 5u), 2);
  EXPECT_EQ(std::count(wnd.params.begin(), wnd.params.end(), 6u), 0);
  wnd.DestroyWindow();
  std::thread([h] { EXPECT_EQ(SetTimer(h, 7, 10), 0u); }).join();
}

TEST_F(HeadlessUi, IdlePassRunsAfterMessagesAndRunEndsWithTheMainWindow) {
  Recorder wnd;
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  std::vector<std::string> order;
  wnd.onUser = [&](UINT, WPARAM, LPARAM) -> LRESULT { order.push_back("message"); return 0; };
  auto* factory = new CountingFactory([&](int count) {
    order.push_back("idle" + std::to_string(count));
    // The third entry is the first idle pass, after the two posted messages.
    if (order.size() >= 3) wnd.DestroyWindow();  // ends Run
  });
  app->SetMsgLoopFactory(factory);
  // The application keeps its own reference, so the test drops the one from new.
  factory->Release();
  wnd.PostMessage(1125);
  wnd.PostMessage(1126);
  int code = app->Run(wnd.m_hWnd);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(wnd.IsWindow());
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "message");
  EXPECT_EQ(order[1], "message");
  EXPECT_EQ(order[2], "idle0");
}

TEST_F(HeadlessUi, MessageFilterSeesPostedInputFirst) {
  struct EnterFilter : IMessageFilter {
    int consumed = 0;
    // TRUE consumes the message, so the dialog does not see the Enter key; the WM_CHAR passes
    // through to the focused edit.
    BOOL PreTranslateMessage(MSG* m) override {
      if (m->message == WM_KEYDOWN && m->wParam == VK_RETURN) { ++consumed; return TRUE; }
      return FALSE;
    }
  } filter;
  SHostWnd dlg(u"LAYOUT:main");
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  SMessageLoop loop;
  loop.AddMessageFilter(&filter);
  auto* edit = dlg.FindChildByName2<SEdit>(u"edit_limited");
  edit->SetFocus();
  // Posted, not sent: the filter looks at messages the loop takes from the queue.
  PostMessage(dlg.m_hWnd, WM_KEYDOWN, VK_RETURN, 0);
  PostMessage(dlg.m_hWnd, WM_CHAR, u'x', 0);
  loop.PumpPending();
  EXPECT_EQ(filter.consumed, 1);
  EXPECT_EQ(edit->GetWindowText(), SStringW(u"x"));
  loop.RemoveMessageFilter(&filter);
}
