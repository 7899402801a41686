// Window handles, per-thread queues, posting and sending across threads, timers.
#include <chrono>
#include <unordered_map>

#include "backend.h"
#include "queue.h"
#include "soui/app.h"

namespace SOUI {
namespace detail {
namespace {

struct Record {
  SNativeWnd* wnd;
  std::shared_ptr<ThreadQueue> queue;
};

std::mutex gRegMu;
std::unordered_map<std::uintptr_t, Record> gReg;
std::uintptr_t gNextHandle = 0x10000;
HWND tActive = nullptr;
thread_local HWND tFocus = nullptr;

struct QueueHolder {
  std::shared_ptr<ThreadQueue> q = std::make_shared<ThreadQueue>();
  ~QueueHolder() { CloseQueue(*q); }
};
thread_local QueueHolder tQueue;

UiBackend* Backend() {
  SApplication* app = SApplication::getSingletonPtr();
  return app ? app->GetBackend() : nullptr;
}

}  // namespace

void ThreadQueue::Wake() {
  cv.notify_all();
  if (backendThread)
    if (UiBackend* b = Backend()) b->Wake();
}

std::shared_ptr<ThreadQueue> CurrentQueue() {
  auto& q = tQueue.q;
  if (!q->backendThread) {
    UiBackend* b = Backend();
    if (b && b->OwnsThread()) q->backendThread = true;
  }
  return q;
}

std::shared_ptr<ThreadQueue> QueueOf(HWND hwnd) {
  std::lock_guard<std::mutex> lock(gRegMu);
  auto it = gReg.find(reinterpret_cast<std::uintptr_t>(hwnd));
  return it == gReg.end() ? nullptr : it->second.queue;
}

static SNativeWnd* Lookup(HWND hwnd) {
  std::lock_guard<std::mutex> lock(gRegMu);
  auto it = gReg.find(reinterpret_cast<std::uintptr_t>(hwnd));
  return it == gReg.end() ? nullptr : it->second.wnd;
}

void RegisterNativeWindow(SNativeWnd* wnd) {
  std::lock_guard<std::mutex> lock(gRegMu);
  std::uintptr_t h = gNextHandle;
  gNextHandle += 4;
  gReg[h] = Record{wnd, CurrentQueue()};
  wnd->m_hWnd = reinterpret_cast<HWND>(h);
}

void UnregisterNativeWindow(SNativeWnd* wnd) {
  {
    std::lock_guard<std::mutex> lock(gRegMu);
    gReg.erase(reinterpret_cast<std::uintptr_t>(wnd->m_hWnd));
  }
  auto q = CurrentQueue();
  q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                 [&](const Timer& t) { return t.hwnd == wnd->m_hWnd; }),
                  q->timers.end());
  q->paintHosts.erase(wnd->m_hWnd);
  if (tActive == wnd->m_hWnd) tActive = nullptr;
  if (tFocus == wnd->m_hWnd) tFocus = nullptr;
}

bool OnOwnerThread(HWND hwnd) {
  auto q = QueueOf(hwnd);
  return q && q->tid == std::this_thread::get_id();
}

LRESULT Dispatch(const MSG& msg) {
  SNativeWnd* w = Lookup(msg.hwnd);
  if (!w) return 0;
  return w->WindowProc(msg.message, msg.wParam, msg.lParam);
}

bool HandleOneSent(ThreadQueue& q) {
  std::shared_ptr<SentMessage> s;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.sent.empty()) return false;
    s = q.sent.front();
    q.sent.pop_front();
  }
  LRESULT r = Dispatch(s->msg);
  {
    std::lock_guard<std::mutex> lock(s->sender->mu);
    s->result = r;
    s->done = true;
  }
  s->sender->Wake();
  return true;
}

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
      t.due = std::max(t.due + t.periodMs, now + 1);
    }
  }
  for (auto& d : due) {
    bool still = std::any_of(q.timers.begin(), q.timers.end(),
                             [&](const Timer& t) { return t.hwnd == d.first && t.id == d.second; });
    if (!still) continue;
    Dispatch(MSG{d.first, WM_TIMER, d.second, 0});
    ++fired;
  }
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
  hosts.swap(q.paintHosts);
  bool any = false;
  for (HWND h : hosts) {
    auto* host = dynamic_cast<SHostWnd*>(Lookup(h));
    if (!host) continue;
    if (q.backendThread && Backend()->Kind() == BackendKind::Gtk && host->IsWindowVisible()) {
      // GTK paints in its draw handler; just tell it what changed.
      host->Backend()->Present(host->ClientRect());
    } else {
      host->PaintNow();
    }
    any = true;
  }
  return any;
}

void RequestPaint(HWND host) {
  auto q = CurrentQueue();
  q->paintHosts.insert(host);
}

void WaitForWork(ThreadQueue& q, int timeoutMs) {
  if (q.backendThread) {
    {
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

HWND& ActiveWindow() { return tActive; }
HWND& FocusWindow() { return tFocus; }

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

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto target = QueueOf(hwnd);
  if (!target) return 0;
  auto self = CurrentQueue();
  if (target == self) return Dispatch(MSG{hwnd, msg, wp, lp});
  auto s = std::make_shared<SentMessage>();
  s->msg = MSG{hwnd, msg, wp, lp};
  s->sender = self;
  {
    std::lock_guard<std::mutex> lock(target->mu);
    if (target->closed) return 0;
    target->sent.push_back(s);
  }
  target->Wake();
  // While waiting, messages sent to this thread are still handled, so two
  // threads sending to each other do not deadlock.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(self->mu);
      self->cv.wait(lock, [&] { return s->done || !self->sent.empty(); });
      if (s->done) return s->result;
    }
    HandleOneSent(*self);
  }
}

SNativeWnd* WindowFromHandle(HWND hwnd) { return OnOwnerThread(hwnd) ? Lookup(hwnd) : nullptr; }

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs) {
  if (!OnOwnerThread(hwnd)) return 0;
  auto q = CurrentQueue();
  std::int64_t due = NowMs() + elapseMs;
  for (auto& t : q->timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.periodMs = elapseMs;
      t.due = due;
      return id;
    }
  }
  q->timers.push_back(Timer{hwnd, id, elapseMs, due});
  q->Wake();
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  auto q = CurrentQueue();
  auto it = std::remove_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  bool found = it != q->timers.end();
  q->timers.erase(it, q->timers.end());
  return found;
}

HWND GetActiveWindow() { return IsWindow(tActive) ? tActive : nullptr; }
HWND GetFocus() { return IsWindow(tFocus) ? tFocus : nullptr; }
HWND SetFocus(HWND hwnd) {
  HWND old = GetFocus();
  if (old == hwnd) return old;
  tFocus = hwnd;
  if (old) SendMessage(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  if (hwnd) SendMessage(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

}  // namespace SOUI
