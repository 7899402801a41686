// The whiteboard's two queues between the network and the windows: the
// receive queue hands received commands to the windows with a blocking send,
// the send queue feeds commands drawn here to the data manager's sink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "soui/types.h"
#include "whiteboard_command.h"

// Window messages carrying the address of the receive thread's shared
// pointer to a command (lParam 0).
constexpr SOUI::UINT kMsgNetShapeCommand = 1130;    // shape command to the drawing panel
constexpr SOUI::UINT kMsgNetPictureCommand = 1131;  // page command to the classroom
constexpr SOUI::UINT kMsgNetSlideCommand = 1135;    // catch-up document to the classroom
// Shape commands that were waiting one after another go to the drawing panel
// as one run (wParam: the address of the receive thread's vector of shared
// pointers, lParam 0), handled in order as if each came as 1130: a busy peer
// costs one switch between the threads per run rather than per command.
constexpr SOUI::UINT kMsgNetShapeCommands = SOUI::WM_USER + 0x2F1;
// A run is cut here so the window's thread stays responsive.
constexpr size_t kMaxShapeRun = 64;

// Gives a window's handle at the moment a command is delivered.
using WindowHandleSource = std::function<SOUI::HWND()>;

// Receive queue. Producers: the signalling message thread; consumer: the
// queue's own thread, which delivers each command on the window's thread with
// a blocking SendMessageW (waiting shape commands together, up to
// kMaxShapeRun, as kMsgNetShapeCommands).
class CNetMsgProc {
 public:
  CNetMsgProc(WindowHandleSource panelWindow, WindowHandleSource classroomWindow);
  // Stops after the delivery in progress; pending commands are dropped. The
  // wait keeps answering sends to the calling thread, so the UI thread may
  // destroy the queue while a delivery to it is under way.
  virtual ~CNetMsgProc();
  CNetMsgProc(const CNetMsgProc&) = delete;
  CNetMsgProc& operator=(const CNetMsgProc&) = delete;

  void PushCommand(const std::shared_ptr<CWhiteBoardCommand>& command);
  // The commands pushed after Hold() wait until a Release(), those before
  // are delivered as usual: a window's own work that must come before them
  // is done meanwhile. Each Release() lets the oldest hold go.
  void Hold();
  void Release();
  // Delivers one command; cmd is the receive thread's own shared pointer.
  void NetCmdProc(std::shared_ptr<CWhiteBoardCommand>* cmd);

 private:
  static int ThreadProc(CNetMsgProc* queue);
  // The next command, and the shape commands right behind a shape command.
  // pendingMutex_ held.
  std::vector<std::shared_ptr<CWhiteBoardCommand>> TakeRunLocked();
  // Drops the released holds at the front; true when a command can go.
  bool ReadyLocked();

  std::atomic<bool> running_{true};
  std::atomic<bool> exited_{false};
  std::deque<std::shared_ptr<CWhiteBoardCommand>> pending_;  // holds are null entries
  int releases_ = 0;  // Release() calls not yet matched with a hold; pendingMutex_
  std::mutex pendingMutex_;
  std::condition_variable wake_;
  WindowHandleSource panelWindow_;
  WindowHandleSource classroomWindow_;
  std::thread thread_;
};

// Send queue. Producers: the UI thread; consumer: the worker, which runs the
// sink for one command at a time.
class CNetMsgSend {
 public:
  using Sink = std::function<void(std::shared_ptr<CWhiteBoardCommand>)>;

  explicit CNetMsgSend(Sink sink);
  // Finishes the command in progress, drops the pending ones and joins the
  // worker. Must not run on the worker itself.
  virtual ~CNetMsgSend();
  CNetMsgSend(const CNetMsgSend&) = delete;
  CNetMsgSend& operator=(const CNetMsgSend&) = delete;

  void PushCommand(std::shared_ptr<CWhiteBoardCommand> command);
  // True once the destructor has begun (the worker takes no further command).
  bool StopRequested();

 private:
  void ThreadProc();

  std::deque<std::shared_ptr<CWhiteBoardCommand>> pending_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<std::thread> thread_;
  bool running_ = true;  // guarded by mutex_
  Sink sink_;
};
