#include "net_msg_queues.h"

#include "soui/hostwnd.h"
#include "websocket_log.h"

// ------------------------------------------------------------------ CNetMsgProc

CNetMsgProc::CNetMsgProc(WindowHandleSource panelWindow, WindowHandleSource classroomWindow)
    : panelWindow_(std::move(panelWindow)), classroomWindow_(std::move(classroomWindow)) {
  thread_ = std::thread([this] { ThreadProc(this); });
}

CNetMsgProc::~CNetMsgProc() {
  {
    // Under the mutex, so the thread cannot miss the wake between its check and its wait.
    std::lock_guard<std::mutex> lock(pendingMutex_);
    running_ = false;
  }
  wake_.notify_all();
  // The thread may be inside a send to this very thread: answer it meanwhile.
  SOUI::WaitHandlingSent([this] { return exited_.load(); });
  if (thread_.joinable()) thread_.join();
}

void CNetMsgProc::PushCommand(const std::shared_ptr<CWhiteBoardCommand>& command) {
  if (!command) return;  // an empty entry is a hold
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.push_back(command);
  }
  wake_.notify_one();
}

void CNetMsgProc::Hold() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pending_.push_back(nullptr);
}

void CNetMsgProc::Release() {
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    ++releases_;
  }
  wake_.notify_one();
}

bool CNetMsgProc::ReadyLocked() {
  while (!pending_.empty() && !pending_.front() && releases_ > 0) {
    pending_.pop_front();
    --releases_;
  }
  return !pending_.empty() && pending_.front() != nullptr;
}

std::vector<std::shared_ptr<CWhiteBoardCommand>> CNetMsgProc::TakeRunLocked() {
  std::vector<std::shared_ptr<CWhiteBoardCommand>> run;
  auto isShape = [](const std::shared_ptr<CWhiteBoardCommand>& c) { return c && c->GetType() == kCommandShape; };
  while (!pending_.empty() && run.size() < kMaxShapeRun) {
    if (!pending_.front()) break;  // a hold ends the run
    if (!run.empty() && !isShape(pending_.front())) break;
    run.push_back(std::move(pending_.front()));
    pending_.pop_front();
    if (!isShape(run.back())) break;
  }
  return run;
}

int CNetMsgProc::ThreadProc(CNetMsgProc* queue) {
  if (queue == nullptr) return -1;
  std::vector<std::shared_ptr<CWhiteBoardCommand>> current;  // alive until the next ones are taken
  for (;;) {
    std::vector<std::shared_ptr<CWhiteBoardCommand>> next;
    {
      // Woken by each push: a command waits for no poll period.
      std::unique_lock<std::mutex> lock(queue->pendingMutex_);
      queue->wake_.wait(lock, [queue] { return !queue->running_ || queue->ReadyLocked(); });
      if (!queue->running_) break;
      next = queue->TakeRunLocked();
    }
    current = std::move(next);
    if (current.size() == 1) {
      queue->NetCmdProc(&current.front());
      continue;
    }
    for (size_t i = 0; i < current.size(); ++i) LogInfo("CNetMsgProc", "NetCmdProc CMD_SHAPE");
    SOUI::SendMessageW(queue->panelWindow_ ? queue->panelWindow_() : nullptr, kMsgNetShapeCommands,
                       reinterpret_cast<SOUI::WPARAM>(&current), 0);
  }
  current.clear();
  queue->exited_ = true;
  return 0;
}

void CNetMsgProc::NetCmdProc(std::shared_ptr<CWhiteBoardCommand>* cmd) {
  if (cmd == nullptr || !*cmd) return;
  const auto wp = reinterpret_cast<SOUI::WPARAM>(cmd);
  switch ((*cmd)->GetType()) {
    case kCommandShape:
      LogInfo("CNetMsgProc", "NetCmdProc CMD_SHAPE");
      SOUI::SendMessageW(panelWindow_ ? panelWindow_() : nullptr, kMsgNetShapeCommand, wp, 0);
      break;
    case kCommandPicture:
      SOUI::SendMessageW(classroomWindow_ ? classroomWindow_() : nullptr, kMsgNetPictureCommand, wp, 0);
      break;
    case kCommandSlide:
      SOUI::SendMessageW(classroomWindow_ ? classroomWindow_() : nullptr, kMsgNetSlideCommand, wp, 0);
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------------ CNetMsgSend

CNetMsgSend::CNetMsgSend(Sink sink) : sink_(std::move(sink)) {
  thread_ = std::make_shared<std::thread>([this] { ThreadProc(); });
}

CNetMsgSend::~CNetMsgSend() {
  {
    // Under the mutex, so the worker cannot miss the wake between its check and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    wake_.notify_all();
  }
  thread_->join();
  pending_.clear();
}

void CNetMsgSend::PushCommand(std::shared_ptr<CWhiteBoardCommand> command) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(std::move(command));
  wake_.notify_one();
}

bool CNetMsgSend::StopRequested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !running_;
}

void CNetMsgSend::ThreadProc() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    if (pending_.empty()) {
      wake_.wait(lock);
      continue;
    }
    std::shared_ptr<CWhiteBoardCommand> command = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    // A queue made without a sink drops what it is given.
    if (sink_) sink_(command);
    command.reset();
    lock.lock();
  }
}
