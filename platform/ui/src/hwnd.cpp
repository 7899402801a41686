// Window handles, per-thread queues, posting and sending across threads,
// handle functions carried out on the window's thread, thread messages, timers.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <unordered_map>

#include "backend.h"
#include "queue.h"
#include "soui/app.h"
#include "video_frames.h"

namespace SOUI {
namespace detail {
namespace {

// Ties window handles to their objects, owner queues and a published copy of their state, and
// moves work between threads through those queues. A post or send finds the queue by handle,
// appends to it under the queue's own mutex and wakes it; the owner thread then takes the entry
// out and runs the window procedure. A sender blocks until the owner has stored the result, and
// handles messages sent to itself meanwhile. Timers and paint requests belong to one thread and
// are touched there without a lock. gRegMu is released before a queue mutex is taken or a window
// procedure runs.
struct Record {
  SNativeWnd* wnd;
  std::shared_ptr<ThreadQueue> queue;
  // A copy made by StateOf, so any thread can read it under gRegMu without touching the window
  // object.
  WindowState state;
};

// Guards the handle registry, the published window states and the thread table.
std::mutex gRegMu;
std::unordered_map<std::uintptr_t, Record> gReg;
// Handles go up by 4 (0x10000, 0x10004, ...) and are not handed out again, so a stale handle fails
// the lookup instead of naming a newer window.
std::uintptr_t gNextHandle = 0x10000;
// Weak, so the table does not keep the queue of an ended thread alive; PostThreadMessage must lock
// the entry before use.
std::map<DWORD, std::weak_ptr<ThreadQueue>> gThreads;
std::shared_ptr<ThreadQueue> gBackendQueue;
// The process-wide active window: written by whichever thread activates one.
std::atomic<HWND> gActive{nullptr};
thread_local HWND tFocus = nullptr;

DWORD OsThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// Set while the thread's own windows are destroyed at its end: no procedure runs then.
thread_local bool tEnding = false;
void DestroyWindowsOf(const std::shared_ptr<ThreadQueue>& q);

// Makes the thread's queue on first use and registers it by thread id. The constructor takes
// gRegMu, which is not recursive, so the first CurrentQueue() of a thread must not happen with
// that lock held.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> q;
  QueueHolder() : q(std::make_shared<ThreadQueue>()) {
    q->threadId = OsThreadId();
    std::lock_guard<std::mutex> lock(gRegMu);
    gThreads[q->threadId] = q;
  }
  ~QueueHolder() {
    // Windows the thread still owns go with it, as on Windows; their
    // procedures are not called (the thread's objects may be gone already).
    tEnding = true;
    // The windows go while the queue is still open and registered; CloseQueue comes last and
    // releases the senders still waiting on it.
    DestroyWindowsOf(q);
    {
      std::lock_guard<std::mutex> lock(gRegMu);
      auto it = gThreads.find(q->threadId);
      // Erased only if the entry still points to this queue, so another queue stored under the
      // same id stays.
      if (it != gThreads.end() && it->second.lock() == q) gThreads.erase(it);
    }
    CloseQueue(*q);
  }
};
thread_local QueueHolder tQueue;

UiBackend* Backend() {
  SApplication* app = SApplication::getSingletonPtr();
  return app ? app->GetBackend() : nullptr;
}

std::uintptr_t Key(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

// With gRegMu held.
const Record* Find(HWND hwnd) {
  // The result points into gReg, so it may be used only until gRegMu is released.
  auto it = gReg.find(Key(hwnd));
  return it == gReg.end() ? nullptr : &it->second;
}

}  // namespace

void ThreadQueue::Wake() {
  // The condition variable is signalled for the backend's thread too: it waits there in
  // SendAndWait, and in the backend only when it has nothing to do.
  cv.notify_all();
  if (backendThread)
    if (UiBackend* b = Backend()) b->Wake();
}

std::shared_ptr<ThreadQueue> CurrentQueue() {
  auto& q = tQueue.q;
  // The application (and with it GTK's thread) may be made, ended and made
  // again on another thread: follow the current one.
  UiBackend* b = Backend();
  const bool owns = b && b->OwnsThread();
  if (q->backendThread.load(std::memory_order_relaxed) != owns) q->backendThread = owns;
  return q;
}

std::shared_ptr<ThreadQueue> QueueOf(HWND hwnd) {
  std::lock_guard<std::mutex> lock(gRegMu);
  const Record* r = Find(hwnd);
  // The caller gets a shared reference, so the queue outlives the lock even if its thread ends
  // right after.
  return r ? r->queue : nullptr;
}

std::shared_ptr<ThreadQueue> BackendQueue() {
  std::lock_guard<std::mutex> lock(gRegMu);
  return gBackendQueue;
}

void SetBackendQueue(std::shared_ptr<ThreadQueue> q) {
  std::lock_guard<std::mutex> lock(gRegMu);
  gBackendQueue = std::move(q);
}

// The pointer is not protected once the lock is gone, so it is to be used on the window's own
// thread, where Dispatch and the queued tasks run.
static SNativeWnd* Lookup(HWND hwnd) {
  std::lock_guard<std::mutex> lock(gRegMu);
  const Record* r = Find(hwnd);
  return r ? r->wnd : nullptr;
}

static WindowState StateOf(SNativeWnd* w) {
  WindowState s;
  s.rect = w->rect_;
  s.visible = w->visible_;
  s.enabled = w->enabled_;
  s.topLevel = w->IsTopLevel();
  s.parent = w->parent_;
  auto* host = dynamic_cast<SHostWnd*>(w);
  // A host keeps its title apart from text_, so it has to be asked for it.
  s.text = host ? host->GetTitle() : w->text_;
  s.className = w->className_;
  return s;
}

void RegisterNativeWindow(SNativeWnd* wnd) {
  // The state is read before the lock, so no window code runs under gRegMu.
  WindowState state = StateOf(wnd);
  auto queue = CurrentQueue();  // made before the lock: a new queue registers its thread
  std::lock_guard<std::mutex> lock(gRegMu);
  std::uintptr_t h = gNextHandle;
  gNextHandle += 4;
  gReg[h] = Record{wnd, std::move(queue), std::move(state)};
  wnd->m_hWnd = reinterpret_cast<HWND>(h);
}

// The timers, paint requests and focus cleared here are those of the calling thread, so this must
// run on the thread that registered the window. The registry entry goes first: from then on
// IsWindow is false and new posts are refused.
void UnregisterNativeWindow(SNativeWnd* wnd) {
  {
    std::lock_guard<std::mutex> lock(gRegMu);
    gReg.erase(Key(wnd->m_hWnd));
  }
  DropVideoFrames(wnd->m_hWnd);
  auto q = CurrentQueue();
  q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                 [&](const Timer& t) { return t.hwnd == wnd->m_hWnd; }),
                  q->timers.end());
  q->paintHosts.erase(wnd->m_hWnd);
  q->leaveTracked.erase(wnd->m_hWnd);
  LeaveMouseHost(wnd->m_hWnd);
  // A copy, because compare_exchange_strong overwrites it on a mismatch. The active window is
  // cleared only if it is still this one, as another thread may have activated its own meanwhile.
  HWND self = wnd->m_hWnd;
  gActive.compare_exchange_strong(self, nullptr);
  if (tFocus == wnd->m_hWnd) tFocus = nullptr;
}

// Refreshes the copy that ReadState, ScreenOriginOf and VisibleOnScreen use, so a change of
// rectangle, visibility or parent is unseen by them until this is called. Does nothing before the
// window has a handle.
void PublishState(SNativeWnd* w) {
  if (!w->m_hWnd) return;
  WindowState state = StateOf(w);
  std::lock_guard<std::mutex> lock(gRegMu);
  auto it = gReg.find(Key(w->m_hWnd));
  if (it != gReg.end() && it->second.wnd == w) it->second.state = std::move(state);
}

bool ReadState(HWND hwnd, WindowState* out) {
  std::lock_guard<std::mutex> lock(gRegMu);
  const Record* r = Find(hwnd);
  if (!r) return false;
  *out = r->state;
  return true;
}

bool ScreenOriginOf(HWND hwnd, CPoint* out) {
  std::lock_guard<std::mutex> lock(gRegMu);
  const Record* r = Find(hwnd);
  if (!r) return false;
  CPoint p(r->state.rect.left, r->state.rect.top);
  // Child rectangles are relative to the parent, so the offsets are added up to the top-level
  // window: a child at (10, 20) in a window at (100, 50) gives (110, 70). If a parent is gone, the
  // sum so far is the result.
  while (!r->state.topLevel) {
    r = Find(r->state.parent);
    if (!r) break;
    p.x += r->state.rect.left;
    p.y += r->state.rect.top;
  }
  *out = p;
  return true;
}

bool VisibleOnScreen(HWND hwnd) {
  std::lock_guard<std::mutex> lock(gRegMu);
  // Every window up to the top-level one must be visible; a chain that ends before reaching one
  // counts as not visible.
  for (const Record* r = Find(hwnd); r; r = Find(r->state.parent)) {
    if (!r->state.visible) return false;
    if (r->state.topLevel) return true;
  }
  return false;
}

bool OnOwnerThread(HWND hwnd) {
  auto q = QueueOf(hwnd);
  return q && q->tid == std::this_thread::get_id();
}

namespace {

void DestroyWindowsOf(const std::shared_ptr<ThreadQueue>& q) {
  std::vector<HWND> topLevel, rest;
  {
    // Only handles are collected under the lock, since IsWindow below takes gRegMu again. It is
    // asked for each handle because destroying a parent may already have removed a later one.
    std::lock_guard<std::mutex> lock(gRegMu);
    for (auto& [key, r] : gReg) {
      if (r.queue != q) continue;
      (r.state.topLevel ? topLevel : rest).push_back(reinterpret_cast<HWND>(key));
    }
  }
  // Children go with their parents; what is left after the top-level windows
  // is a child whose parent chain is broken.
  for (auto* list : {&topLevel, &rest})
    for (HWND h : *list)
      if (IsWindow(h)) DestroyWindow(h);
}

}  // namespace

// Must run on the window's thread, as it calls the procedure directly. A window destroyed while
// its message was queued gives 0.
LRESULT Dispatch(const MSG& msg) {
  if (tEnding) return 0;
  SNativeWnd* w = Lookup(msg.hwnd);
  if (!w) return 0;
  return w->WindowProc(msg.message, msg.wParam, msg.lParam);
}

bool HandleOneSent(ThreadQueue& q) {
  std::shared_ptr<SentMessage> s;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.sent.empty()) return false;
    // Taken out before it runs, so a procedure that itself sends and waits does not run the same
    // message again from the nested loop.
    s = q.sent.front();
    q.sent.pop_front();
  }
  LRESULT r = s->task ? s->task() : Dispatch(s->msg);
  {
    // The sender tests done under its own mutex; setting it under that mutex keeps the wake-up
    // from falling between its test and its wait.
    std::lock_guard<std::mutex> lock(s->sender->mu);
    s->result = r;
    s->done = true;
  }
  s->sender->Wake();
  return true;
}

// Ends the queue: posted entries are dropped, and waiting senders are released without their
// message being run. Since closed is set under the mutex the posting functions check it with,
// nothing they add can arrive after the clearing.
void CloseQueue(ThreadQueue& q) {
  std::deque<std::shared_ptr<SentMessage>> pending;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.closed = true;
    pending.swap(q.sent);
    q.posted.clear();
  }
  for (auto& s : pending) {
    {
      std::lock_guard<std::mutex> lock(s->sender->mu);
      s->done = true;
    }
    s->sender->Wake();
  }
}

namespace {

// Queues s on target and waits for its result. While waiting, messages sent
// to this thread are still handled, so two threads sending to each other do
// not deadlock.
LRESULT SendAndWait(const std::shared_ptr<ThreadQueue>& target, const std::shared_ptr<SentMessage>& s) {
  auto self = s->sender;
  {
    std::lock_guard<std::mutex> lock(target->mu);
    // A closed queue has nobody left to answer, so waiting on it would never end.
    if (target->closed) return 0;
    target->sent.push_back(s);
  }
  target->Wake();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(self->mu);
      self->cv.wait(lock, [&] { return s->done || !self->sent.empty(); });
      if (s->done) return s->result;
    }
    // Runs without self->mu held, because HandleOneSent locks it again and the procedure may post
    // to this thread.
    HandleOneSent(*self);
  }
}

}  // namespace

LRESULT CallOnQueue(const std::shared_ptr<ThreadQueue>& target, std::function<LRESULT()> fn) {
  if (!target) return 0;
  auto self = CurrentQueue();
  // On the target's own thread fn runs at once, ahead of anything already queued.
  if (target == self) return fn();
  auto s = std::make_shared<SentMessage>();
  s->task = std::move(fn);
  s->sender = self;
  return SendAndWait(target, s);
}

LRESULT CallOnOwner(HWND hwnd, std::function<LRESULT(SNativeWnd*)> fn) {
  auto target = QueueOf(hwnd);
  // 0 also stands for a window that is gone, so a caller that needs to tell the two apart must
  // have fn return something else.
  if (!target) return 0;
  return CallOnQueue(target, [hwnd, fn = std::move(fn)]() -> LRESULT {
    // The window may have gone while the call waited for its thread.
    SNativeWnd* w = Lookup(hwnd);
    return w ? fn(w) : 0;
  });
}

// Timers are set and compared with this one clock; the application's clock takes precedence, so a
// test clock moves the timers as well.
std::int64_t NowMs() {
  SApplication* app = SApplication::getSingletonPtr();
  if (app) return app->Now();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int RunDueTimers(ThreadQueue& q, std::int64_t* nextDue) {
  std::int64_t now = NowMs();
  int fired = 0;
  // Collect first: a handler may set or kill timers.
  std::vector<std::pair<HWND, UINT_PTR>> due;
  for (auto& t : q.timers) {
    if (t.due <= now) {
      due.emplace_back(t.hwnd, t.id);
      // Missed periods are not made up for. With due 100, period 30 and now 175 the next is
      // max(130, 176) = 176. The now + 1 also keeps a zero period from being due again in the same
      // millisecond.
      t.due = std::max(t.due + t.periodMs, now + 1);
    }
  }
  for (auto& d : due) {
    // An earlier handler in this round may have killed this timer or destroyed its window.
    bool still = std::any_of(q.timers.begin(), q.timers.end(),
                             [&](const Timer& t) { return t.hwnd == d.first && t.id == d.second; });
    if (!still) continue;
    Dispatch(MSG{d.first, WM_TIMER, d.second, 0});
    ++fired;
  }
  // Worked out after the handlers, so timers they set or killed count; -1 means there are none.
  if (nextDue) {
    *nextDue = -1;
    for (auto& t : q.timers)
      if (*nextDue < 0 || t.due < *nextDue) *nextDue = t.due;
  }
  return fired;
}

bool PaintPending(ThreadQueue& q) {
  if (q.paintHosts.empty()) return false;
  std::set<HWND> hosts;
  // Swapped out first: a paint requested while painting lands in the fresh set and waits for the
  // next round.
  hosts.swap(q.paintHosts);
  bool any = false;
  for (HWND h : hosts) {
    auto* host = dynamic_cast<SHostWnd*>(Lookup(h));
    if (!host) continue;
    if (q.backendThread && Backend()->Kind() == BackendKind::Gtk) {
      // GTK paints in its draw handler; just tell it what changed. A hidden
      // window is not composed (nor given a back buffer) for nobody to see:
      // what changed stays pending, and shown, it is painted whole.
      if (host->IsWindowVisible()) host->Backend()->Present(host->ClientRect());
    } else {
      host->PaintNow();
    }
    any = true;
  }
  return any;
}

// Must be called on the host's thread, as it uses the calling thread's queue. Repeated requests
// before the next PaintPending merge into one paint.
void RequestPaint(HWND host) {
  auto q = CurrentQueue();
  q->paintHosts.insert(host);
}

// Returns when something is posted or sent or the time is up, and takes nothing out; a negative
// timeout waits without limit.
void WaitForWork(ThreadQueue& q, int timeoutMs) {
  if (q.backendThread) {
    {
      // Work queued before this point needs no wake-up; what comes later calls Wake, which reaches
      // the backend too.
      std::lock_guard<std::mutex> lock(q.mu);
      if (!q.posted.empty() || !q.sent.empty()) return;
    }
    Backend()->Wait(timeoutMs);
    return;
  }
  std::unique_lock<std::mutex> lock(q.mu);
  auto ready = [&] { return !q.posted.empty() || !q.sent.empty(); };
  if (timeoutMs < 0) q.cv.wait(lock, ready);
  else q.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

void PostTask(std::function<void()> fn) {
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->posted.push_back(QueuedMessage{MSG{}, std::move(fn)});
  }
  q->Wake();
}

// Called as a message is taken from the queue, so GetKeyState answers for the time of that
// message, not for the present. Bit 1 is Shift and bit 2 Ctrl: Ctrl pressed while Shift is held
// gives 3, and releasing Shift then leaves 2.
void NoteInput(ThreadQueue& q, const MSG& msg) {
  auto flag = [](WPARAM vk) -> SHORT { return vk == VK_SHIFT ? 1 : vk == VK_CONTROL ? 2 : 0; };
  switch (msg.message) {
    case WM_KEYDOWN: case WM_SYSKEYDOWN: q.keys |= flag(msg.wParam); break;
    case WM_KEYUP: case WM_SYSKEYUP: q.keys &= static_cast<SHORT>(~flag(msg.wParam)); break;
    case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_RBUTTONDBLCLK: case WM_MBUTTONDOWN:
    case WM_MBUTTONUP: case WM_MBUTTONDBLCLK: case WM_MOUSEWHEEL: {
      // Mouse messages carry the keys held when they happened.
      WPARAM k = msg.message == WM_MOUSEWHEEL ? static_cast<WPARAM>(LOWORD(msg.wParam)) : msg.wParam;
      q.keys = static_cast<SHORT>(((k & MK_SHIFT) ? 1 : 0) | ((k & MK_CONTROL) ? 2 : 0));
      break;
    }
    default: break;
  }
}

void SetActiveWindow(HWND hwnd) { gActive = hwnd; }

}  // namespace detail

using namespace detail;

BOOL IsWindow(HWND hwnd) { return hwnd && QueueOf(hwnd) != nullptr; }

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto q = QueueOf(hwnd);
  if (!q) return FALSE;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->closed) return FALSE;
    q->posted.push_back(QueuedMessage{MSG{hwnd, msg, wp, lp}, nullptr});
  }
  q->Wake();
  return TRUE;
}

BOOL PostThreadQuit(int code) {
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->posted.push_back(QueuedMessage{MSG{nullptr, WM_QUIT, static_cast<WPARAM>(code), 0}, nullptr});
  }
  q->Wake();
  return TRUE;
}

// Goes through the queue, so the thread is registered by the time its id is known and
// PostThreadMessage can find it.
DWORD GetCurrentThreadId() { return CurrentQueue()->threadId; }

// Reaches only threads that have already made their queue; for others, and for ended ones, it
// returns FALSE.
BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wp, LPARAM lp) {
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard<std::mutex> lock(gRegMu);
    auto it = gThreads.find(threadId);
    if (it != gThreads.end()) q = it->second.lock();
  }
  if (!q) return FALSE;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->closed) return FALSE;
    q->posted.push_back(QueuedMessage{MSG{nullptr, msg, wp, lp}, nullptr});
  }
  q->Wake();
  return TRUE;
}

BOOL GetMessage(MSG* out, HWND hwnd, UINT first, UINT last) {
  if (!out) return -1;
  auto q = CurrentQueue();
  UiBackend* backend = Backend();
  // WM_QUIT passes whatever filter is given, and first and last both 0 let every message number
  // through.
  auto wanted = [&](const MSG& m) {
    if (m.message == WM_QUIT) return true;
    if (hwnd && m.hwnd != hwnd) return false;
    return (first == 0 && last == 0) || (m.message >= first && m.message <= last);
  };
  for (;;) {
    if (backend && q->backendThread) backend->Pump();
    // Sent messages are all handled before a posted one is looked at, because their senders are
    // blocked.
    if (HandleOneSent(*q)) continue;
    QueuedMessage m;
    bool got = false;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
        // Tasks run whatever the filter says; messages that do not match keep their place in the
        // queue.
        if (it->task || wanted(it->msg)) {
          m = std::move(*it);
          q->posted.erase(it);
          got = true;
          break;
        }
      }
    }
    if (got) {
      if (m.task) {
        m.task();
        continue;
      }
      NoteInput(*q, m.msg);
      *out = m.msg;
      return m.msg.message == WM_QUIT ? FALSE : TRUE;
    }
    // Timers and paints of this thread's windows are handled here, as the loop does.
    std::int64_t nextDue = -1;
    if (RunDueTimers(*q, &nextDue) > 0) continue;
    if (PaintPending(*q)) continue;
    // With nextDue 1000 and now 985 this waits 15 ms; an overdue timer gives 0, and no timer gives
    // -1, a wait without limit.
    int timeout = nextDue >= 0 ? static_cast<int>(std::max<std::int64_t>(0, nextDue - NowMs())) : -1;
    SApplication* app = SApplication::getSingletonPtr();
    // A custom clock can move without waking the thread, so it is looked at again at least every 5
    // ms.
    if (app && app->HasCustomClock() && (timeout < 0 || timeout > 5)) timeout = 5;
    WaitForWork(*q, timeout);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* msg) {
  // Thread messages have no window and are dropped here; so are those for another thread's window,
  // whose procedure must not run on this one.
  if (!msg || !msg->hwnd || !OnOwnerThread(msg->hwnd)) return 0;
  return Dispatch(*msg);
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto target = QueueOf(hwnd);
  if (!target) return 0;
  auto self = CurrentQueue();
  // On the window's own thread the procedure is called directly, ahead of posted messages.
  if (target == self) return Dispatch(MSG{hwnd, msg, wp, lp});
  auto s = std::make_shared<SentMessage>();
  s->msg = MSG{hwnd, msg, wp, lp};
  s->sender = self;
  return SendAndWait(target, s);
}

SNativeWnd* WindowFromHandle(HWND hwnd) { return OnOwnerThread(hwnd) ? Lookup(hwnd) : nullptr; }

namespace {

// Timers live in the owner thread's queue. Another thread setting or killing
// one does not wait for the owner (which may be busy, or joining that very
// thread): the change is queued as a task and the window's presence answers.
LRESULT ChangeTimers(HWND hwnd, std::function<LRESULT(ThreadQueue&)> change) {
  auto target = QueueOf(hwnd);
  if (!target) return 0;
  if (target == CurrentQueue()) return Lookup(hwnd) ? change(*target) : 0;
  {
    std::lock_guard<std::mutex> lock(target->mu);
    if (target->closed) return 0;
    target->posted.push_back(QueuedMessage{MSG{}, [hwnd, target, change] {
                                             if (Lookup(hwnd)) change(*target);
                                           }});
  }
  target->Wake();
  return 1;
}

}  // namespace

namespace detail {

// On the owner's thread fn has run when this returns. From another thread TRUE only means it was
// queued: it may run later, or not at all if the window goes first.
BOOL QueueForOwner(HWND hwnd, std::function<void(SNativeWnd*)> fn) {
  auto target = QueueOf(hwnd);
  if (!target) return FALSE;
  if (target == CurrentQueue()) {
    SNativeWnd* w = Lookup(hwnd);
    if (!w) return FALSE;
    fn(w);
    return TRUE;
  }
  {
    std::lock_guard<std::mutex> lock(target->mu);
    if (target->closed) return FALSE;
    target->posted.push_back(QueuedMessage{MSG{}, [hwnd, fn = std::move(fn)] {
                                             // The window may have gone while the change waited.
                                             if (SNativeWnd* w = Lookup(hwnd)) fn(w);
                                           }});
  }
  target->Wake();
  return TRUE;
}

}  // namespace detail

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs) {
  const LRESULT set = ChangeTimers(hwnd, [hwnd, id, elapseMs](ThreadQueue& q) -> LRESULT {
    // Counted from when the change runs on the owner's thread, so a set from another thread starts
    // its period after the wait in the queue.
    std::int64_t due = NowMs() + elapseMs;
    for (auto& t : q.timers) {
      // Setting an id the window already has restarts that timer instead of adding a second.
      if (t.hwnd == hwnd && t.id == id) {
        t.periodMs = elapseMs;
        t.due = due;
        return 1;
      }
    }
    q.timers.push_back(Timer{hwnd, id, elapseMs, due});
    q.Wake();
    return 1;
  });
  return set ? id : 0;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  return static_cast<BOOL>(ChangeTimers(hwnd, [hwnd, id](ThreadQueue& q) -> LRESULT {
    auto it = std::remove_if(q.timers.begin(), q.timers.end(),
                             [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    // This answer reaches the caller only on the owner's thread; from another, ChangeTimers
    // returns 1 once the change is queued.
    bool found = it != q.timers.end();
    q.timers.erase(it, q.timers.end());
    return found;
  }));
}

HWND GetActiveWindow() {
  HWND h = gActive.load();
  return IsWindow(h) ? h : nullptr;
}
HWND GetFocus() { return IsWindow(tFocus) ? tFocus : nullptr; }
HWND SetFocus(HWND hwnd) {
  HWND old = GetFocus();
  if (old == hwnd) return old;
  // Changed before the messages go out, so GetFocus inside the WM_KILLFOCUS handler already gives
  // the new window.
  tFocus = hwnd;
  if (old) SendMessage(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  if (hwnd) SendMessage(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

}  // namespace SOUI
