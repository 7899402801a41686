// Events raised by controls, and the sets of subscribers that receive them.
#pragma once

#include <functional>
#include <vector>

#include "soui/export.h"
#include "soui/types.h"

namespace SOUI {

class SWindow;
using HSTREEITEM = std::uintptr_t;

// Event ids. The numbers the suite relies on are fixed here.
enum : int {
  EVT_MOUSE_HOVER = 9000,
  EVT_MOUSE_LEAVE = 9001,
  EVT_CMD = 10000,
  EVT_TAB_SELCHANGED = 11000,
  EVT_TC_SELCHANGED = 15001,
  EVT_RE_NOTIFY = 16000,
  EVT_CB_SELCHANGE = 19000,
  EVT_WEBVIEW_NOTIFY = 10000900,  // raised by the web-view control of the client
};

// Events and their arguments live on the thread of the control that fires them.
struct SOUI_API EventArgs {
  EventArgs(SWindow* s, int evtId);
  virtual ~EventArgs() = default;
  int GetID() const { return id; }
  SWindow* Sender() const { return sender; }

  int id;
  SWindow* sender;
  int idFrom = 0;          // id of the sender
  SStringW nameFrom;       // name of the sender
  int handled = 0;         // number of subscribers that reported it handled
  bool bubbleUp = true;    // unhandled events go on to the host's event map
};

template <class T>
struct TplEventArgs : EventArgs {
  explicit TplEventArgs(SWindow* s) : EventArgs(s, T::EventID) {}
};

struct SOUI_API EventCmd : TplEventArgs<EventCmd> {
  static constexpr int EventID = EVT_CMD;
  using TplEventArgs::TplEventArgs;
};
struct SOUI_API EventSwndMouseHover : TplEventArgs<EventSwndMouseHover> {
  static constexpr int EventID = EVT_MOUSE_HOVER;
  using TplEventArgs::TplEventArgs;
};
struct SOUI_API EventSwndMouseLeave : TplEventArgs<EventSwndMouseLeave> {
  static constexpr int EventID = EVT_MOUSE_LEAVE;
  using TplEventArgs::TplEventArgs;
};
struct SOUI_API EventCBSelChange : TplEventArgs<EventCBSelChange> {
  static constexpr int EventID = EVT_CB_SELCHANGE;
  EventCBSelChange(SWindow* s, int sel) : TplEventArgs(s), nCurSel(sel) {}
  int nCurSel;
};
struct SOUI_API EventTCSelChanged : TplEventArgs<EventTCSelChanged> {
  static constexpr int EventID = EVT_TC_SELCHANGED;
  EventTCSelChanged(SWindow* s, HSTREEITEM o, HSTREEITEM n) : TplEventArgs(s), hOldSel(o), hNewSel(n) {}
  HSTREEITEM hOldSel, hNewSel;
};
struct SOUI_API EventTabSelChanged : TplEventArgs<EventTabSelChanged> {
  static constexpr int EventID = EVT_TAB_SELCHANGED;
  EventTabSelChanged(SWindow* s, int o, int n) : TplEventArgs(s), uOldSel(o), uNewSel(n) {}
  int uOldSel, uNewSel;
};
struct SOUI_API EventRENotify : TplEventArgs<EventRENotify> {
  static constexpr int EventID = EVT_RE_NOTIFY;
  EventRENotify(SWindow* s, UINT n) : TplEventArgs(s), iNotify(n) {}
  UINT iNotify;
};

using EventHandler = std::function<bool(EventArgs*)>;

template <class T>
EventHandler Subscriber(bool (T::*fn)(EventArgs*), T* obj) {
  return [fn, obj](EventArgs* e) { return (obj->*fn)(e); };
}

// Subscribers of one window, per event id, called in subscription order.
// Home thread: the control's.
class SOUI_API SEventSet {
 public:
  void addEvent(int id, const SStringW& name);
  bool isEventPresent(int id) const;
  // Returns a subscription id (> 0).
  int subscribeEvent(int id, EventHandler handler);
  bool unsubscribeEvent(int id, int subscription);
  void FireEvent(EventArgs& e);

 private:
  struct Sub { int event; int subscription; EventHandler handler; };
  struct Known { int id; SStringW name; };
  std::vector<Known> known_;
  std::vector<Sub> subs_;
  int next_ = 1;
};

}  // namespace SOUI
