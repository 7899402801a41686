// The message loop: sent messages first, then posted ones through the
// filters, then due timers, paints and the idle pass.
#include "soui/msgloop.h"

#include "backend.h"
#include "queue.h"
#include "soui/app.h"

namespace SOUI {
using namespace detail;

namespace {
thread_local SMessageLoop* tCurrentLoop = nullptr;
// With a test clock the real wait is short, so a moved clock is noticed soon.
constexpr int kCustomClockWaitMs = 5;
}

SMessageLoop::SMessageLoop() = default;
SMessageLoop::~SMessageLoop() = default;

SMessageLoop* SMessageLoop::GetCurrent() { return tCurrentLoop; }

void SMessageLoop::AddMessageFilter(IMessageFilter* filter) {
  if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(filter);
}

void SMessageLoop::RemoveMessageFilter(IMessageFilter* filter) {
  filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

BOOL SMessageLoop::PreTranslateMessage(MSG* msg) {
  // Newest filter first; a filter may remove itself while running.
  std::vector<IMessageFilter*> copy = filters_;
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    if (std::find(filters_.begin(), filters_.end(), *it) == filters_.end()) continue;
    if ((*it)->PreTranslateMessage(msg)) return TRUE;
  }
  return FALSE;
}

BOOL SMessageLoop::OnIdle(int) { return FALSE; }

void SMessageLoop::Quit(int code) {
  quit_ = true;
  quitCode_ = code;
  CurrentQueue()->Wake();
}

bool SMessageLoop::HandleOne(bool* quit) {
  auto q = CurrentQueue();
  if (HandleOneSent(*q)) return true;
  QueuedMessage m;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->posted.empty()) return false;
    m = std::move(q->posted.front());
    q->posted.pop_front();
  }
  if (m.task) {
    m.task();
    return true;
  }
  if (m.msg.message == WM_QUIT && m.msg.hwnd == nullptr) {
    *quit = true;
    quitCode_ = static_cast<int>(m.msg.wParam);
    return true;
  }
  NoteInput(*q, m.msg);
  if (!PreTranslateMessage(&m.msg)) Dispatch(m.msg);
  return true;
}

bool SMessageLoop::PumpPending() {
  auto q = CurrentQueue();
  UiBackend* backend = SApplication::getSingletonPtr() ? SApplication::getSingleton().GetBackend() : nullptr;
  if (backend && q->backendThread) backend->Pump();
  bool any = false;
  bool quit = false;
  while (!quit_ && HandleOne(&quit)) {
    any = true;
    if (quit) { quit_ = true; break; }
  }
  if (!quit_ && RunDueTimers(*q, nullptr) > 0) any = true;
  if (!quit_ && PaintPending(*q)) any = true;
  return any;
}

int SMessageLoop::Run() {
  auto q = CurrentQueue();
  UiBackend* backend = SApplication::getSingletonPtr() ? SApplication::getSingleton().GetBackend() : nullptr;
  bool customClock = SApplication::getSingletonPtr() && SApplication::getSingleton().HasCustomClock();
  outer_ = tCurrentLoop;
  tCurrentLoop = this;
  running_ = true;
  quit_ = false;
  int idleCount = 0;
  bool didWork = true;
  while (!quit_) {
    if (backend && q->backendThread) backend->Pump();
    // A toolkit callback in that pump may have quit the loop; its wake-up is
    // used up by the pump, so waiting now would never end.
    if (quit_) break;
    bool quit = false;
    if (HandleOne(&quit)) {
      if (quit) break;
      didWork = true;
      continue;
    }
    std::int64_t nextDue = -1;
    if (RunDueTimers(*q, &nextDue) > 0) { didWork = true; continue; }
    if (PaintPending(*q)) { didWork = true; continue; }
    if (didWork) {
      // The queue has just become empty: the idle pass.
      idleCount = 0;
      while (!quit_ && OnIdle(idleCount++)) {
        std::lock_guard<std::mutex> lock(q->mu);
        if (!q->posted.empty() || !q->sent.empty()) break;
      }
      didWork = false;
      continue;
    }
    int timeout = -1;
    if (nextDue >= 0) timeout = static_cast<int>(std::max<std::int64_t>(0, nextDue - NowMs()));
    if (customClock && (timeout < 0 || timeout > kCustomClockWaitMs)) timeout = kCustomClockWaitMs;
    if (idlePeriodMs_ > 0 && (timeout < 0 || timeout > idlePeriodMs_)) timeout = idlePeriodMs_;
    WaitForWork(*q, timeout);
    if (idlePeriodMs_ > 0) didWork = true;
  }
  running_ = false;
  tCurrentLoop = outer_;
  return quitCode_;
}

}  // namespace SOUI
