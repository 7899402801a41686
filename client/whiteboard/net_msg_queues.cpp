#include "net_msg_queues.h"

#include "soui/hostwnd.h"
#include "websocket_log.h"

// ------------------------------------------------------------------ CNetMsgProc

CNetMsgProc::CNetMsgProc(WindowHandleSource panelWindow, WindowHandleSource classroomWindow)
    : panelWindow_(std::move(panelWindow)), classroomWindow_(std::move(classroomWindow)) {
  thread_ = std::thread([this] { ThreadProc(this); });
}

CNetMsgProc::~CNetMsgProc() {
  running_ = false;
  // The thread may be inside a send to this very thread: answer it meanwhile.
  SOUI::WaitHandlingSent([this] { return exited_.load(); });
  if (thread_.joinable()) thread_.join();
}

void CNetMsgProc::PushCommand(const std::shared_ptr<CWhiteBoardCommand>& command) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pending_.push_back(command);
}

std::shared_ptr<CWhiteBoardCommand> CNetMsgProc::PopCommand() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  if (pending_.empty()) return nullptr;
  auto front = std::move(pending_.front());
  pending_.pop_front();
  return front;
}

size_t CNetMsgProc::PendingCount() {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return pending_.size();
}

int CNetMsgProc::ThreadProc(CNetMsgProc* queue) {
  if (queue == nullptr) return -1;
  std::shared_ptr<CWhiteBoardCommand> current;  // alive until the next one is taken
  while (queue->running_) {
    if (queue->PendingCount() == 0) {
      std::this_thread::sleep_for(kIdlePoll);
      continue;
    }
    current = queue->PopCommand();
    queue->NetCmdProc(&current);
  }
  current.reset();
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
