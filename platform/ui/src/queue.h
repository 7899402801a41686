// Per-thread message queues and the window-handle registry. Internal.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "soui/hostwnd.h"

namespace SOUI {
namespace detail {

struct ThreadQueue;

// A cross-thread SendMessage waiting for its result.
struct SentMessage {
  MSG msg;
  LRESULT result = 0;
  bool done = false;
  std::shared_ptr<ThreadQueue> sender;
};

struct QueuedMessage {
  MSG msg;
  std::function<void()> task;  // set for internal tasks
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT periodMs;
  std::int64_t due;
};

struct ThreadQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedMessage> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool closed = false;
  bool backendThread = false;   // the backend's own thread: waits go through it
  std::thread::id tid = std::this_thread::get_id();
  // Owner thread only:
  std::vector<Timer> timers;
  std::set<HWND> paintHosts;

  void Wake();
};

std::shared_ptr<ThreadQueue> CurrentQueue();
std::shared_ptr<ThreadQueue> QueueOf(HWND hwnd);
// Handles one incoming sent message; false when there was none.
bool HandleOneSent(ThreadQueue& q);
// Completes every pending sent message with 0 (thread going away).
void CloseQueue(ThreadQueue& q);
LRESULT Dispatch(const MSG& msg);
// Runs due timers (WM_TIMER); returns how many fired. nextDue gets the next deadline or -1.
int RunDueTimers(ThreadQueue& q, std::int64_t* nextDue);
// Paints windows of this thread that asked for it; true when any did.
bool PaintPending(ThreadQueue& q);
// Blocks until something arrives or timeoutMs passes (-1: no limit).
void WaitForWork(ThreadQueue& q, int timeoutMs);
std::int64_t NowMs();

}  // namespace detail
}  // namespace SOUI
