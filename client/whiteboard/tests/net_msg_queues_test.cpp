// The receive and send queues: order, blocking deliveries, lifetimes, lost
// wake-ups and stopping. Also run under ThreadSanitizer.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "data_manager_fixture.h"

namespace {

using namespace wbtest;

// Pushes small commands through the receive queue and the send queue and checks what comes out, in
// which order and on which thread. In the receive tests the test thread owns the windows and the
// queue delivers to them by blocking messages, so a delivery completes only when that thread pumps
// (Settle, PumpUntil) or stops the queue. The send tests need no window: their sink runs on the
// queue's worker and reports back through a mutex, a condition variable or an atomic. Whatever a
// sink or window source captures is declared before the queue, so the queue is destroyed first.
std::shared_ptr<CWhiteBoardCommand> ShapeCmd(int flag = CMD_FLAG_START) {
  auto shape = std::make_shared<CWhiteBoardShapeFrame>(2.0f, kShapeLine, kOpaqueBlack, 1, 2, 3, 4);
  return std::make_shared<CWhiteBoardShapeCommand>(flag, shape, "doc", 1, 0);
}
std::shared_ptr<CWhiteBoardCommand> PicCmd(int page = 0) {
  return std::make_shared<CWhiteBoardPicCommand>(3, "doc", "addr", 1, 5, page, 0.0, 1.5);
}
std::shared_ptr<CWhiteBoardCommand> SlideCmd() {
  return std::make_shared<CWhiteBoardSlideCmd>(3, "doc", "addr", 1, 5, 1.5);
}

using ReceiveQueueTest = WindowsTest;

TEST_F(ReceiveQueueTest, ABurstReachesItsWindowsInOrderOneBlockingMessageEach) {
  CNetMsgProc queue(PanelSource(), ClassroomSource());
  const std::vector<std::shared_ptr<CWhiteBoardCommand>> pushed = {ShapeCmd(), PicCmd(), SlideCmd()};
  for (const auto& c : pushed) queue.PushCommand(c);
  const auto got = Settle(queue);
  ASSERT_EQ(got.size(), 3u);
  const SOUI::UINT expected[] = {kMsgNetShapeCommand, kMsgNetPictureCommand, kMsgNetSlideCommand};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].message, expected[i]) << i;
    // Compares pointers, so the very object that was pushed must arrive, not an equal copy.
    EXPECT_EQ(got[i].command, pushed[i]) << i;
    EXPECT_EQ(got[i].thread, std::this_thread::get_id()) << "handled on the windows' thread";
  }
  EXPECT_EQ(LogCount("[CNetMsgProc]: NetCmdProc CMD_SHAPE"), 1);
}

TEST_F(ReceiveQueueTest, WaitingShapesGoToThePanelInRunsThatKeepTheOrderAndStopAtAnyOtherCommand) {
  std::atomic<bool> open{false};
  SOUI::HWND classroom = classroom_.m_hWnd;
  CNetMsgProc queue(PanelSource(), [&, classroom] {
    while (!open) std::this_thread::yield();  // holds the receive thread until everything waits
    return classroom;
  });
  // The leading picture sends the receive thread to the classroom source, where the gate above
  // stops it. The other 154 commands are thus queued before a shape is taken, which makes the run
  // lengths below predictable.
  std::vector<std::shared_ptr<CWhiteBoardCommand>> pushed = {PicCmd(1)};
  for (int i = 0; i < 150; ++i) pushed.push_back(ShapeCmd(CMD_FLAG_MIDDLE));
  pushed.push_back(PicCmd(2));
  for (int i = 0; i < 3; ++i) pushed.push_back(ShapeCmd(CMD_FLAG_MIDDLE));
  for (const auto& c : pushed) queue.PushCommand(c);
  open = true;
  const auto got = Settle(queue);
  ASSERT_EQ(got.size(), pushed.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].command, pushed[i]) << i;
    EXPECT_EQ(got[i].message, pushed[i]->GetType() == kCommandShape ? kMsgNetShapeCommand : kMsgNetPictureCommand) << i;
  }
  // Three runs for the first 150 shapes hold only for a kMaxShapeRun from 50 to 74; a limit of 64,
  // say, would give 64, 64, 22 and then 3. The last 3 form a run of their own because the picture
  // between them must not be overtaken.
  EXPECT_EQ(panel_.runs, (std::vector<size_t>{kMaxShapeRun, kMaxShapeRun, 150 - 2 * kMaxShapeRun, 3}));
  // 150 + 3 shapes: the log has a line per shape, not per run.
  EXPECT_EQ(LogCount("[CNetMsgProc]: NetCmdProc CMD_SHAPE"), 153);
}

TEST_F(ReceiveQueueTest, CommandsPushedAfterAHoldWaitForItsRelease) {
  CNetMsgProc queue(PanelSource(), ClassroomSource());
  const auto a = PicCmd(1), b = ShapeCmd(), c = PicCmd(3);
  queue.PushCommand(a);
  // A hold takes its place in the queue like a command. After the pushes the order is a, hold, b,
  // hold, c, so each release lets exactly one more command through.
  queue.Hold();
  queue.PushCommand(b);
  queue.Hold();
  queue.PushCommand(c);
  queue.PushCommand(nullptr);  // nothing, not a hold
  auto delivered = [&] {
    std::vector<std::shared_ptr<CWhiteBoardCommand>> out;
    for (const auto& d : all_) out.push_back(d.command);
    return out;
  };
  ASSERT_TRUE(PumpUntil([&] { return !all_.empty(); }));
  EXPECT_EQ(delivered(), (std::vector<std::shared_ptr<CWhiteBoardCommand>>{a})) << "what came before the hold goes";
  queue.Release();
  ASSERT_TRUE(PumpUntil([&] { return all_.size() >= 2; }));
  EXPECT_EQ(delivered(), (std::vector<std::shared_ptr<CWhiteBoardCommand>>{a, b})) << "one release, one hold";
  queue.Release();
  const auto rest = Settle(queue);
  // Settle returns the records from the start of the test: a, b and c. The null push left no
  // fourth one.
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[2].command, c);
}

TEST_F(ReceiveQueueTest, DeliveredCommandLivesUntilTheNextUnlessTheReceiverKeepsIt) {
  CNetMsgProc queue(PanelSource(), ClassroomSource());
  // A weak pointer watches the command without keeping it alive. The inner scope then ends the
  // test's own reference, which leaves those of the queue and the receiver.
  std::weak_ptr<CWhiteBoardCommand> first;
  {
    auto c = PicCmd(1);
    first = c;
    queue.PushCommand(c);
  }
  ASSERT_TRUE(PumpUntil([&] { return classroom_.got.size() == 1; }));
  DropRecords();  // the receiver lets go
  EXPECT_FALSE(first.expired()) << "the receive thread holds the last delivered command";
  queue.PushCommand(PicCmd(2));
  // The count is 1 again, not 2, because DropRecords emptied the list.
  ASSERT_TRUE(PumpUntil([&] { return classroom_.got.size() == 1; }));
  EXPECT_TRUE(first.expired());

  // A receiver that copied the pointer keeps the command as long as it wants.
  std::weak_ptr<CWhiteBoardCommand> kept = classroom_.got[0].command;
  queue.PushCommand(PicCmd(3));
  // With the third command delivered, the receive thread has let go of the second, so the record
  // in got is what still keeps it.
  ASSERT_TRUE(PumpUntil([&] { return classroom_.got.size() == 2; }));
  EXPECT_FALSE(kept.expired());
  DropRecords();
  EXPECT_TRUE(kept.expired());
}

TEST_F(ReceiveQueueTest, StopsOnTheWindowsThreadWhileADeliveryToItWaits) {
  std::atomic<bool> delivering{false};
  SOUI::HWND panel = panel_.m_hWnd;
  auto queue = std::make_unique<CNetMsgProc>(
      [&, panel] {
        // Set from inside the window source, which the receive thread calls just before it sends.
        // Waiting for the flag makes the stop below meet a delivery under way, not an idle queue.
        delivering = true;
        return panel;
      },
      ClassroomSource());
  queue->PushCommand(ShapeCmd());
  queue->PushCommand(PicCmd());
  // The receive thread is about to send to this thread, which does not pump.
  while (!delivering) std::this_thread::yield();
  queue.reset();  // must answer that send, then join
  EXPECT_EQ(panel_.got.size(), 1u) << "the delivery in progress completes, the pending one is dropped";
}

TEST(SendQueueTest, PushesRacingTheWorkersWaitAreAllSent) {
  std::mutex m;
  std::condition_variable cv;
  int sent = 0;
  CNetMsgSend queue([&](std::shared_ptr<CWhiteBoardCommand>) {
    std::lock_guard<std::mutex> lock(m);
    ++sent;
    cv.notify_all();
  });
  // Each push comes while the worker is on its way back to waiting; one lost
  // wake-up leaves a command unsent and the wait below runs out.
  for (int i = 1; i <= 2000; ++i) {
    queue.PushCommand(PicCmd(i));
    std::unique_lock<std::mutex> lock(m);
    // The predicate is tested under the lock before waiting, so a sink that ran before this line
    // is not missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [&] { return sent == i; })) << i;
  }
}

TEST(SendQueueTest, StoppingFinishesTheCommandInProgressAndDropsThePending) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool go = false;
  std::vector<int> sentPages;
  auto queue = std::make_unique<CNetMsgSend>([&](std::shared_ptr<CWhiteBoardCommand> c) {
    std::unique_lock<std::mutex> lock(m);
    sentPages.push_back(static_cast<CWhiteBoardPicCommand*>(c.get())->m_nPageIndex);
    entered = true;
    cv.notify_all();
    // Waiting releases m, which lets the test thread lock it to see entered and later to set go.
    // The worker stays inside the sink until then.
    cv.wait(lock, [&] { return go; });
  });
  std::vector<std::weak_ptr<CWhiteBoardCommand>> pending;
  for (int i = 0; i < 6; ++i) {
    auto c = PicCmd(i);
    // Command 0 is left out because it is the one in progress; the other five must be destroyed
    // unsent.
    if (i > 0) pending.push_back(c);
    queue->PushCommand(c);
  }
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [&] { return entered; }));
  }
  // Taken before the stopper starts, since reset empties the unique_ptr before it destroys the
  // queue. The object stays valid for the polling below because its destructor cannot finish while
  // the sink still waits for go.
  CNetMsgSend* raw = queue.get();
  std::thread stopper([&] { queue.reset(); });
  // Let the sink finish only once the stop has begun.
  while (!raw->StopRequested()) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_EQ(sentPages, std::vector<int>{0});
  for (const auto& p : pending) EXPECT_TRUE(p.expired());
}

TEST(SendQueueTest, TwoProducersKeepEachOnesOrder) {
  std::mutex m;
  std::vector<std::pair<int, int>> seen;  // (producer, sequence)
  std::atomic<int> count{0};
  CNetMsgSend queue([&](std::shared_ptr<CWhiteBoardCommand> c) {
    auto* pic = static_cast<CWhiteBoardPicCommand*>(c.get());
    std::lock_guard<std::mutex> lock(m);
    // The page count carries the producer's number and the page index its sequence, so the sink
    // can tell who pushed what.
    seen.emplace_back(pic->m_nPageCount, pic->m_nPageIndex);
    ++count;
  });
  constexpr int kEach = 500;
  auto produce = [&](int producer) {
    for (int i = 0; i < kEach; ++i)
      queue.PushCommand(std::make_shared<CWhiteBoardPicCommand>(3, "doc", "", 1, producer, i, 0.0, 1.0));
  };
  std::thread a(produce, 1), b(produce, 2);
  a.join();
  b.join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
  while (count < 2 * kEach && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(seen.size(), 2u * kEach);
  int next[3] = {0, 0, 0};
  // Checks the order within a producer and leaves the interleaving free: (1,0), (2,0), (2,1),
  // (1,1) passes, while (1,1) before (1,0) fails. Producers are numbered 1 and 2, so next[0] stays
  // unused.
  for (const auto& s : seen) EXPECT_EQ(s.second, next[s.first]++);
}

TEST(SendQueueTest, AQueueWithoutSinkDropsWhatItGets) {
  // There is nothing to expect here; the test passes when both pushes and the queue's destruction
  // return.
  CNetMsgSend queue(nullptr);
  queue.PushCommand(PicCmd());
  queue.PushCommand(nullptr);
}

}  // namespace
