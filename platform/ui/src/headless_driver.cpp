// HeadlessDriver: input by control name, scripted dialogs, pumping, capture.
#include "soui/headless.h"

#include "backend.h"
#include "queue.h"
#include "soui/controls.h"

namespace SOUI {

namespace {
HeadlessDriver* gDriver = nullptr;
}

// Installs the clock, the dialog answerer and the modal hook. The callbacks capture this, so the
// driver must stay at one address and its destructor has to remove them all.
HeadlessDriver::HeadlessDriver(SApplication& app) : app_(app) {
  gDriver = this;
  app_.SetClock([this] { return now_; });
  DialogAnswerer a;
  a.messageBox = [this](HWND owner, const SStringW& text, const SStringW& caption, UINT type, int* answer) {
    UINT kind = type & 0xF;
    // With no scripted answer left, a yes/no box gets Yes and any other box gets OK.
    int def = kind == MB_YESNO ? IDYES : IDOK;
    *answer = boxAnswers_.empty() ? def : boxAnswers_.front();
    if (!boxAnswers_.empty()) boxAnswers_.pop_front();
    boxes_.push_back(MessageBoxRecord{owner, text, caption, type, *answer});
    // Always claims the box, so SMessageBox opens no window while this answerer is installed.
    return true;
  };
  a.fileOpen = [this](const FileOpenRequest& req, bool* chosen, std::string* path) {
    std::optional<std::string> next;
    // An empty queue leaves next unset, which is reported as a cancelled dialog. The request is
    // recorded either way.
    if (!fileAnswers_.empty()) {
      next = fileAnswers_.front();
      fileAnswers_.pop_front();
    }
    *chosen = next.has_value();
    if (next) *path = *next;
    files_.push_back(FileDialogRecord{req, *chosen, next.value_or(std::string())});
    return true;
  };
  SetDialogAnswerer(a);
  detail::SetModalHook([this](SHostDialog& dlg) { RunModalAction(dlg); });
}

HeadlessDriver::~HeadlessDriver() {
  // An empty answerer sends later dialogs down their ordinary paths instead of into a dead driver.
  SetDialogAnswerer(DialogAnswerer());
  detail::SetModalHook(nullptr);
  app_.SetClock(nullptr);
  DragLoopStep unused;
  while (detail::PopScriptedDragStep(&unused)) {}  // a script never outlives its driver
  if (gDriver == this) gDriver = nullptr;
}

bool HeadlessDriver::RunModalAction(SHostDialog& dlg) {
  if (modalActions_.empty()) {
    // Nobody scripted this dialog: cancel it rather than hang the test.
    std::fprintf(stderr, "[soui] modal dialog \"%s\" has no scripted action; cancelled\n",
                 dlg.GetLayoutName().ToUtf8().c_str());
    dlg.EndDialog(IDCANCEL);
    return false;
  }
  // The action leaves the queue before it runs, because it may open a nested modal dialog whose
  // hook then takes the next action.
  auto action = std::move(modalActions_.front());
  modalActions_.pop_front();
  action(dlg);
  return true;
}

// Gives null for an unknown handle, a missing control and a control that is not visible, so the
// input methods built on it fail rather than act on something a user could not see.
SWindow* HeadlessDriver::Find(HWND host, const SStringW& control) {
  auto* h = dynamic_cast<SHostWnd*>(WindowFromHandle(host));
  if (!h) return nullptr;
  h->PaintNow();  // layout is current before positions are read
  SWindow* w = h->FindChildByName(control);
  return w && w->IsVisible(true) ? w : nullptr;
}

// The point is in the host's client coordinates; (-1, -1) means that Find gave nothing.
CPoint HeadlessDriver::ControlCenter(HWND host, const SStringW& control) {
  SWindow* w = Find(host, control);
  return w ? w->GetWindowRect().CenterPoint() : CPoint(-1, -1);
}

// Turns the key bits kept by KeyDown and KeyUp into mouse message flags: bits 3 (1 for Shift, 2
// for Control) become MK_SHIFT | MK_CONTROL.
WPARAM HeadlessDriver::HeldKeys() const {
  int keys = detail::AsyncKeys();
  return ((keys & 1) ? MK_SHIFT : 0) | ((keys & 2) ? MK_CONTROL : 0);
}

// Moves the virtual pointer only and sends no message; callers post WM_MOUSEMOVE themselves where
// one is wanted.
void HeadlessDriver::PointAt(HWND host, CPoint pt) {
  CPoint screen = pt;
  if (ClientToScreen(host, &screen)) app_.GetBackend()->MovePointer(screen);
}

bool HeadlessDriver::MouseMove(HWND host, CPoint pt) {
  // Posting comes first so that a refused message returns false before the pointer has moved.
  if (!PostMessage(host, WM_MOUSEMOVE, HeldKeys(), MAKELPARAM(pt.x, pt.y))) return false;
  PointAt(host, pt);
  PumpUntilIdle();
  return true;
}

// Queues move, press and release together and pumps once at the end, so they are handled in that
// order. The move lets hover and cursor settle before the press.
bool HeadlessDriver::ClickAt(HWND host, CPoint pt) {
  LPARAM lp = MAKELPARAM(pt.x, pt.y);
  if (!PostMessage(host, WM_MOUSEMOVE, HeldKeys(), lp)) return false;
  PointAt(host, pt);
  detail::ActivateByClick(host);
  PostMessage(host, WM_LBUTTONDOWN, MK_LBUTTON | HeldKeys(), lp);
  PostMessage(host, WM_LBUTTONUP, HeldKeys(), lp);
  PumpUntilIdle();
  return true;
}

// Whether the virtual mouse is already at pt of host (a press or release
// there makes no move, as a click without movement makes none).
static bool PointerAt(HWND host, CPoint pt) {
  CPoint screen = pt, now;
  return ClientToScreen(host, &screen) && GetCursorPos(&now) && now == screen;
}

bool HeadlessDriver::ButtonDown(HWND host, CPoint pt) {
  LPARAM lp = MAKELPARAM(pt.x, pt.y);
  if (!IsWindow(host)) return false;
  // A move is posted only if the pointer was elsewhere, so PointerAt must be asked before PointAt
  // changes the answer.
  if (!PointerAt(host, pt)) PostMessage(host, WM_MOUSEMOVE, HeldKeys(), lp);
  PointAt(host, pt);
  detail::ActivateByClick(host);
  PostMessage(host, WM_LBUTTONDOWN, MK_LBUTTON | HeldKeys(), lp);
  PumpUntilIdle();
  return true;
}

bool HeadlessDriver::ButtonUp(HWND host, CPoint pt) {
  LPARAM lp = MAKELPARAM(pt.x, pt.y);
  if (!IsWindow(host)) return false;
  // The button is still down during this move, hence MK_LBUTTON; the release that follows no
  // longer carries it.
  if (!PointerAt(host, pt)) PostMessage(host, WM_MOUSEMOVE, MK_LBUTTON | HeldKeys(), lp);
  PointAt(host, pt);
  PostMessage(host, WM_LBUTTONUP, HeldKeys(), lp);
  PumpUntilIdle();
  return true;
}

// Sends characters to the host without clicking first, so they go wherever its keyboard focus is.
// Each UTF-16 unit is one WM_CHAR, so a character outside the basic plane arrives as two messages.
bool HeadlessDriver::TypeText(HWND host, const SStringW& text) {
  if (!IsWindow(host)) return false;
  for (char16_t c : text) PostMessage(host, WM_CHAR, c, 1);
  PumpUntilIdle();
  return true;
}

SStringW HeadlessDriver::CursorName() { return detail::CursorNameOf(GetCursor()); }

// Queues the key without pumping. Shift and Control also stay marked as held until KeyUp, so
// KeyDown(VK_SHIFT) followed by Click gives mouse messages with MK_SHIFT. Other keys have bit 0
// and change no state.
bool HeadlessDriver::KeyDown(HWND host, UINT vk) {
  int bit = vk == VK_SHIFT ? 1 : vk == VK_CONTROL ? 2 : 0;
  if (!PostMessage(host, WM_KEYDOWN, vk, 1)) return false;
  detail::SetAsyncKeys(detail::AsyncKeys() | bit);
  return true;
}

bool HeadlessDriver::KeyUp(HWND host, UINT vk) {
  int bit = vk == VK_SHIFT ? 1 : vk == VK_CONTROL ? 2 : 0;
  if (!PostMessage(host, WM_KEYUP, vk, 1)) return false;
  detail::SetAsyncKeys(detail::AsyncKeys() & ~bit);
  return true;
}

// Keys other than Caps Lock and Num Lock have bit 0, so the call leaves the lock state as it was.
void HeadlessDriver::SetLockKey(UINT vk, bool on) {
  int bit = vk == VK_CAPITAL ? 1 : vk == VK_NUMLOCK ? 2 : 0;
  detail::SetLockKeys(on ? (detail::LockKeys() | bit) : (detail::LockKeys() & ~bit));
}

bool HeadlessDriver::Click(HWND host, const SStringW& control) {
  SWindow* w = Find(host, control);
  return w && ClickAt(host, w->GetWindowRect().CenterPoint());
}

bool HeadlessDriver::DoubleClick(HWND host, const SStringW& control) {
  SWindow* w = Find(host, control);
  if (!w) return false;
  CPoint c = w->GetWindowRect().CenterPoint();
  LPARAM lp = MAKELPARAM(c.x, c.y);
  PointAt(host, c);
  // Windows replaces the second press of a double click with WM_LBUTTONDBLCLK, so the sequence is
  // down, up, double click, up.
  PostMessage(host, WM_LBUTTONDOWN, MK_LBUTTON | HeldKeys(), lp);
  PostMessage(host, WM_LBUTTONUP, HeldKeys(), lp);
  PostMessage(host, WM_LBUTTONDBLCLK, MK_LBUTTON | HeldKeys(), lp);
  PostMessage(host, WM_LBUTTONUP, HeldKeys(), lp);
  PumpUntilIdle();
  return true;
}

bool HeadlessDriver::Hover(HWND host, const SStringW& control) {
  SWindow* w = Find(host, control);
  return w && MouseMove(host, w->GetWindowRect().CenterPoint());
}

bool HeadlessDriver::Wheel(HWND host, const SStringW& control, int delta) {
  SWindow* w = Find(host, control);
  if (!w) return false;
  CPoint c = w->GetWindowRect().CenterPoint();
  PointAt(host, c);
  // The point is in client coordinates, which is what SHostWnd::DispatchMouse reads, whereas
  // native Windows gives screen coordinates for the wheel. The delta travels in the high word of
  // wParam.
  PostMessage(host, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(HeldKeys()), delta), MAKELPARAM(c.x, c.y));
  PumpUntilIdle();
  return true;
}

// The click gives the control the focus; without it the characters would go to whichever control
// had it before.
bool HeadlessDriver::Type(HWND host, const SStringW& control, const SStringW& text) {
  if (!Click(host, control)) return false;
  for (char16_t c : text) PostMessage(host, WM_CHAR, c, 1);
  PumpUntilIdle();
  return true;
}

bool HeadlessDriver::KeyPress(HWND host, UINT vk) {
  if (!PostMessage(host, WM_KEYDOWN, vk, 1)) return false;
  // These four keys also produce a character, and their key codes equal the control characters 13,
  // 8, 9 and 27, so vk can serve as both. Text for other keys comes from TypeText or Type.
  if (vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB || vk == VK_ESCAPE) PostMessage(host, WM_CHAR, vk, 1);
  PostMessage(host, WM_KEYUP, vk, 1);
  PumpUntilIdle();
  return true;
}

bool HeadlessDriver::SelectComboItem(HWND host, const SStringW& name, int index) {
  auto* combo = dynamic_cast<SComboBox*>(Find(host, name));
  if (!combo || index < 0 || index >= combo->GetCount()) return false;
  // The list must be open before the item is clicked, and a click on the combo opens it. An open
  // list is left alone, since another click could close it.
  if (!combo->IsDropdown() && !Click(host, name)) return false;
  CRect item = combo->GetDropDownItemRect(index);
  return ClickAt(host, item.CenterPoint());
}

// Starts an outside drag and keeps its data and allowed effects for the OutsideDragOver and
// OutsideDrop calls that follow. The return value is the effect the installed handler chose, or 0
// without a handler.
DWORD HeadlessDriver::OutsideDragEnter(HWND host, CPoint pt, IDataObject* data, DWORD keyState, DWORD effects) {
  OutsideDrag d;
  d.kind = OutsideDrag::Enter;
  d.host = host;
  d.screen = pt;
  ClientToScreen(host, &d.screen);
  d.keyState = keyState;
  d.effects = effects;
  d.data = data;
  outsideData_ = data;
  outsideEffects_ = effects;
  PointAt(host, pt);
  const DWORD effect = DeliverOutsideDrag(d);
  PumpUntilIdle();
  return effect;
}

// Only Enter and Drop carry the data object, so a handler that needs it while hovering has to
// remember it from Enter. The allowed effects are those given at Enter.
DWORD HeadlessDriver::OutsideDragOver(HWND host, CPoint pt, DWORD keyState) {
  OutsideDrag d;
  d.kind = OutsideDrag::Over;
  d.host = host;
  d.screen = pt;
  ClientToScreen(host, &d.screen);
  d.keyState = keyState;
  d.effects = outsideEffects_;
  PointAt(host, pt);
  const DWORD effect = DeliverOutsideDrag(d);
  PumpUntilIdle();
  return effect;
}

DWORD HeadlessDriver::OutsideDrop(HWND host, CPoint pt, DWORD keyState) {
  OutsideDrag d;
  d.kind = OutsideDrag::Drop;
  d.host = host;
  d.screen = pt;
  ClientToScreen(host, &d.screen);
  d.keyState = keyState;
  d.effects = outsideEffects_;
  d.data = outsideData_;
  // Forgotten before delivery, as the drag is over; this drop still has the data in d.
  outsideData_ = nullptr;
  PointAt(host, pt);
  const DWORD effect = DeliverOutsideDrag(d);
  PumpUntilIdle();
  return effect;
}

void HeadlessDriver::OutsideDragLeave(HWND host) {
  OutsideDrag d;
  d.kind = OutsideDrag::Leave;
  d.host = host;
  outsideData_ = nullptr;
  DeliverOutsideDrag(d);
  PumpUntilIdle();
}

// Adds a step that SDragPointer::Next later takes in order. Queue at least one step before the
// drag begins, because the SDragPointer constructor leaves the real pointer alone only if it finds
// a script. With a null host, pt is already in screen coordinates.
void HeadlessDriver::ScriptDragMove(HWND host, CPoint pt, DWORD keyState) {
  DragLoopStep s;
  s.kind = DragLoopStep::Move;
  s.window = host;
  s.screen = pt;
  if (host) ClientToScreen(host, &s.screen);
  s.keyState = keyState;
  detail::PushScriptedDragStep(s);
}

void HeadlessDriver::ScriptDragRelease(DWORD keyState) {
  DragLoopStep s;
  s.kind = DragLoopStep::Release;
  s.keyState = keyState;
  detail::PushScriptedDragStep(s);
}

void HeadlessDriver::ScriptDragEscape() {
  DragLoopStep s;
  s.kind = DragLoopStep::Escape;
  detail::PushScriptedDragStep(s);
}

// Reports the cursor the host's backend shows, and an empty string if the handle is no host or has
// no backend.
std::string HeadlessDriver::CursorShape(HWND host) {
  auto* h = dynamic_cast<SHostWnd*>(WindowFromHandle(host));
  return h && h->Backend() ? CursorShapeName(h->Backend()->ShownCursor()) : std::string();
}

// Uses the thread's running loop if there is one, otherwise a temporary one. maxRounds bounds the
// work when handlers keep posting new messages.
void HeadlessDriver::PumpUntilIdle(int maxRounds) {
  SMessageLoop* loop = SMessageLoop::GetCurrent();
  SMessageLoop local;
  if (!loop) loop = &local;
  for (int i = 0; i < maxRounds; ++i)
    if (!loop->PumpPending()) break;
}

void HeadlessDriver::AdvanceClock(std::int64_t ms) {
  // Step through each deadline so periodic timers fire once per period.
  std::int64_t end = now_ + ms;
  auto q = detail::CurrentQueue();
  // Going from 0 to 100 with deadlines at 40 and 80 pumps at 0, 40, 80 and 100, so each timer sees
  // the clock at its own due time. Deadlines are read again each round because handlers may add or
  // remove timers.
  for (;;) {
    PumpUntilIdle();
    std::int64_t next = -1;
    for (auto& t : q->timers)
      if (next < 0 || t.due < next) next = t.due;
    // A next of -1 means no timer is set.
    if (next < 0 || next > end) break;
    // A deadline that has already passed must not turn the clock back.
    now_ = std::max(now_, next);
  }
  now_ = end;
  PumpUntilIdle();
}

// Paints pending changes first, so the picture shows the current state even if no WM_PAINT has
// been pumped.
bool HeadlessDriver::SavePng(HWND host, const std::string& path) {
  auto* h = dynamic_cast<SHostWnd*>(WindowFromHandle(host));
  if (!h) return false;
  h->PaintNow();
  return ::SOUI::SavePng(h->GetBackBuffer()->GetCurrentBitmap(), path);
}

COLORREF HeadlessDriver::Pixel(HWND host, int x, int y) {
  auto* h = dynamic_cast<SHostWnd*>(WindowFromHandle(host));
  // An unknown handle gives 0 rather than a failure code.
  if (!h) return 0;
  h->PaintNow();
  return ReadPixel(h->GetBackBuffer()->GetCurrentBitmap(), x, y);
}

}  // namespace SOUI
