// Drives windows without a display: clicks, hovers and types into controls
// by name, answers dialogs from a script, pumps the loop until idle and saves
// windows as PNG. Works under the headless backend (and for most calls under
// GTK too, as it feeds the same input path). Home thread: the thread of the
// windows it drives (the application's); one driver at a time.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "soui/export.h"
#include "soui/app.h"
#include "soui/dialogs.h"
#include "soui/dragloop.h"

namespace SOUI {

class SHostDialog;

struct SOUI_API MessageBoxRecord {
  HWND owner;
  SStringW text;
  SStringW caption;
  UINT type;
  int answer;
};

struct SOUI_API FileDialogRecord {
  FileOpenRequest request;
  bool chosen;
  std::string path;
};

class SOUI_API HeadlessDriver {
 public:
  explicit HeadlessDriver(SApplication& app);
  ~HeadlessDriver();

  // Input by control name (the first visible match in the window).
  bool Click(HWND host, const SStringW& control);
  bool ClickAt(HWND host, CPoint pt);
  bool DoubleClick(HWND host, const SStringW& control);
  bool Hover(HWND host, const SStringW& control);
  bool MouseMove(HWND host, CPoint pt);
  bool Wheel(HWND host, const SStringW& control, int delta);
  // Focuses the control by clicking it, then types text (WM_CHAR per UTF-16 unit).
  bool Type(HWND host, const SStringW& control, const SStringW& text);
  bool KeyPress(HWND host, UINT vk);
  // Presses or releases the left button at pt (host client coordinates),
  // the mouse moving there first. A press activates the host, and the
  // window that was active hears WM_ACTIVATE with WA_INACTIVE.
  bool ButtonDown(HWND host, CPoint pt);
  bool ButtonUp(HWND host, CPoint pt);
  // Types into what has the keyboard focus in the host (a control or a
  // native child such as an edit window): WM_CHAR per UTF-16 unit.
  bool TypeText(HWND host, const SStringW& text);
  // The cursor SetCursor last showed on this thread: the resource name as
  // given to LoadCursor (lower case), "IDC_ARROW", "IDC_SIZEALL"... for a
  // standard one; empty for none.
  static SStringW CursorName();
  // Holds or releases a key (Shift and Control count for GetAsyncKeyState at
  // once, for GetKeyState once the message is taken; mouse input carries them).
  bool KeyDown(HWND host, UINT vk);
  bool KeyUp(HWND host, UINT vk);
  // Sets Caps Lock (VK_CAPITAL) or Num Lock (VK_NUMLOCK) on or off.
  void SetLockKey(UINT vk, bool on);
  bool SelectComboItem(HWND host, const SStringW& combo, int index);

  // A drag of another program over a host, at client points: it enters with
  // a data object (kept alive by the caller until the drop or leave) and a
  // key state, moves, and ends with a drop or a leave. Each answers the
  // effect the window's registered drop target chose (DROPEFFECT_*), 0
  // without one.
  DWORD OutsideDragEnter(HWND host, CPoint pt, IDataObject* data, DWORD keyState, DWORD effects = 7);
  DWORD OutsideDragOver(HWND host, CPoint pt, DWORD keyState);
  DWORD OutsideDrop(HWND host, CPoint pt, DWORD keyState);
  void OutsideDragLeave(HWND host);
  // Steps of the next drag loops (DoDragDrop), taken in order before the
  // real pointer: the pointer over a host at a client point (null host: at
  // the screen point pt, over none of ours) with a key state, the left
  // button's release, Escape.
  void ScriptDragMove(HWND host, CPoint pt, DWORD keyState = MK_LBUTTON);
  void ScriptDragRelease(DWORD keyState = 0);
  void ScriptDragEscape();
  // The shape of the cursor a host window shows (see CursorShapeName); ""
  // when none was set.
  std::string CursorShape(HWND host);

  // Dialog scripts: an unscripted message box answers IDOK (IDYES for
  // MB_YESNO), an unscripted file dialog is cancelled, an unscripted modal
  // dialog is ended with IDCANCEL.
  void PushMessageBoxAnswer(int answer) { boxAnswers_.push_back(answer); }
  void PushFileDialogAnswer(std::optional<std::string> path) { fileAnswers_.push_back(std::move(path)); }
  const std::vector<MessageBoxRecord>& MessageBoxes() const { return boxes_; }
  const std::vector<FileDialogRecord>& FileDialogs() const { return files_; }
  // Runs once when the next modal dialog's loop starts (the dialog is shown).
  void WhenModal(std::function<void(SHostDialog&)> action) { modalActions_.push_back(std::move(action)); }

  // Handles everything pending on this thread (messages, due timers, paints)
  // until nothing is left or maxRounds passes ran.
  void PumpUntilIdle(int maxRounds = 1000);
  // Moves the manual clock on and runs what became due.
  void AdvanceClock(std::int64_t ms);
  std::int64_t Now() const { return now_; }

  bool SavePng(HWND host, const std::string& path);
  COLORREF Pixel(HWND host, int x, int y);
  // Centre of a control in host client coordinates; (-1,-1) when not found.
  CPoint ControlCenter(HWND host, const SStringW& control);

  bool RunModalAction(SHostDialog& dlg);

 private:
  SWindow* Find(HWND host, const SStringW& control);
  WPARAM HeldKeys() const;
  void PointAt(HWND host, CPoint pt);  // the virtual mouse (GetCursorPos) follows the input
  SApplication& app_;
  std::deque<int> boxAnswers_;
  std::deque<std::optional<std::string>> fileAnswers_;
  std::vector<MessageBoxRecord> boxes_;
  std::vector<FileDialogRecord> files_;
  std::deque<std::function<void(SHostDialog&)>> modalActions_;
  std::int64_t now_ = 0;
  IDataObject* outsideData_ = nullptr;
  DWORD outsideEffects_ = 0;
};

}  // namespace SOUI
