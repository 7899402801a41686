// Per-thread message queues and the window-handle registry. Internal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "soui/hostwnd.h"

namespace SOUI {
namespace detail {

struct ThreadQueue;
struct VideoFrameCopy;

// A cross-thread SendMessage, or a handle function carried out on the
// window's thread, waiting for its result.
struct SentMessage {
  MSG msg;
  std::function<LRESULT()> task;  // set for handle functions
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
  std::atomic<bool> backendThread{false};  // the backend's own thread: waits go through it
  std::thread::id tid = std::this_thread::get_id();
  DWORD threadId = 0;           // GetCurrentThreadId of the owner
  // Owner thread only:
  std::vector<Timer> timers;
  std::set<HWND> paintHosts;
  std::set<HWND> leaveTracked;  // TrackMouseEvent(TME_LEAVE) waiting for the mouse to leave
  SHORT keys = 0;               // Shift and Control as of the last input message taken
  std::map<HWND, std::shared_ptr<VideoFrameCopy>> videos;  // the frame each window shows (PostVideoFrame)

  void Wake();
};

// What other threads read of a window without a round trip to its thread.
// The window's thread publishes it after every change.
struct WindowState {
  CRect rect;  // screen coordinates for top-level windows, parent client for children
  bool visible = false;
  bool enabled = true;
  bool topLevel = false;
  HWND parent = nullptr;
  SStringW text;
  SStringW className;
};
void PublishState(SNativeWnd* w);
bool ReadState(HWND hwnd, WindowState* out);
// Top-left corner in screen coordinates, from the published states.
bool ScreenOriginOf(HWND hwnd, CPoint* out);
// Shown with every parent up to its top-level window.
bool VisibleOnScreen(HWND hwnd);

std::shared_ptr<ThreadQueue> CurrentQueue();
std::shared_ptr<ThreadQueue> QueueOf(HWND hwnd);
// Handles one incoming sent message; false when there was none.
bool HandleOneSent(ThreadQueue& q);
// Runs fn on target's thread and returns its result: at once on that thread,
// otherwise as a cross-thread send that keeps handling what is sent to the
// calling thread while it waits. 0 when the target's thread has gone.
LRESULT CallOnQueue(const std::shared_ptr<ThreadQueue>& target, std::function<LRESULT()> fn);
// Runs fn with the window on the window's thread; 0 when the window is gone.
LRESULT CallOnOwner(HWND hwnd, std::function<LRESULT(SNativeWnd*)> fn);
// Runs fn with the window on the window's thread without waiting: at once
// there, otherwise queued in order with what the caller posted before. FALSE
// when the window is not there (or its thread is ending).
BOOL QueueForOwner(HWND hwnd, std::function<void(SNativeWnd*)> fn);
// The thread that runs the backend (the one that made the application).
std::shared_ptr<ThreadQueue> BackendQueue();
void SetBackendQueue(std::shared_ptr<ThreadQueue> q);
// Notes the key state a posted input message carries, as it is taken off the queue.
void NoteInput(ThreadQueue& q, const MSG& msg);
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
