// Message queues and loops. Every thread that owns windows has one queue;
// loops (the main one, modal dialogs, message boxes) come from the
// application's loop factory.
#pragma once

#include <functional>
#include <vector>

#include "soui/export.h"
#include "soui/render.h"
#include "soui/types.h"

namespace SOUI {

// A plain value: any thread.
struct SOUI_API MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Home thread: the thread of the loop it is added to.
class SOUI_API IMessageFilter {
 public:
  virtual ~IMessageFilter() = default;
  // True when the message is consumed and must not be dispatched.
  virtual BOOL PreTranslateMessage(MSG* msg) = 0;
};

// Home thread: the thread that runs it (Quit included).
class SOUI_API SMessageLoop : public IObjRef {
 public:
  SMessageLoop();
  ~SMessageLoop() override;

  void AddMessageFilter(IMessageFilter* filter);
  void RemoveMessageFilter(IMessageFilter* filter);
  // Runs until Quit (or WM_QUIT); returns the quit code.
  virtual int Run();
  void Quit(int code = 0);
  bool IsRunning() const { return running_; }
  // Handles everything pending now (messages, due timers, paints, one idle
  // pass); false when there was nothing to do.
  bool PumpPending();

  // The idle pass: called when the queue has become empty. Returning true
  // asks for another pass before the loop waits.
  virtual BOOL OnIdle(int idleCount);
  // With a period > 0 the idle pass also runs that often while nothing arrives.
  void SetIdlePeriod(int ms) { idlePeriodMs_ = ms; }

  virtual BOOL PreTranslateMessage(MSG* msg);

  static SMessageLoop* GetCurrent();

 private:
  bool HandleOne(bool* quit);
  std::vector<IMessageFilter*> filters_;
  bool running_ = false;
  bool quit_ = false;
  int quitCode_ = 0;
  int idlePeriodMs_ = 0;
  SMessageLoop* outer_ = nullptr;
};

// Home thread: any; each loop it makes belongs to the thread that runs it.
class SOUI_API IMsgLoopFactory : public IObjRef {
 public:
  virtual SMessageLoop* CreateMsgLoop() = 0;
  virtual void DestoryMsgLoop(SMessageLoop* loop) = 0;
};

class SOUI_API SMsgLoopFactory : public IMsgLoopFactory {
 public:
  SMessageLoop* CreateMsgLoop() override { return new SMessageLoop; }
  void DestoryMsgLoop(SMessageLoop* loop) override { if (loop) loop->Release(); }
};

}  // namespace SOUI
