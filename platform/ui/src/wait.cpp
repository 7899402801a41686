// A wait that keeps answering cross-thread sends to the waiting thread.
#include <chrono>

#include "queue.h"
#include "soui/hostwnd.h"

namespace SOUI {

BOOL WaitHandlingSent(const std::function<bool()>& done, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  auto self = detail::CurrentQueue();
  for (;;) {
    while (detail::HandleOneSent(*self)) {
    }
    if (!done || done()) return TRUE;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return FALSE;
    // Only sends wake this wait; done() is the other thread's state, polled.
    std::unique_lock<std::mutex> lock(self->mu);
    self->cv.wait_for(lock, std::chrono::milliseconds(kWaitHandlingSentPollMs),
                      [&] { return !self->sent.empty(); });
  }
}

}  // namespace SOUI
